// The response reader against a scripted peer: well-formed answers in every
// framing, and answers cut short, malformed or too large, each of which must
// end within its time-out with the status and text the callers rely on.
#include <gtest/gtest.h>

#include <chrono>

#include "httpclient/CsrfTokenStore.h"
#include "httpclient/FakeServer.h"
#include "httpclient/HttpClient.h"

namespace qrl {
namespace {

using test::FakeServer;
using test::Reply;

struct Fetched {
  bool responded = false;
  int status = 0;
  std::string body;
  std::string failure;
  HeaderMap headers;
  std::chrono::milliseconds took{};
};

Fetched fetch(const Reply& reply, int timeoutMs = 2000, std::uint64_t maxBody = HttpResponse::kDefaultMaxBodySize) {
  FakeServer server([&](const std::string&) { return reply; });
  HttpClient client("127.0.0.1", server.port(), "http", "", "");
  client.setTimeout(timeoutMs);
  client.setMaxBodySize(maxBody);
  const auto start = std::chrono::steady_clock::now();
  Fetched fetched;
  std::unique_ptr<HttpResponse> response = client.get("/", "");
  if (response) {
    fetched.responded = true;
    fetched.status = response->statusCode();
    fetched.body = response->getBody(timeoutMs);
    fetched.failure = response->bodyFailure();
    fetched.headers = response->headers();
  }
  fetched.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  return fetched;
}

TEST(HttpResponseTest, ReadsEveryFramingWhateverTheSplit) {
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  const std::string untilClose = "HTTP/1.0 200 OK\r\n\r\nhello world";
  const std::string withLength = FakeServer::response(200, "", "hello world");
  for (const std::string& whole : {chunked, untilClose, withLength}) {
    for (const std::size_t split : {std::size_t{1}, std::size_t{17}, whole.size() - 3}) {
      SCOPED_TRACE(whole.substr(0, 30) + " split at " + std::to_string(split));
      const Fetched fetched = fetch({{whole.substr(0, split), whole.substr(split)}, 20});
      ASSERT_TRUE(fetched.responded);
      EXPECT_EQ(fetched.status, 200);
      EXPECT_EQ(fetched.body, "hello world");
    }
  }
}

TEST(HttpResponseTest, HeadersKeepTheLastOfOneNameAndAZeroLengthBodyReadsNothing) {
  const Fetched fetched = fetch(
      {{"HTTP/1.1 204 No\r\nSet-Cookie: a=1\r\nset-cookie: b=2\r\nCONNECTION: CLOSE\r\nContent-Length: 0\r\n\r\n"},
       0,
       true});
  ASSERT_TRUE(fetched.responded);
  EXPECT_EQ(fetched.status, 204);
  EXPECT_EQ(fetched.headers.get("Set-Cookie"), "b=2");
  EXPECT_EQ(fetched.body, "");
  EXPECT_LT(fetched.took.count(), 1500) << "a hanging peer must not hold up an empty body";
}

TEST(HttpResponseTest, BrokenAnswersEndWithinTheTimeOut) {
  struct Case {
    const char* name;
    Reply reply;
    bool responded;
    const char* failure;
  };
  const Case cases[] = {
      {"body shorter than its length, then a hang",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0, true},
       true,
       "response body incomplete"},
      {"closed mid-body",
       {{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0, false},
       true,
       "response body incomplete"},
      {"chunked body cut off",
       {{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel"}, 0, false},
       true,
       "response body incomplete"},
      {"header block that never ends", {{"HTTP/1.1 200 OK\r\nX-A: 1\r\n"}, 0, true}, false, ""},
      {"header block cut off", {{"HTTP/1.1 200 OK\r\nX-A: 1\r\n"}, 0, false}, false, ""},
      {"garbage status line", {{"SSH-2.0-OpenSSH_9.2\r\n\r\n"}, 0, true}, false, ""},
      {"TLS alert", {{std::string("\x15\x03\x01\x00\x02\x02\x28", 7)}, 0, true}, false, ""},
      {"silence", {{}, 0, true}, false, ""},
      {"closed at once", {{}, 0, false}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Fetched fetched = fetch(c.reply, 600);
    EXPECT_EQ(fetched.responded, c.responded);
    EXPECT_EQ(fetched.body, "");
    EXPECT_EQ(fetched.failure, c.failure);
    EXPECT_LT(fetched.took.count(), 2 * 600 + 500);
  }
}

TEST(HttpResponseTest, ABodyOverTheLimitIsRefusedWithoutReadingIt) {
  const std::string body(100000, 'x');
  const Fetched announced = fetch({{FakeServer::response(200, "", body)}, 0, true}, 2000, 50000);
  ASSERT_TRUE(announced.responded);
  EXPECT_EQ(announced.body, "");
  EXPECT_EQ(announced.failure, "response body larger than 50000 bytes");
  const std::string chunk = "186a0\r\n" + body + "\r\n0\r\n\r\n";
  const Fetched chunked =
      fetch({{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", chunk}, 10, true}, 2000, 50000);
  EXPECT_EQ(chunked.failure, "response body larger than 50000 bytes");
  EXPECT_EQ(fetch({{FakeServer::response(200, "", body)}}, 2000, 0).body, body) << "0 is no limit";
}

TEST(HttpResponseTest, CsrfTokensAreKeptPerServerAndUser) {
  FakeServer server(
      [](const std::string&) { return Reply{{FakeServer::response(200, "x-csrf-token: tok-1\r\n", "")}}; });
  const std::string name = "http://127.0.0.1:" + std::to_string(server.port());
  HttpClient anonymous("127.0.0.1", server.port(), "http", "", "");
  ASSERT_TRUE(anonymous.get("/", ""));
  EXPECT_EQ(CsrfTokenStore::instance().get(name, ""), "") << "nothing is stored without a user";
  HttpClient named("127.0.0.1", server.port(), "http", "csrf-user", "pw");
  ASSERT_TRUE(named.get("/", ""));
  EXPECT_EQ(CsrfTokenStore::instance().get(name, "csrf-user"), "tok-1");
  EXPECT_EQ(CsrfTokenStore::instance().get("https://127.0.0.1:" + std::to_string(server.port()), "csrf-user"), "");
}

}  // namespace
}  // namespace qrl
