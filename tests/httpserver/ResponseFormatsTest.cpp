// The output formats of the REST interface and the content types of files.
#include <gtest/gtest.h>

#include "httpserver/MimeTypes.h"
#include "httpserver/ResponseFormats.h"

namespace qrl {
namespace {

TEST(ResponseFormats, TheFormatVariableChoosesByWhatItContains) {
  EXPECT_EQ(chooseFormat("text/xml"), OutputFormat::kXml);
  EXPECT_EQ(chooseFormat("xhtml"), OutputFormat::kHtml);
  EXPECT_EQ(chooseFormat("html+xml"), OutputFormat::kXml);
  EXPECT_EQ(chooseFormat(""), OutputFormat::kText);
  EXPECT_EQ(chooseFormat("json"), OutputFormat::kJson);
  EXPECT_EQ(chooseFormat("", "text/html, application/json;q=0.9"), OutputFormat::kJson);
  EXPECT_EQ(chooseFormat("xml", "application/json"), OutputFormat::kXml) << "the variable wins";
  EXPECT_EQ(chooseFormat("", "text/html,*/*"), OutputFormat::kText);
  EXPECT_STREQ(contentTypeOf(OutputFormat::kHtml), "text/html");
  EXPECT_STREQ(contentTypeOf(OutputFormat::kJson), "application/json");
}

// JSON escapes quotes and newlines but leaves "</script>" as is. An error object is added only
// when a ScriptError is given. In script lists an absent nextRestart is omitted, and a millisecond
// time prints as ISO with ".007".
TEST(ResponseFormats, Json) {
  EXPECT_EQ(formatSingleValue(OutputFormat::kJson, "ScriptStatus", "s", ""), "{\"name\":\"s\",\"value\":\"\"}\n");
  const ScriptError failure{"boom \"here\"", "dir/x.lua", 7};
  EXPECT_EQ(formatSingleValue(OutputFormat::kJson, "ScriptResult", "s", "Error: x\n", &failure),
            "{\"name\":\"s\",\"value\":\"Error: x\\n\",\"error\":{\"message\":\"boom \\\"here\\\"\","
            "\"file\":\"dir/x.lua\",\"line\":7}}\n");
  EXPECT_EQ(formatValueList(OutputFormat::kJson, "Property", {{"a", "1"}, {"b", "</script>"}}),
            "{\"a\":\"1\",\"b\":\"</script>\"}\n");
  EXPECT_EQ(formatScriptList(OutputFormat::kJson, {}), "{\"count\":0,\"scripts\":[]}\n");
  const std::vector<ScriptListEntry> scripts{
      {"ok", "Running", std::string(60, 'r'), "ok.lua", true, std::nullopt, 0, std::nullopt},
      {"bad", "Finished", "Error: bad.lua:2: oops", "Script_bad.tmp", false, ScriptError{"oops", "Script_bad.tmp", 2},
       3, 1700000000007},
  };
  EXPECT_EQ(formatScriptList(OutputFormat::kJson, scripts),
            "{\"count\":2,\"scripts\":[{\"name\":\"ok\",\"status\":\"Running\",\"result\":\"" + std::string(60, 'r') +
                "\",\"file\":\"ok.lua\",\"persisted\":true,\"restarts\":0},{\"name\":\"bad\",\"status\":\"Finished\","
                "\"result\":\"Error: bad.lua:2: oops\",\"file\":\"Script_bad.tmp\",\"persisted\":false,"
                "\"restarts\":3,\"nextRestart\":\"2023-11-14T22:13:20.007Z\",\"error\":{\"message\":\"oops\",\"file\":"
                "\"Script_bad.tmp\",\"line\":2}}]}\n");
}

// Text output adds a newline but stays empty for an empty value. An empty XML value leaves an
// empty list. HTML escapes the value and ends it with two <br>.
TEST(ResponseFormats, SingleValues) {
  EXPECT_EQ(formatSingleValue(OutputFormat::kText, "ScriptStatus", "s", "Running"), "Running\n");
  EXPECT_EQ(formatSingleValue(OutputFormat::kText, "ScriptStatus", "s", ""), "");
  EXPECT_EQ(formatSingleValue(OutputFormat::kXml, "ScriptStatus", "s", "Running"),
            "<ScriptStatusList>\n<ScriptStatus name=\"s\"><![CDATA[Running]]></ScriptStatus>\n</ScriptStatusList>\n");
  EXPECT_EQ(formatSingleValue(OutputFormat::kXml, "ScriptStatus", "s", ""),
            "<ScriptStatusList>\n</ScriptStatusList>\n");
  EXPECT_EQ(formatSingleValue(OutputFormat::kHtml, "ScriptResult", "s", "1<2"),
            "<span class=\"TessarineLevel1\">1&lt;2<br><br></span>\n");
}

// The element name is used as given, with "List" appended for the enclosing element, so "property"
// yields "propertyList".
TEST(ResponseFormats, ValueLists) {
  const KeyedTextList values{{"a", "1"}, {"b", "x&y"}};
  EXPECT_EQ(formatValueList(OutputFormat::kText, "Property", values), "a: 1\nb: x&y\n");
  EXPECT_EQ(formatValueList(OutputFormat::kHtml, "Property", values),
            "<span class=\"TessarineLevel1\">a: 1<br><br>b: x&amp;y<br><br></span>\n");
  EXPECT_EQ(formatValueList(OutputFormat::kXml, "property", values),
            "<propertyList>\n<property name=\"a\"><![CDATA[1]]></property>\n"
            "<property name=\"b\"><![CDATA[x&y]]></property>\n</propertyList>\n");
}

TEST(ResponseFormats, ValuesFromScriptsCannotAddMarkup) {
  // "]]>" inside a value is split across two CDATA sections so the section cannot close early, and
  // the name attribute escapes quotes and angle brackets.
  const std::string xml = formatSingleValue(OutputFormat::kXml, "ScriptResult", "a\"><b x=\"", "]]><evil/>");
  EXPECT_EQ(xml,
            "<ScriptResultList>\n<ScriptResult name=\"a&quot;&gt;&lt;b x=&quot;\">"
            "<![CDATA[]]]]><![CDATA[><evil/>]]></ScriptResult>\n</ScriptResultList>\n");
  const std::vector<ScriptListEntry> scripts{
      {"<i>", "Running", "\"</td>", "x.lua", true, std::nullopt, 0, std::nullopt}};
  EXPECT_EQ(formatScriptList(OutputFormat::kXml, scripts),
            "<ScriptList count=\"1\">\n"
            "<Script name=\"&lt;i&gt;\" status=\"Running\" filename=\"x.lua\" result=\"&quot;&lt;/td&gt;\"/>\n"
            "</ScriptList>\n");
  EXPECT_NE(formatScriptList(OutputFormat::kHtml, scripts)
                .find("<td>&lt;i&gt;</td><td>Running</td>"
                      "<td>&quot;&lt;/td&gt;</td><td>x.lua</td>"),
            std::string::npos);
}

// In text lists each field is cut to one less than its column and padded, with 15 characters for
// name and status and 40 for result: a 26-character name keeps 14 characters, and 50 r's keep 39.
TEST(ResponseFormats, ScriptLists) {
  EXPECT_EQ(formatScriptList(OutputFormat::kXml, {}), "<ScriptList count=\"0\">\n</ScriptList>\n");
  const std::vector<ScriptListEntry> scripts{
      {"heartbeat-with-a-long-name", "Running", std::string(50, 'r'), "heartbeat.lua", true, std::nullopt, 0,
       std::nullopt},
      {"calc", "Finished", "2", "calc.lua", true, std::nullopt, 0, std::nullopt},
  };
  EXPECT_EQ(
      formatScriptList(OutputFormat::kText, scripts),
      "2 scripts installed\n\n"
      "Name           Status         Result                                  File                             "
      "       \n"
      "heartbeat-with Running        " +
          std::string(39, 'r') +
          " heartbeat.lua                           \n"
          "calc           Finished       2                                       calc.lua                         "
          "       \n");
  const std::string html = formatScriptList(OutputFormat::kHtml, scripts);
  EXPECT_TRUE(html.starts_with("<span class=\"TessarineLevel1\"><br>2 scripts installed<br><br>"));
  EXPECT_NE(html.find("<th width=\"20%\">Name</th><th width=\"20%\">Status</th><th width=\"20%\">Result</th>"
                      "<th>File</th>"),
            std::string::npos);
  EXPECT_TRUE(html.ends_with("</table></span>\n"));
}

// Only the extension after the last dot of the last path element counts, and matching is
// case-sensitive, so "IMAGE.PNG" is unknown. No extension or a trailing dot gives text/plain, and
// unknown extensions give application/octet-stream.
TEST(MimeTypes, TheLastExtensionOfTheLastElementCounts) {
  const struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/www/index.html", "text/html"},
      {"/a.b/page.htm", "text/html"},
      {"x.jpe", "image/jpeg"},
      {"lib.so", "application/octet-stream"},
      {"data.json", "application/json"},
      {"notes.txt", "text/plain"},
      {"/a.b/README", "text/plain"},
      {"file.", "text/plain"},
      {"IMAGE.PNG", "application/octet-stream"},
      {"a.weird", "application/octet-stream"},
      {"v.ice", "x-conference/x-cooltalk"},
      {"clip.movie", "video/x-sgi-movie"},
  };
  for (const auto& c : cases) EXPECT_STREQ(mimeTypeOf(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace qrl
