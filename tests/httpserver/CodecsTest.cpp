#include <gtest/gtest.h>

#include "httpserver/Codecs.h"
#include "httpserver/HttpStatus.h"
#include "httpserver/UrlParts.h"
#include "platform/Text.h"

namespace qrl {
namespace {

TEST(CodecsTest, UrlDecodingOfPartsAndComponents) {
  struct Case {
    const char* text;
    bool plusAsSpace;
    const char* decoded;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a%20b%2fc%2F", false, "a b/c/"},
           {"a+b", false, "a+b"},
           {"a+b", true, "a b"},
           {"cut%2", false, "cut"},  // an escape cut short is dropped
           {"cut%", false, "cut"},
           {"%4g%G1", false, "@\x01"},  // a non-hex character counts as 0
       }) {
    EXPECT_EQ(urlDecode(c.text, c.plusAsSpace), c.decoded) << c.text;
  }
  EXPECT_EQ(percentDecode("a+b%41%zz%4"), "a bA%zz%4");
}

TEST(CodecsTest, QueryStringsSplitAtAmpersandsAndSemicolons) {
  HeaderMap vars;
  parseUrlVars("a=1&b=x%3Dy;flag&empty=&c=2=3&A=again", vars);
  EXPECT_EQ(vars.get("a"), "again") << "names compare case-insensitively";
  EXPECT_EQ(vars.get("b"), "x=y");
  EXPECT_EQ(vars.get("c"), "2=3");
  EXPECT_FALSE(vars.contains("flag")) << "an empty value stores nothing";
  EXPECT_FALSE(vars.contains("empty"));
}

TEST(CodecsTest, FormEncodingAndHtmlEscaping) {
  EXPECT_EQ(formEncode("a-b_c.d 1/\xff"), "a-b_c.d+1%2f%ff");
  EXPECT_EQ(htmlEscape("<a href=\"x\">&'</a>"), "&lt;a href=&quot;x&quot;&gt;&amp;'&lt;/a&gt;");
}

TEST(CodecsTest, HttpDatesInBothForms) {
  const DateTime expected = dateTimeFromUnixMillis(784111777000);  // 1994-11-06 08:49:37 UTC
  EXPECT_EQ(parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("Sunday, 06 NOVEMBER 1994 08:49:37 GMT"), expected);
  EXPECT_EQ(parseHttpDate("1994-11-06T08:49:37"), expected);
  EXPECT_EQ(parseHttpDate("1994-11-06T08:49:37.250Z"), expected + 250);
  EXPECT_EQ(parseHttpDate("Sun, 06 Xyz 1994 08:49:37 GMT"), dateTimeFromUnixMillis(786703777000))
      << "an unknown month counts as December";
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994", "Sunday, 06-Nov-94 08:49:37 GMT", "1994-13-06T08:49:37",
                          "1994-11-06 08:49:37"}) {
    EXPECT_EQ(parseHttpDate(bad), -1) << bad;
  }
  EXPECT_EQ(formatIsoDate(expected, true), "1994-11-06T08:49:37Z");
  EXPECT_EQ(parseHttpDate(formatIsoDate(expected, true)), expected) << "Last-Modified values come back";
  EXPECT_EQ(formatIsoDate(-1, true).size(), 20u);
}

TEST(CodecsTest, ReasonPhrases) {
  EXPECT_STREQ(reasonPhrase(200), "OK");
  EXPECT_STREQ(reasonPhrase(404), "Not Found");
  EXPECT_STREQ(reasonPhrase(425), "Unordered Collection WebDAV");
  EXPECT_STREQ(reasonPhrase(508), "UNKNOWN");
}

TEST(UrlPartsTest, AbsoluteUrlsSplitIntoTheirParts) {
  const UrlParts parts = splitUrl("HTTP://us%65r:p%40ss@example.org:8080/a%20b/c;p=1?q=a+b%26c#frag%21");
  EXPECT_EQ(parts.protocol, "http");
  EXPECT_EQ(parts.user, "user");
  EXPECT_EQ(parts.password, "p@ss");
  EXPECT_TRUE(parts.hasPassword);
  EXPECT_EQ(parts.host, "example.org");
  EXPECT_EQ(parts.port, 8080);
  EXPECT_EQ(parts.path, "/a b/c");
  EXPECT_EQ(parts.params, "p=1");
  EXPECT_EQ(parts.query, "q=a+b%26c") << "its variables are decoded one by one";
  EXPECT_EQ(parts.fragment, "frag!");

  EXPECT_EQ(splitUrl("http://host").path, "/");
  EXPECT_EQ(splitUrl("http://host/~home").path, "~home");
  EXPECT_EQ(splitUrl("ftp://host/file").path, "file");
  EXPECT_EQ(splitUrl("http://host/?a=1;b=2").query, "a=1") << "each part runs to the next delimiter";
  EXPECT_TRUE(splitUrl("mailto:someone").protocol.empty());
}

TEST(UrlPartsTest, PathSegmentsResolveDots) {
  using Segments = std::vector<std::string>;
  EXPECT_EQ(splitPathSegments("/a/./b/../c"), (Segments{"a", "c"}));
  EXPECT_EQ(splitPathSegments("//a///b/"), (Segments{"a", "b"}));
  EXPECT_EQ(splitPathSegments("/../../x/.."), Segments{});
}

}  // namespace
}  // namespace qrl
