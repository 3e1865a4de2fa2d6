// The request text the client writes and the follow-ups it takes, seen from
// scripted peers on loopback.
#include <gtest/gtest.h>

#include <atomic>

#include "httpclient/CsrfTokenStore.h"
#include "httpclient/FakeServer.h"
#include "httpclient/HttpClient.h"
#include "platform/Base64.h"

namespace qrl {
namespace {

using test::FakeServer;
using test::Reply;

Reply ok(const std::string& body = "ok") {
  return {{FakeServer::response(200, "", body)}};
}

std::string head(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 4);
}

TEST(HttpClientTest, UrlEncodingCrackingAndForms) {
  EXPECT_EQ(HttpClient::urlEncode("/a b/c&d=e%:@?#;\\<>+\"'\x7f\xff"),
            "/a%20b/c&d=e%25%3A%40%3F%23%3B%5C%3C%3E%2B%22%27%7F%FF");

  struct Crack {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    std::uint16_t port;
    const char* path;
  };
  const Crack cracks[] = {
      {"https://h:8443/x?y=1", true, "https", "h", 8443, "/x?y=1"},
      {"HTTPS://h", true, "https", "h", 443, "/"},
      {"ftp://h/p", true, "http", "h", 80, "/p"},
      {"h:81", true, "http", "h", 81, "/"},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:8a/", false, "", "", 0, ""},
      {"http://h:70000/", false, "", "", 0, ""},
      {"http://user:pw@h/", false, "", "", 0, ""},
      {"", false, "", "", 0, ""},
  };
  for (const Crack& c : cracks) {
    SCOPED_TRACE(c.url);
    std::string scheme, host, path;
    std::uint16_t port = 0;
    ASSERT_EQ(HttpClient::urlCrack(c.url, scheme, host, port, path), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(scheme, c.scheme);
    EXPECT_EQ(host, c.host);
    EXPECT_EQ(port, c.port);
    EXPECT_EQ(path, c.path);
  }

  HeaderMap fields;
  EXPECT_EQ(HttpClient::formEncode(fields), "");
  fields.set("to", "a");
  fields.set("Body", "b+c");
  EXPECT_EQ(HttpClient::formEncode(fields), "Body=b+c&to=a");
}

TEST(HttpClientTest, WritesTheTargetAndHeadersInNameOrder) {
  FakeServer server([](const std::string&) { return ok(); });
  HttpClient client("127.0.0.1", server.port(), "http", "", "");
  HeaderMap headers;
  headers.set("zeta", "1");
  headers.set("Alpha", "2");
  headers.set("Host", "evil.example");
  client.setDefaultHeaders(headers);
  ASSERT_TRUE(client.get("a b/c?x=1 2", ""));
  ASSERT_TRUE(client.get("/path", "?k=v"));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(head(requests[0]),
            "GET /a%20b/c?x=1%202 HTTP/1.1\r\nAlpha: 2\r\nHost: 127.0.0.1\r\nzeta: 1\r\n"
            "Connection: close\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(requests[1].substr(0, requests[1].find("\r\n")), "GET /path?k=v HTTP/1.1");
}

TEST(HttpClientTest, RedirectsAreFollowedOnceAndCredentialsStayWithTheirServer) {
  FakeServer other([](const std::string&) { return ok("other"); });
  const std::string elsewhere = "http://127.0.0.1:" + std::to_string(other.port()) + "/there";
  FakeServer server([&](const std::string& request) {
    if (request.starts_with("POST /found")) return Reply{{FakeServer::response(302, "Location: /landing\r\n", "")}};
    if (request.starts_with("POST /dir/temporary")) return Reply{{FakeServer::response(307, "Location: next\r\n", "")}};
    if (request.starts_with("GET /away"))
      return Reply{{FakeServer::response(301, "Location: " + elsewhere + "\r\n", "")}};
    if (request.starts_with("GET /loop")) return Reply{{FakeServer::response(302, "Location: /loop\r\n", "")}};
    if (request.starts_with("GET /inline")) {
      return Reply{{FakeServer::response(302, "Location: http://u:p@127.0.0.1/\r\n", "")}};
    }
    return ok("here");
  });
  const auto make = [&] { return std::make_unique<HttpClient>("127.0.0.1", server.port(), "http", "user", "secret"); };

  std::unique_ptr<HttpResponse> response = make()->post("/found", "a=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getBody(2000), "here") << "read after its client is gone";
  response = make()->post("/dir/temporary", "a=1");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  response = make()->get("/loop", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 302) << "a second redirect is not followed";
  EXPECT_FALSE(make()->get("/inline", "")) << "user information in a Location is refused";
  response = make()->get("/away", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->getBody(2000), "other");

  const auto requests = server.requests();
  ASSERT_GE(requests.size(), 7u);
  EXPECT_TRUE(requests[1].starts_with("GET /landing HTTP/1.1")) << requests[1];
  EXPECT_TRUE(requests[3].starts_with("POST /dir/next HTTP/1.1")) << requests[3];
  EXPECT_NE(requests[3].find("\r\n\r\na=1"), std::string::npos) << "a 307 keeps the body";
  EXPECT_NE(requests[1].find("Authorization: Basic " + base64Encode("user:secret")), std::string::npos);
  const auto elsewhereRequests = other.requests();
  ASSERT_EQ(elsewhereRequests.size(), 1u);
  EXPECT_TRUE(elsewhereRequests[0].starts_with("GET /there HTTP/1.1"));
  EXPECT_EQ(elsewhereRequests[0].find("Authorization"), std::string::npos) << "credentials leaked to another server";
}

TEST(HttpClientTest, BasicChallengesAreAnsweredOnceAndOthersReturned) {
  std::atomic<int> basicSeen{0};
  FakeServer server([&](const std::string& request) {
    // The first request for /basic is challenged whatever it carries.
    if (request.starts_with("GET /basic") && basicSeen++ > 0 &&
        request.find("Authorization: Basic " + base64Encode("user:secret")) != std::string::npos) {
      return ok();
    }
    const std::string scheme = request.starts_with("GET /digest") ? "Digest realm=\"r\"" : "Basic realm=\"r\"";
    return Reply{{FakeServer::response(401, "WWW-Authenticate: " + scheme + "\r\n", "")}};
  });
  HttpClient withUser("127.0.0.1", server.port(), "http", "user", "secret");
  std::unique_ptr<HttpResponse> response = withUser.get("/basic", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 200);
  response.reset();

  HttpClient digest("127.0.0.1", server.port(), "http", "user", "secret");
  response = digest.get("/digest", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 401);
  response.reset();
  HttpClient noCredentials("127.0.0.1", server.port(), "http", "", "");
  response = noCredentials.get("/basic", "");
  ASSERT_TRUE(response);
  EXPECT_EQ(response->statusCode(), 401);
  EXPECT_EQ(server.requests().size(), 4u) << "one retry for the Basic challenge, none otherwise";
}

TEST(HttpClientTest, CsrfTokensGoBackToTheirServerOnChangingRequestsOnly) {
  FakeServer issuer(
      [](const std::string&) { return Reply{{FakeServer::response(200, "X-CSRF-Token: t-42\r\n", "")}}; });
  FakeServer other([](const std::string&) { return ok(); });
  HttpClient("127.0.0.1", issuer.port(), "http", "csrf", "pw").get("/", "");
  HttpClient("127.0.0.1", issuer.port(), "http", "csrf", "pw").get("/", "");
  HttpClient("127.0.0.1", issuer.port(), "http", "csrf", "pw").del("/x");
  HttpClient("127.0.0.1", other.port(), "http", "csrf", "pw").post("/x", "b");
  const auto requests = issuer.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].find("x-csrf-token"), std::string::npos) << "a GET carries no token";
  EXPECT_NE(requests[2].find("x-csrf-token: t-42"), std::string::npos);
  EXPECT_EQ(other.requests().at(0).find("x-csrf-token"), std::string::npos);
}

TEST(HttpClientTest, ARefusedConnectionGivesNoResponse) {
  std::uint16_t port = 0;
  {
    FakeServer closed([](const std::string&) { return ok(); });
    port = closed.port();
  }
  HttpClient client("127.0.0.1", port, "http", "", "");
  client.setTimeout(1000);
  EXPECT_FALSE(client.get("/", ""));
  EXPECT_EQ(client.lastStatus(), 0);
}

}  // namespace
}  // namespace qrl
