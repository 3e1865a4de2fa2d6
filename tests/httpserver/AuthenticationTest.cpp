// Basic authentication and CSRF tokens: the session manager on its own, and
// the authenticator in front of a handler on an in-memory connection.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "httpserver/Authenticator.h"
#include "httpserver/HttpHandler.h"
#include "httpserver/MemoryStream.h"
#include "httpserver/RequestRecord.h"
#include "platform/Base64.h"

namespace qrl {
namespace {

constexpr DateTime kMinute = 60000;

TEST(SessionManager, TokensAre64NonZeroRandomBytesInBase64) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = SessionManager::createCSRFToken();
    ASSERT_EQ(token.size(), 88u);
    const std::string bytes = base64Decode(token);
    ASSERT_EQ(bytes.size(), 64u);
    EXPECT_EQ(bytes.find('\0'), std::string::npos);
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SessionManager, KeysNameTheAddressBytesLastToFirstAndTheUser) {
  EXPECT_EQ(SessionManager::sessionKey("admin", "10.1.2.3"), "3:2:1:10:admin");
  EXPECT_EQ(SessionManager::sessionKey("u", "::1"), "1:0:0:0:0:0:0:0:0:0:0:0:0:0:0:0:u");
  EXPECT_EQ(SessionManager::sessionKey(std::string(200, 'x'), "1.2.3.4").size(), 127u);
}

TEST(SessionManager, TokensRotateAfterThePeriodCountedFromTheirCreation) {
  DateTime now = 1000 * kMinute;
  SessionManager sessions(10, [&now] { return now; });
  EXPECT_FALSE(sessions.hasToken("admin", "10.0.0.1"));
  EXPECT_EQ(sessions.getToken("admin", "10.0.0.1"), "");

  const std::string first = sessions.createTokenIfAbsent("admin", "10.0.0.1");
  EXPECT_TRUE(sessions.hasToken("ADMIN", "10.0.0.1"));  // user names in any case
  EXPECT_FALSE(sessions.hasToken("admin", "10.0.0.2"));
  EXPECT_EQ(sessions.createTokenIfAbsent("admin", "10.0.0.1"), first);

  now += 10 * kMinute;  // refreshed again and again within the period: unchanged
  EXPECT_EQ(sessions.refreshToken("admin", "10.0.0.1"), first);
  now += 1;
  const std::string second = sessions.refreshToken("admin", "10.0.0.1");
  EXPECT_NE(second, first);
  EXPECT_EQ(sessions.getToken("admin", "10.0.0.1"), second);
  now += 5 * kMinute;
  EXPECT_EQ(sessions.refreshToken("admin", "10.0.0.1"), second);
}

TEST(SessionManager, RacingFirstRequestsShareOneToken) {
  SessionManager sessions;
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  for (std::string& token : tokens) {
    threads.emplace_back([&sessions, &token] { token = sessions.createTokenIfAbsent("admin", "10.0.0.1"); });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& token : tokens) EXPECT_EQ(token, tokens.front());
  EXPECT_EQ(tokens.front().size(), 88u);
}

TEST(ConstantTimeEquals, ComparesWholeTexts) {
  EXPECT_TRUE(constantTimeEquals("secret", "secret"));
  EXPECT_TRUE(constantTimeEquals("", ""));
  EXPECT_FALSE(constantTimeEquals("secret", "Secret"));
  EXPECT_FALSE(constantTimeEquals("secret", "secret2"));
  EXPECT_FALSE(constantTimeEquals("secret", ""));
}

class OkHandler : public HttpHandler {
 public:
  Responded callback(request_rec& request) override { return request.respond(200, "OK", "text/plain", "done"); }
};

struct Answer {
  int status = 0;
  std::string token;  // the X-CSRF-Token header, "" when absent
  std::string head;
};

class AuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override { configure(true); }

  void configure(bool csrf) {
    context = std::make_unique<ServerContext>();
    context->host = "localhost";
    context->users.emplace();
    context->users->set("Admin", "S3cret");
    context->csrfEnabled = csrf;
    auto sessions = csrf ? std::make_unique<SessionManager>(10, [this] { return now; }) : nullptr;
    context->guard = std::make_unique<Authenticator>(std::move(sessions));
    context->handlers.add("/", &handler);
  }

  // One request on a connection of its own from `address`.
  Answer send(const std::string& method, const std::string& credentials, const std::string& token = "",
              const std::string& address = "10.1.2.3") {
    std::string request = method + " /x HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n";
    if (!credentials.empty()) request += "Authorization: Basic " + base64Encode(credentials) + "\r\n";
    if (!token.empty()) request += "X-CSRF-Token: " + token + "\r\n";
    test::MemoryStream stream(request + "\r\n");
    request_rec record(stream, address, *context);
    record.answer();
    Answer answer;
    answer.head = stream.output.substr(0, stream.output.find("\r\n\r\n") + 2);
    answer.status = std::stoi(stream.output.substr(9, 3));
    std::smatch match;
    if (std::regex_search(answer.head, match, std::regex("X-CSRF-Token: ([^\r]*)\r\n"))) answer.token = match[1];
    return answer;
  }

  DateTime now = 1000 * kMinute;
  OkHandler handler;
  std::unique_ptr<ServerContext> context;
};

TEST_F(AuthenticationTest, CredentialsAreCheckedNamesInAnyCasePasswordsExactly) {
  const struct {
    const char* credentials;
    int status;
  } cases[] = {
      {"", 401},
      {"Admin:S3cret", 200},
      {"admin:S3cret", 200},
      {"ADMIN:S3cret", 200},
      {"Admin:s3cret", 401},
      {"Admin:S3cret ", 401},
      {"Other:S3cret", 401},
      {"Admin:", 401},
  };
  for (const auto& c : cases) {
    const Answer answer = send("GET", c.credentials);
    EXPECT_EQ(answer.status, c.status) << c.credentials;
    if (c.status == 401) {
      EXPECT_NE(answer.head.find("WWW-Authenticate: Basic\r\n"), std::string::npos);
    }
  }
}

TEST_F(AuthenticationTest, StateChangingRequestsNeedTheCurrentTokenAfterTheFirst) {
  const Answer first = send("POST", "admin:S3cret");
  EXPECT_EQ(first.status, 200);
  ASSERT_EQ(first.token.size(), 88u);

  // Without the token, or with a wrong one: 403 with the current token, and
  // no WWW-Authenticate (the password was right; a wrong one stays 401).
  for (const char* presented : {"", "stale"}) {
    const Answer refused = send("DELETE", "admin:S3cret", presented);
    EXPECT_EQ(refused.status, 403) << presented;
    EXPECT_EQ(refused.token, first.token) << presented;
    EXPECT_EQ(refused.head.find("WWW-Authenticate"), std::string::npos) << refused.head;
  }
  EXPECT_EQ(send("POST", "admin:wrong", first.token).status, 401);
  const Answer second = send("PUT", "admin:S3cret", first.token);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.token, first.token);

  // Another address has tokens of its own; GET needs none.
  EXPECT_EQ(send("POST", "admin:S3cret", first.token, "10.9.9.9").status, 200);
  EXPECT_EQ(send("GET", "admin:S3cret").status, 200);
  EXPECT_EQ(send("GET", "admin:S3cret").token, "");
  EXPECT_EQ(send("GET", "admin:S3cret", "anything").token, first.token);
}

TEST_F(AuthenticationTest, AnExpiredTokenIsRefusedOnceAndTheAnswerCarriesTheNewOne) {
  const std::string old = send("POST", "admin:S3cret").token;
  now += 11 * kMinute;
  const Answer refused = send("POST", "admin:S3cret", old);
  EXPECT_EQ(refused.status, 403);
  ASSERT_EQ(refused.token.size(), 88u);
  EXPECT_NE(refused.token, old);
  EXPECT_EQ(send("POST", "admin:S3cret", refused.token).status, 200);
}

TEST_F(AuthenticationTest, WithoutCsrfTokensThePasswordIsEnough) {
  configure(false);
  for (int i = 0; i < 2; ++i) {
    const Answer answer = send("POST", "admin:S3cret", "anything");
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.token, "");
  }
}

}  // namespace
}  // namespace qrl
