// The request layer on an in-memory connection: parsing, dispatch,
// responses and error pages.
#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <stdexcept>

#include "httpserver/Codecs.h"
#include "httpserver/HttpHandler.h"
#include "httpserver/MemoryStream.h"
#include "httpserver/RequestRecord.h"
#include "transport/TransportTestSupport.h"

namespace qrl {
namespace {

using test::contains;

// Wraps a std::function as an HttpHandler so each fixture member can define its answer inline;
// callback returns exactly what the lambda returns.
class LambdaHandler : public HttpHandler {
 public:
  explicit LambdaHandler(std::function<Responded(request_rec&)> body) : body_(std::move(body)) {}
  Responded callback(request_rec& request) override { return body_(request); }

 private:
  std::function<Responded(request_rec&)> body_;
};

// What a handler saw of one request.
struct Seen {
  // -1 marks a record whose request was never copied; an HTTP/0.9 request records version 0.
  int method = -1;
  int version = -1;
  std::vector<std::string> segments;
  HeaderMap query, form, headers, cookies;
  std::string user, password, contentType, referer;
  bool hasRange = false;
  // rangeLast is -1 for an open range such as "bytes=500-".
  std::int64_t rangeFirst = 0, rangeLast = 0;
  DateTime ifModifiedSince = 0;
};

// Each search restarts one past the previous match, so overlapping occurrences count too; the
// tests use it to count responses by their "HTTP/1." status lines.
std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Fixture with one ServerContext shared by every conversation; maxBodySize 1000 makes
// Content-Length 1001 the first size refused with 413.
class RequestTest : public ::testing::Test {
 protected:
  RequestTest() {
    context.host = "localhost";
    context.maxBodySize = 1000;
    // The three paths share one recorder, so the dispatch test tells handlers apart by the
    // recorded path segments.
    for (const char* path : {"/ok", "/a", "/a/c"}) context.handlers.add(path, &recorder);
    context.handlers.add("/form", &form);
    context.handlers.add("/status", &status);
    context.handlers.add("/fail", &failing);
  }

  // Answers `input` as one connection and returns everything written to it.
  std::string converse(const std::string& input) {
    test::MemoryStream stream(input);
    request_rec request(stream, "10.1.2.3", context, 7);
    while (request.answer()) request.reset();
    return stream.output;
  }

  // Copies every field into a Seen value because request_rec is reset before the next request;
  // later checks read these copies.
  void record(request_rec& r) {
    Seen s;
    s.method = r.method;
    s.version = r.version;
    s.segments = r.pathSegments;
    s.query = r.queryVars;
    s.form = r.formVars;
    s.headers = r.headers;
    s.cookies = r.cookies;
    s.user = r.user;
    s.password = r.password;
    s.contentType = r.contentType;
    s.referer = r.referer;
    s.hasRange = r.hasRange;
    s.rangeFirst = r.rangeFirst;
    s.rangeLast = r.rangeLast;
    s.ifModifiedSince = r.ifModifiedSince;
    seen.push_back(std::move(s));
  }

  ServerContext context;
  std::vector<Seen> seen;
  LambdaHandler recorder{[this](request_rec& r) {
    record(r);
    return r.respond(200, "OK", "text/plain", "ok");
  }};
  LambdaHandler form{[this](request_rec& r) {
    // parse_form_vars returns a response when it refuses the body, and that response is passed on
    // unchanged. Recording happens only after parsing succeeds, so a refused or short body leaves
    // seen empty.
    if (std::optional<Responded> refused = r.parse_form_vars()) return *refused;
    record(r);
    return r.respond(200, "OK", "text/plain", "form");
  }};
  // The StatusReport test expects this plain HttpHandler at "/status" to answer with the server
  // status report.
  HttpHandler status;
  // The query variable "how" picks a way to fail.
  LambdaHandler failing{[](request_rec& r) {
    const std::string how = r.queryVars.get("how");
    if (how == "partial") {
      r.beginResponse(200, "OK");
      r.endHeaders();
      r.writeBody("par");
      throw std::runtime_error("handler broke mid-response");
    }
    if (how == "split") {
      r.headers.set("X-Evil", "a\r\nSet-Cookie: x=1");
      r.headers.set("X-Fine", "yes");
      return r.respond(200, "OK", "text/plain", "split");
    }
    throw std::runtime_error("handler broke");
  }};
};

// Appended after a request whose connection should close; a second status line in the output would
// show the connection stayed open.
constexpr const char* kNext = "GET /ok HTTP/1.1\r\nHost: localhost\r\n\r\n";

TEST_F(RequestTest, MalformedRequestsGetTheirErrorPageAndEndTheConnection) {
  const std::string host = "Host: localhost\r\n";
  struct Case {
    std::string request;
    const char* statusLine;
  };
  // The expected status lines answer as HTTP/1.0 when the error is found before an HTTP/1.1
  // version has been accepted, and as HTTP/1.1 afterwards. "/" plus 4095 characters makes a
  // 4096-character URI, one beyond what is read.
  const std::vector<Case> cases = {
      {"GET /ok HTTP/1.0\r\n\r\n", "HTTP/1.0 400 Bad request"},  // no Host header
      {"get /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.0 400 Bad request"},
      {"PATCH /ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.0 405 Method not allowed"},
      {"GET /" + std::string(4095, 'x') + " HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.0 414 Request-URI too long"},
      {"GET /ok FTP/1.0\r\n" + host + "\r\n", "HTTP/1.0 400 Bad request"},
      {"GET /ok HTTP/1.1 extra\r\n" + host + "\r\n", "HTTP/1.1 400 Bad request"},
      {"GET ok HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\n" + host + "X-Tab: a\tb\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\n" + host + "NoColon value\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\n" + host + std::string(4096, 'n') + ": v\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\n" + host + "X-Long: " + std::string(2048, 'v') + " " + std::string(2048, 'v') + "\r\n\r\n",
       "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\n" + host + "If-Modified-Since: yesterday\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"GET /ok HTTP/1.1\r\nHost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Length: 12a\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Length: 1001\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Length: 99999999999999999999999\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large"},
      {"POST /form HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n", "HTTP/1.1 400 Bad request"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Length: 1\r\nContent-Length: 12\r\n\r\nx",
       "HTTP/1.1 400 Bad request"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Length: 0\r\nContent-Length: 3\r\n\r\nx=1",
       "HTTP/1.1 400 Bad request"},
      {"GET /a%00b HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 400 Bad request"},
      {"POST /form HTTP/1.1\r\n" + host + "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nab",
       "HTTP/1.1 415 Unsupported Media Type"},
      {"GET /missing HTTP/1.1\r\n" + host + "\r\n", "HTTP/1.1 404 Not found"},
  };
  // Every malformed request must produce exactly one response, an HTML error page, and then end
  // the connection, leaving kNext unanswered.
  for (const Case& c : cases) {
    const std::string output = converse(c.request + kNext);
    EXPECT_TRUE(output.starts_with(std::string(c.statusLine) + "\r\n")) << c.request.substr(0, 60) << "\n" << output;
    EXPECT_EQ(countOf(output, "HTTP/1."), 1u) << "the connection ends: " << c.request.substr(0, 60);
    EXPECT_TRUE(contains(output, "Content-Type: text/html\r\n")) << output;
  }
  // Even a request without a Host header that uses an unknown method gets the Allow list.
  EXPECT_TRUE(contains(converse("PATCH / HTTP/1.1\r\n\r\n"), "\r\nAllow: GET, HEAD, POST, PUT, DELETE\r\n"));
  EXPECT_TRUE(converse("GET /" + std::string(4094, 'x') + " HTTP/1.1\r\n" + host + "\r\n").starts_with("HTTP/1.1 404"))
      << "a URI of 4095 characters is still read";
  std::string manyHeaders = "GET /ok HTTP/1.1\r\n" + host;
  for (int i = 0; i < 100; ++i) manyHeaders += "X-H" + std::to_string(i) + ": v\r\n";
  // The request carries 100 extra header lines besides Host, which exceeds the limit on header
  // lines.
  EXPECT_TRUE(converse(manyHeaders + "\r\n").starts_with("HTTP/1.1 400")) << "header lines are limited";
}

// The path is percent-decoded and then HTML-escaped in the page, so "%3Cb%3E" shows as
// "&lt;b&gt;". HTTP/1.0 without keep-alive gets Connection: close, and Content-Length counts the
// page bytes.
TEST_F(RequestTest, ErrorPageText) {
  const std::string output = converse("GET /a%3Cb%3E/x HTTP/1.0\r\nHost: localhost:8001\r\n\r\n");
  const std::string body =
      "<html><head>\n<title>404 Not found</title>\n<style type=text/css>\n<!--\n"
      "body{font-family:Verdana,sans-serif;font-size:9pt}\nh3{font-size:13pt}\npre{font-family:Courier New,cour}\n"
      "-->\n</style>\n</head><body>\n<h3><br>404 Not found</h3>\n"
      "<p>The requested object /a&lt;b&gt;/x was not found on this server.</p>\n"
      "<p><hr noshade size=1>Corvantis HTTP Server (Linux)</p>\n</body></html>\n";
  EXPECT_TRUE(output.ends_with("\r\n\r\n" + body)) << output;
  EXPECT_TRUE(contains(output, "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"));
  EXPECT_TRUE(contains(output, "\r\nConnection: close\r\n"));
}

TEST_F(RequestTest, ResponseHeadAndKeepAlive) {
  // The stray CR LF before HEAD is skipped between requests. HEAD gets no Content-Length and no
  // body. HTTP/1.0 stays open only with keep-alive, and "Connection: close" leaves kNext
  // unanswered.
  const std::string output = converse(
      "GET /ok HTTP/1.1\r\nHost: localhost\r\nAccept: text/plain\r\n\r\n"
      "\r\nHEAD /ok HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "GET /ok HTTP/1.0\r\nHost: localhost\r\nConnection: keep-alive\r\n\r\n"
      "GET /ok HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n" +
      std::string(kNext));
  // The lower-case "accept" line shows that request headers the handler leaves in r.headers are
  // written into the response; the "split" case relies on the same path.
  const std::regex head(
      "HTTP/1\\.1 200 OK\r\nDate: \\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ\r\n"
      "Server: Corvantis HTTP Server \\(Linux\\)\r\naccept: text/plain\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1\\.1 200 OK\r\nDate: [^\r]*\r\nServer: [^\r]*\r\nContent-Type: text/plain\r\n\r\n"  // HEAD: no length, no
                                                                                                 // body
      "HTTP/1\\.0 200 OK\r\nDate: [^\r]*\r\nServer: [^\r]*\r\nConnection: keep-alive\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok"
      "HTTP/1\\.1 200 OK\r\nDate: [^\r]*\r\nServer: [^\r]*\r\nConnection: close\r\n"
      "Content-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_TRUE(std::regex_match(output, head)) << output;
  // Searching from position 1 skips the first status line, so any hit would be a second response.
  EXPECT_EQ(converse("GET /ok HTTP/1.0\r\nHost: localhost\r\n\r\n" + std::string(kNext)).find("HTTP/1.", 1),
            std::string::npos)
      << "HTTP/1.0 closes unless asked to keep alive";
}

TEST_F(RequestTest, Http09GetsTheBodyAlone) {
  // An HTTP/0.9 request line has no version; the answer is the body alone, with no status line or
  // headers, even for an error page.
  EXPECT_EQ(converse("GET /ok\r\n"), "ok");
  EXPECT_TRUE(converse("GET /missing\r\n").starts_with("<html><head>\n<title>404 Not found</title>"));
  EXPECT_EQ(seen.at(0).version, 0);
}

// With host "localhost", loopback addresses count as the server too, but a bare "::1" without
// brackets is refused. Any other host name must match apart from letter case, and bindAll drops
// the check.
TEST_F(RequestTest, HostHeaderMustNameTheServerUnlessItListensEverywhere) {
  const auto statusFor = [this](const std::string& host) {
    return converse("GET /ok HTTP/1.1\r\nHost: " + host + "\r\n\r\n").substr(0, 12);
  };
  // "localhost" is reached through the loopback addresses too; names in any letter case.
  for (const char* accepted : {"localhost", "localhost:8001", "[localhost]", "[localhost]:8001", "LocalHost:8001",
                               "127.0.0.1", "127.0.0.1:8001", "[::1]", "[::1]:8001"}) {
    EXPECT_EQ(statusFor(accepted), "HTTP/1.1 200") << accepted;
  }
  for (const char* refused : {"localhostx", "evil:localhost", "127.0.0.2", "127.0.0.10", "::1", "[::2]:8001",
                              "10.0.0.1:8001"}) {
    EXPECT_EQ(statusFor(refused), "HTTP/1.1 400") << refused;
  }
  context.host = "Edge.Example";
  EXPECT_EQ(statusFor("edge.example:8001"), "HTTP/1.1 200");
  EXPECT_EQ(statusFor("127.0.0.1:8001"), "HTTP/1.1 400") << "only a server on localhost takes the loopback address";
  context.bindAll = true;
  EXPECT_TRUE(converse("GET /ok HTTP/1.1\r\nHost: anything\r\n\r\n").starts_with("HTTP/1.1 200"));
}

// Only POST, PUT and DELETE are checked, including a GET turned into POST by the query. Origin
// must match scheme, host and port, with 80 as the default for http; a matching Origin outweighs a
// foreign Referer. "Sec-Fetch-Site: same-site" is refused even with a good Origin, while "none"
// and an unparseable Referer pass.
TEST_F(RequestTest, StateChangesFromPagesOfAnotherOriginAreRefused) {
  struct Case {
    const char* request;  // request line
    const char* headers;
    const char* statusLine;
  } cases[] = {
      {"POST /ok", "", "HTTP/1.1 200 OK"},
      {"POST /ok", "Origin: http://localhost\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Origin: HTTP://LocalHost:80\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Referer: http://localhost/scripts/newscript\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Origin: http://localhost\r\nReferer: http://evil.example/\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Sec-Fetch-Site: same-origin\r\nOrigin: http://localhost\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Sec-Fetch-Site: none\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Referer: not a url\r\n", "HTTP/1.1 200 OK"},
      {"GET /ok", "Origin: http://evil.example\r\n", "HTTP/1.1 200 OK"},
      {"POST /ok", "Origin: http://evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"PUT /ok", "Origin: null\r\n", "HTTP/1.1 403 Forbidden"},
      {"DELETE /ok", "Origin: https://localhost\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /ok", "Origin: http://localhost:8001\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /ok", "Origin: http://localhost.evil.example\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /ok", "Referer: http://evil.example/localhost\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /ok", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /ok", "Sec-Fetch-Site: same-site\r\nOrigin: http://localhost\r\n", "HTTP/1.1 403 Forbidden"},
      {"GET /ok?method=post&content=x", "Sec-Fetch-Site: cross-site\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    const std::string output =
        converse(std::string(c.request) + " HTTP/1.1\r\nHost: localhost\r\n" + c.headers + "\r\n");
    EXPECT_TRUE(output.starts_with(std::string(c.statusLine) + "\r\n")) << c.request << "\n" << c.headers << output;
  }
  // The port counts: Origin localhost:8001 passes only when the Host header names the same port.
  const std::string ownPort = "POST /ok HTTP/1.1\r\nHost: localhost:8001\r\nOrigin: http://localhost:8001\r\n\r\n";
  EXPECT_TRUE(converse(ownPort).starts_with("HTTP/1.1 200 OK\r\n"));
  // With TLS the expected scheme becomes https with default port 443, so the earlier http origin
  // is now refused.
  context.tls = true;
  EXPECT_TRUE(converse("POST /ok HTTP/1.1\r\nHost: localhost\r\nOrigin: https://localhost:443\r\n\r\n")
                  .starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(converse(ownPort).starts_with("HTTP/1.1 403 Forbidden\r\n")) << "the page of a plain server";
}

// A continuation line is folded in and runs of spaces become one. Cookies are decoded while the
// raw Cookie header is kept, and Referer keeps only its path. The expected password keeps its
// colon, so only the first colon separates user from password.
TEST_F(RequestTest, HeaderFieldsAreParsed) {
  converse(
      "GET /ok HTTP/1.1\r\nHost: localhost\r\nX-Multi: one   two\r\n  three\r\n"
      "Cookie: a=1; b=x%20y\r\nContent-Type: text/xml\r\nReferer: http://localhost/page\r\n"
      "If-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\nRange: bytes=500-\r\n"
      "Authorization: Basic dXNlcjpwYTpzcw==\r\n\r\n");
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.headers.get("x-multi"), "one two three");
  EXPECT_EQ(s.cookies.get("b"), "x y");
  EXPECT_EQ(s.headers.get("cookie"), "a=1; b=x%20y");
  EXPECT_EQ(s.contentType, "text/xml");
  EXPECT_EQ(s.referer, "/page");
  EXPECT_EQ(s.ifModifiedSince, parseHttpDate("1994-11-06T08:49:37"));
  EXPECT_TRUE(s.hasRange);
  EXPECT_EQ(s.rangeFirst, 500);
  EXPECT_EQ(s.rangeLast, -1);
  EXPECT_EQ(s.user, "user");
  EXPECT_EQ(s.password, "pa:ss");
  // Headers consumed into their own fields are removed from the header map.
  for (const char* own : {"host", "range", "referer", "authorization", "if-modified-since"}) {
    EXPECT_FALSE(s.headers.contains(own)) << own;
  }

  struct RangeCase {
    const char* value;
    bool counts;
    std::int64_t first, last;
  };
  // Only a single "bytes=first-last" or "bytes=first-" counts; suffix ranges, extra dashes, other
  // units and lists leave hasRange false.
  for (const RangeCase& c : {RangeCase{"bytes=0-99", true, 0, 99}, RangeCase{"bytes=-500", false, 0, 0},
                             RangeCase{"bytes=1-2-3", false, 0, 0}, RangeCase{"items=1-2", false, 0, 0},
                             RangeCase{"bytes=1-2,4-5", false, 0, 0}}) {
    seen.clear();
    converse(std::string("GET /ok HTTP/1.1\r\nHost: localhost\r\nRange: ") + c.value + "\r\n\r\n");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].hasRange, c.counts) << c.value;
    if (c.counts) {
      EXPECT_EQ(seen[0].rangeFirst, c.first) << c.value;
      EXPECT_EQ(seen[0].rangeLast, c.last) << c.value;
    }
  }
}

// Credentials persist for the whole connection, while form variables, cookies and content type
// belong to one request. The third Authorization has no colon, so the earlier user remains.
TEST_F(RequestTest, CredentialsStayForTheConnectionButRequestDataDoesNot) {
  converse(
      "POST /form HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic dXNlcjpwdw==\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\nCookie: c=1\r\nContent-Length: 3\r\n\r\na=1" +
      std::string(kNext) +
      "GET /ok HTTP/1.1\r\nHost: localhost\r\nAuthorization: Basic bm9jb2xvbg==\r\n\r\n");  // "nocolon"
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].form.get("a"), "1");
  EXPECT_EQ(seen[1].user, "user");
  EXPECT_EQ(seen[1].password, "pw");
  EXPECT_TRUE(seen[1].form.empty()) << "form variables belong to their request";
  EXPECT_TRUE(seen[1].cookies.empty());
  EXPECT_TRUE(seen[1].contentType.empty());
  EXPECT_EQ(seen[2].user, "user") << "credentials without a colon change nothing";
}

// Query variables such as method, content, content-type and accept override the request and are
// removed from the query. POST without a content-type defaults to application/json, and content
// then becomes the form variable "content". An unknown method leaves GET.
TEST_F(RequestTest, QueryOverridesAndDecodingOnce) {
  converse(
      "GET /ok?method=post&content=x&v=%2526&w=a%26b&b=x%2526c%253Dd&accept=text/xml HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n"
      "GET /ok?method=PUT&content-type=application/x-www-form-urlencoded&content=a%3D1%26b%3D2+c HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n"
      "GET /ok?method=bogus&content=y&authType=X_CORVANTIS_NOSESSION&userid=u&password=p HTTP/1.1\r\n"
      "Host: localhost\r\n\r\n");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, request_rec::kPost);
  EXPECT_EQ(seen[0].form.get("content"), "x");
  EXPECT_EQ(seen[0].contentType, "application/json");
  EXPECT_EQ(seen[0].headers.get("content-type"), "application/json");
  EXPECT_EQ(seen[0].headers.get("accept"), "text/xml");
  // "%2526" decodes once to "%26", and "a%26b" splits on no ampersand, so w stays one variable and
  // no "c" appears.
  EXPECT_EQ(seen[0].query.get("v"), "%26") << "query values are decoded once";
  EXPECT_EQ(seen[0].query.get("w"), "a&b") << "an escaped ampersand stays in its value";
  EXPECT_EQ(seen[0].query.get("b"), "x%26c%3Dd");
  EXPECT_FALSE(seen[0].query.contains("c"));
  EXPECT_FALSE(seen[0].query.contains("method"));
  EXPECT_FALSE(seen[0].query.contains("content"));

  EXPECT_EQ(seen[1].method, request_rec::kPut);
  // content sent with the urlencoded type is parsed as a form, where "+" becomes a space.
  EXPECT_EQ(seen[1].form.get("a"), "1");
  EXPECT_EQ(seen[1].form.get("b"), "2 c");

  EXPECT_EQ(seen[2].method, request_rec::kGet);
  EXPECT_FALSE(seen[2].query.contains("method"));
  EXPECT_FALSE(seen[2].query.contains("content"));
  // userid and password from the query set the credentials.
  EXPECT_EQ(seen[2].user, "u");
  EXPECT_EQ(seen[2].password, "p");
}

// "/a/./b/../c/d" normalizes to /a/c/d, and the longest registered prefix of whole segments
// answers. "/a/cc" falls back to "/a", and "/ab" matches nothing because no handler is registered
// at "/".
TEST_F(RequestTest, DispatchOnTheLongestPrefixOfWholeSegments) {
  LambdaHandler later{[](request_rec& r) { return r.respond(200, "OK", "text/plain", "later"); }};
  context.handlers.add("/a/c", &later);
  EXPECT_TRUE(converse("GET /a/./b/../c/d HTTP/1.1\r\nHost: localhost\r\n\r\n").ends_with("later"))
      << "the later registration of a path answers";
  converse("GET /a/cc HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].segments, (std::vector<std::string>{"a", "cc"}));
  EXPECT_TRUE(converse("GET /ab HTTP/1.1\r\nHost: localhost\r\n\r\n").starts_with("HTTP/1.1 404"));
}

TEST_F(RequestTest, BodiesByContentType) {
  // Each call clears seen and appends kNext after the body, so two records mean the body was read
  // or skipped exactly by its length.
  const auto post = [&](const std::string& type, const std::string& body, const std::string& extra = "") {
    seen.clear();
    return converse("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + type +
                    "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body + kNext);
  };
  post("application/json", "{\"a\":1}");
  ASSERT_EQ(seen.size(), 2u) << "the next request follows the body";
  EXPECT_EQ(seen[0].form.get("content"), "{\"a\":1}");
  post("image/xml; charset=utf-8", "<x/>");
  EXPECT_EQ(seen.at(0).form.get("content"), "<x/>");
  // A multipart body is not parsed into form variables, but it is still skipped so the next
  // request starts right after it.
  post("multipart/form-data; boundary=x", "--x--");
  ASSERT_EQ(seen.size(), 2u) << "an unread body is skipped before the next request";
  EXPECT_TRUE(seen[0].form.empty());
  // "Expect: 100-continue" produces an interim 100 response before the real one, and the header is
  // not echoed back.
  const std::string continued = post("application/json", "{}", "Expect: 100-continue\r\n");
  EXPECT_TRUE(continued.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\n")) << continued;
  EXPECT_FALSE(contains(continued, "expect:"));

  seen.clear();
  // The body promises 10 bytes, but input ends after 5, so the answer is 400 and the handler never
  // runs.
  EXPECT_TRUE(converse("POST /form HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                       "Content-Length: 10\r\n\r\nshort")
                  .starts_with("HTTP/1.1 400"));
  EXPECT_TRUE(seen.empty());
  EXPECT_TRUE(converse("POST /ok HTTP/1.1\r\nHost: localhost\r\nContent-Length: 4\r\n\r\nbody" + std::string(kNext))
                  .ends_with("ok"));
  EXPECT_EQ(seen.size(), 2u) << "a body the handler did not read is skipped";
  post("application/json", "{}", "Content-Length: 2\r\n");
  EXPECT_EQ(seen.size(), 2u) << "a repeated Content-Length of the same value is accepted";
}

// A throw before any output becomes 500 and ends the connection. A throw after output has begun
// leaves only what was already written. Both messages reach the log.
TEST_F(RequestTest, HandlersThatFailAreAnswered500) {
  test::LogCapture::get().mark();
  const std::string output = converse("GET /fail?how=throw HTTP/1.1\r\nHost: localhost\r\n\r\n" + std::string(kNext));
  EXPECT_TRUE(output.starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  EXPECT_EQ(countOf(output, "HTTP/1."), 1u);
  const std::string partial =
      converse("GET /fail?how=partial HTTP/1.1\r\nHost: localhost\r\n\r\n" + std::string(kNext));
  EXPECT_TRUE(partial.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(partial.ends_with("\r\n\r\npar")) << "the connection ends after what was written";
  const std::string log = test::LogCapture::get().text();
  EXPECT_TRUE(contains(log, "handler broke"));
  EXPECT_TRUE(contains(log, "handler broke mid-response"));
}

// Only the header whose value holds a line break is dropped, with a warning; its neighbors are
// still sent.
TEST_F(RequestTest, ResponseHeadersWithLineBreaksAreDropped) {
  test::LogCapture::get().mark();
  const std::string output = converse("GET /fail?how=split HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(contains(output, "\r\nX-Fine: yes\r\n"));
  EXPECT_FALSE(contains(output, "Set-Cookie"));
  EXPECT_FALSE(contains(output, "X-Evil"));
  EXPECT_TRUE(contains(test::LogCapture::get().text(), "[WARN ]"));
}

// One line per request holds client, SeqId, request line, status, body length (2 for "ok") and
// quoted Referer. The password query value is masked.
TEST_F(RequestTest, AccessLogLinePerRequestWithoutSecrets) {
  logger::instance()->setHttpLogLevel(kInfo);
  test::LogCapture::get().mark();
  converse(
      "GET /ok?userid=u&password=secret&x=1 HTTP/1.1\r\nHost: localhost\r\nReferer: http://elsewhere/\r\n\r\n"
      "GET /missing HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const std::string log = test::LogCapture::get().text();
  EXPECT_TRUE(contains(log,
                       "10.1.2.3 - SeqId 7 - \"GET /ok?userid=u&password=********&x=1 HTTP/1.1\" 200 2 "
                       "\"http://elsewhere/\""))
      << log;
  EXPECT_TRUE(contains(log, "\"GET /missing HTTP/1.1\" 404 "));
  EXPECT_FALSE(contains(log, "secret"));
}

TEST_F(RequestTest, StatusReport) {
  context.clientSerial = 41;
  // serverStartTime is in milliseconds; 2 days, 3 hours, 4 minutes and 5 seconds earlier prints as
  // "Running: 2 03:04:05", and Requests shows clientSerial.
  context.serverStartTime = currentDateTime() - (2 * 86400 + 3 * 3600 + 4 * 60 + 5) * 1000LL;
  const std::string output = converse("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
  EXPECT_TRUE(
      output.ends_with("\r\n\r\n<pre>Http Server status report\n\n  Requests: 41\n  Running: 2 03:04:05\n\n"
                       "  Client          Status Lifetime  Request\n<hr noshade size=1>\n"))
      << output;
  EXPECT_TRUE(contains(output, "Content-Type: text/html\r\n"));
}

}  // namespace
}  // namespace qrl
