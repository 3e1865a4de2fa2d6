// The server on real sockets: binding, connection threads, the client
// limit, TLS and stopping.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "httpserver/HttpServer.h"
#include "httpserver/RequestRecord.h"
#include "platform/Text.h"
#include "transport/TransportTestSupport.h"

namespace qrl {
namespace {

using test::Certificates;
using test::contains;
using test::LogCapture;

// A plain TCP connection to a test server.
class RawClient {
 public:
  // Chooses IPv6 when the address contains a colon and fills the matching sockaddr inside
  // sockaddr_storage. A failed connect is recorded only in connected_, so tests can check
  // connected() to skip an unreachable address, as the localhost test does for "::1".
  RawClient(const char* address, std::uint16_t port) {
    const bool v6 = std::string_view(address).find(':') != std::string_view::npos;
    handle_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage peer{};
    // Set in each branch to the size of the family's own struct, because connect must be told how
    // much of the storage is meaningful.
    socklen_t length;
    if (v6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
      in6->sin6_family = AF_INET6;
      in6->sin6_port = htons(port);
      ::inet_pton(AF_INET6, address, &in6->sin6_addr);
      length = sizeof *in6;
    } else {
      auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
      in4->sin_family = AF_INET;
      in4->sin_port = htons(port);
      ::inet_pton(AF_INET, address, &in4->sin_addr);
      length = sizeof *in4;
    }
    // Success means the kernel completed the TCP handshake. It does not mean the server has
    // accepted the connection or counted it yet, which is why the client-limit test waits on
    // activeClients before it goes on.
    connected_ = ::connect(handle_, reinterpret_cast<sockaddr*>(&peer), length) == 0;
  }
  ~RawClient() { ::close(handle_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  // MSG_NOSIGNAL makes a send to a connection the server already closed fail with an error instead
  // of raising SIGPIPE and killing the test process. The result is discarded on purpose, and the
  // (void)! keeps a warn-unused-result attribute quiet.
  void send(std::string_view bytes) { (void)!::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
  // What arrives until `marker` has been read, the peer closes or the time
  // runs out.
  std::string readUntil(const std::string& marker, int timeoutMs = 10000) {
    // The deadline is fixed once, so the whole call waits at most timeoutMs however many polls it
    // takes.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The empty-marker check is needed because find("") matches at 0 and would return at once.
    // With it, an empty marker reads until close or timeout, which readToEnd relies on.
    while (marker.empty() || received_.find(marker) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd entry{handle_, POLLIN, 0};
      // A timeout or poll error leaves the loop without setting closed_, so callers tell a closed
      // peer from a silent one through closed().
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
      char chunk[4096];
      const ssize_t count = ::recv(handle_, chunk, sizeof chunk, 0);
      // Zero means the peer closed in order; a negative error is treated the same way.
      if (count <= 0) {
        closed_ = true;
        break;
      }
      received_.append(chunk, static_cast<std::size_t>(count));
    }
    // Returns everything received since the last forget(), not only this call's bytes. That is why
    // callers on a reused connection check ends_with, or call forget() first.
    return received_;
  }
  // Everything until the peer closes.
  std::string readToEnd(int timeoutMs = 10000) { return readUntil("", timeoutMs); }
  bool closed() const { return closed_; }
  // Forgets what has been read, so that the next readUntil() looks at new input only.
  void forget() { received_.clear(); }

 private:
  int handle_;
  bool connected_ = false;
  bool closed_ = false;
  std::string received_;
};

class OkHandler : public HttpHandler {
 public:
  // The body "ok" is what the tests recognise with ends_with("ok").
  Responded callback(request_rec& request) override { return request.respond(200, "OK", "text/plain", "ok"); }
};

// Answers after blocking its thread for `pause`, as a callback that sleeps does.
class BlockingHandler : public HttpHandler {
 public:
  explicit BlockingHandler(std::chrono::milliseconds pause) : pause_(pause) {}
  // The sleep holds whichever thread runs the callback, so the test below shows whether other
  // connections depend on that thread.
  Responded callback(request_rec& request) override {
    std::this_thread::sleep_for(pause_);
    return request.respond(200, "OK", "text/plain", "slept");
  }

 private:
  std::chrono::milliseconds pause_;
};

// A port that was free a moment ago.
std::uint16_t freePort() {
  // Binding port 0 lets the system choose a port. The probe is destroyed on return, releasing the
  // port; nothing reserves it until the server binds.
  Listener probe;
  probe.bind("127.0.0.1", 0);
  return probe.port();
}

// Polls every 10 ms up to 1000 times, about 10 s, then evaluates once more so the result reflects
// the final state even when the count ran out.
bool waitFor(const std::function<bool()>& condition) {
  for (int i = 0; i < 1000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return condition();
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().mark(); }

  // Starts `server` on a free port of `host` with the OK handler at "/".
  void start(HttpServer& server, const std::string& host = "127.0.0.1", std::uint16_t maxClients = 8) {
    // run() returns before the socket is bound; boundPort() stays 0 until the server thread has
    // bound, hence the wait. The captured log is printed if binding never happens.
    ASSERT_EQ(server.initialize(freePort(), host, 0, maxClients, false, 10), 0);
    server.addHandler("/", &handler);
    ASSERT_EQ(server.run(), 0);
    ASSERT_TRUE(waitFor([&] { return server.boundPort() != 0; })) << LogCapture::get().text();
  }
  // extra goes before the blank line that ends the header, so it must end in CRLF. For example,
  // request("h", "Connection: close\r\n") gives "GET / HTTP/1.1\r\nHost: h\r\nConnection:
  // close\r\n\r\n".
  static std::string request(const char* host = "127.0.0.1", const char* extra = "") {
    return std::string("GET / HTTP/1.1\r\nHost: ") + host + "\r\n" + extra + "\r\n";
  }

  OkHandler handler;
};

TEST_F(ServerTest, AnswersRequestsOnKeptAliveConnections) {
  HttpServer server;
  start(server);
  RawClient client("127.0.0.1", server.boundPort());
  ASSERT_TRUE(client.connected());
  client.send(request());
  EXPECT_TRUE(client.readUntil("\r\n\r\nok").ends_with("\r\n\r\nok"));
  // Two requests in one send exercise pipelining; the second asks the server to close after
  // answering.
  client.send(request() + request("127.0.0.1", "Connection: close\r\n"));
  // received_ was not cleared, so this holds all three responses, and the checks below look at its
  // start and its end.
  const std::string all = client.readToEnd();
  EXPECT_TRUE(client.closed());
  EXPECT_EQ(all.find("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(all.rfind("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(all.ends_with("\r\n\r\nok"));
  // Three requests on one connection still produce one client serial.
  EXPECT_EQ(server.context().clientSerial.load(), 1u) << "one client record served the connection";
  EXPECT_EQ(server.context().threads->idleCount(), 0u) << "plain connections take no thread of their own";
  RawClient next("127.0.0.1", server.boundPort());
  next.send(request("127.0.0.1", "Connection: close\r\n"));
  EXPECT_TRUE(next.readToEnd().ends_with("ok"));
  EXPECT_EQ(server.context().clientSerial.load(), 2u) << "each connection has an id of its own";
  server.stop();
  EXPECT_TRUE(waitFor([&] { return server.context().threads->idleCount() == 0; })) << "stopping ends waiting threads";
  EXPECT_TRUE(contains(LogCapture::get().text(), "[FORCE] ")) << "the start is announced";
  EXPECT_TRUE(contains(LogCapture::get().text(), "httpServer: starting http server port="));
}

// With a limit of 1 the server holds up to 1 * 2 = 2 connections; the third is closed at once.
TEST_F(ServerTest, ConnectionsBeyondTwiceTheClientLimitAreClosedWithoutAByte) {
  HttpServer server;
  start(server, "127.0.0.1", 1);
  RawClient first("127.0.0.1", server.boundPort());
  RawClient second("127.0.0.1", server.boundPort());
  // Waiting until the server has counted both keeps the third connection from racing ahead of
  // them.
  ASSERT_TRUE(waitFor([&] { return server.context().activeClients.load() == 2; }));
  RawClient third("127.0.0.1", server.boundPort());
  // An empty string together with closed() shows the server closed without writing, rather than
  // the read timing out.
  EXPECT_EQ(third.readToEnd(), "");
  EXPECT_TRUE(third.closed());
  EXPECT_TRUE(contains(LogCapture::get().text(), "critical number of clients reached(1 * 2), aborting connection"));

  second.send(request("127.0.0.1", "Connection: close\r\n"));
  EXPECT_TRUE(second.readToEnd().ends_with("ok")) << "held connections are served";
  // The count must drop when the second connection ends, before the fourth connects, or the fourth
  // would be refused.
  ASSERT_TRUE(waitFor([&] { return server.context().activeClients.load() == 1; }));
  RawClient fourth("127.0.0.1", server.boundPort());
  fourth.send(request("127.0.0.1", "Connection: close\r\n"));
  EXPECT_TRUE(fourth.readToEnd().ends_with("ok")) << "a freed place is taken again";
}

// Clients that close after every answer connect again at once: the
// connection that just ended must not hold a place any more.
TEST_F(ServerTest, ConnectionsWithinTheLimitAreNeverRefused) {
  HttpServer server;
  start(server, "127.0.0.1", 1);  // two connections at once
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  // Two threads each open 300 connections in sequence, so two are open at a time at most, within
  // the 1 * 2 limit. A refusal would mean a finished connection still held its place when the next
  // one arrived.
  for (int c = 0; c < 2; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        RawClient client("127.0.0.1", server.boundPort());
        client.send(request("127.0.0.1", "Connection: close\r\n"));
        if (!client.readToEnd().ends_with("ok")) ++refused;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(refused.load(), 0);
  EXPECT_FALSE(contains(LogCapture::get().text(), "critical number of clients"));
}

TEST_F(ServerTest, TlsServerAnswersPlainRequestsWith403) {
  const Certificates& certs = Certificates::get();
  test::PassphraseConfig passphrase(Certificates::kPassphrase);
  HttpServer server;
  ASSERT_EQ(server.enableSSL(), 0);
  server.setCertificateChain(certs.path("chain.pem"));
  server.setPrivateKey(certs.path("server-enc.key"), Certificates::kPassphrase);
  server.setPassphraseSource(&passphrase);
  start(server, "localhost");

  RawClient plain("127.0.0.1", server.boundPort());
  plain.send(request("localhost"));
  // The exact bytes show that a plain request on the TLS port gets a fixed 403 with an empty body
  // and then a close.
  EXPECT_EQ(plain.readToEnd(), "HTTP/1.1 403 SSL Required\r\ncontent-length: 0\r\n\r\n");

  TlsClientStream client("localhost", server.boundPort());
  client.setCaListFile(certs.path("ca.crt"));
  // openError returns an empty string when the TLS handshake, checked against ca.crt, succeeded.
  ASSERT_EQ(test::openError(client), "") << LogCapture::get().text();
  client.write(request("localhost", "Connection: close\r\n"));
  client.flush();
  std::string response(4096, '\0');
  // The buffer is shrunk to the count readFully returns, so only received bytes are compared.
  response.resize(client.readFully(response.data(), response.size()));
  EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK\r\n")) << response;
  EXPECT_TRUE(response.ends_with("\r\n\r\nok"));
}

TEST_F(ServerTest, UnusableCertificateKeepsTheServerFromStarting) {
  const Certificates& certs = Certificates::get();
  HttpServer server;
  server.enableSSL();
  server.setCertificateChain(certs.path("chain.pem"));
  server.setPrivateKey(certs.path("other.key"), "");
  // initialize and run both succeed; the certificate error surfaces only in the server thread,
  // which then finishes without binding.
  ASSERT_EQ(server.initialize(freePort(), "127.0.0.1", 0, 8, false, 10), 0);
  ASSERT_EQ(server.run(), 0);
  ASSERT_TRUE(server.waitFinished(std::chrono::seconds(10)));
  EXPECT_EQ(server.boundPort(), 0);
  EXPECT_TRUE(contains(LogCapture::get().text(), "httpserver: Error constructing initial client"));
}

TEST_F(ServerTest, APortInUseEndsTheServerThread) {
  HttpServer first;
  start(first);
  HttpServer second;
  // Reusing the first server's port makes binding fail. The log lines show that only that one port
  // is tried before the thread ends.
  ASSERT_EQ(second.initialize(first.boundPort(), "127.0.0.1", 0, 8, false, 10), 0);
  ASSERT_EQ(second.run(), 0);
  ASSERT_TRUE(second.waitFinished(std::chrono::seconds(10)));
  EXPECT_EQ(second.boundPort(), 0);
  const std::string port = std::to_string(first.boundPort());
  const std::string log = LogCapture::get().text();
  EXPECT_TRUE(contains(log, "unable to bind http server to port=" + port + ", trying next port.")) << log;
  EXPECT_TRUE(contains(log, "unable to bind http server to any port from " + port + " to " + port + "."));
}

TEST_F(ServerTest, LocalhostListensOnBothLoopbackAddresses) {
  HttpServer server;
  start(server, "localhost");
  for (const char* address : {"127.0.0.1", "::1"}) {
    RawClient client(address, server.boundPort());
    if (!client.connected() && std::string_view(address) == "::1") continue;  // no IPv6 here
    client.send(request("localhost", "Connection: close\r\n"));
    EXPECT_TRUE(client.readToEnd().ends_with("ok")) << address;
  }
}

TEST_F(ServerTest, ConfigurationMistakes) {
  HttpServer server;
  // run() refuses with -1 before initialize().
  EXPECT_EQ(server.run(), -1);
  EXPECT_TRUE(contains(LogCapture::get().text(), "HttpServer::run: Run called before HTTP Server was initialized"));
  EXPECT_EQ(server.initialize(0x10000, "localhost", 0, 8, false, 10), -1) << "the port is the low 16 bits";
  EXPECT_FALSE(server.isInitialized());
  // A client limit of 0 returns 0 yet leaves the server uninitialized.
  EXPECT_EQ(server.initialize(8001, "localhost", 0, 0, false, 10), 0);
  EXPECT_FALSE(server.isInitialized()) << "a client limit of 0";

  // An empty password returns 4 but still creates the user map. The lookup of "ADMIN" below finds
  // the entry added as "admin".
  EXPECT_EQ(server.addUser("admin", ""), 4);
  EXPECT_TRUE(server.context().users.has_value()) << "a user map without users refuses everyone";
  EXPECT_EQ(server.addUser("admin", "pw"), 0);
  EXPECT_EQ(server.context().users->get("ADMIN"), "pw");
}

TEST_F(ServerTest, UsersWithoutAnAuthenticationLayerAreRefused) {
  HttpServer server;
  server.addUser("admin", "pw");
  start(server);
  RawClient client("127.0.0.1", server.boundPort());
  client.send(request());
  // Users are configured but nothing authenticates them, so every request is answered with 500.
  EXPECT_TRUE(client.readToEnd().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
}

TEST_F(ServerTest, StopEndsTheServerWithConnectionsOpenOrNot) {
  HttpServer server;
  start(server);
  RawClient client("127.0.0.1", server.boundPort());
  client.send(request("127.0.0.1", "Connection: close\r\n"));
  EXPECT_TRUE(client.readToEnd().ends_with("ok"));
  // stop() returns only after the server thread has finished and every client is released, as the
  // checks right after it show.
  EXPECT_EQ(server.stop(), 0);
  EXPECT_TRUE(server.isFinished());
  EXPECT_FALSE(server.isRunning());
  EXPECT_EQ(server.context().activeClients.load(), 0);
  RawClient late("127.0.0.1", server.boundPort());
  EXPECT_FALSE(late.connected()) << "the listening socket is closed";
}

// Requests that block their thread for 2 s, one on each of several
// connections, while other clients keep asking on kept-alive and on new
// connections: every other request is answered long before the blocked ones.
TEST_F(ServerTest, BlockedRequestsStallNoOtherConnection) {
  // With a limit of 8 the server allows 16 connections: 4 blocked, 6 kept-alive and up to 6 fresh
  // ones at once make exactly 16, so none should be refused.
  constexpr auto kPause = std::chrono::milliseconds(2000);
  constexpr int kBlocked = 4;
  constexpr int kClients = 6;
  constexpr int kRounds = 40;
  BlockingHandler blocking(kPause);
  HttpServer server;
  server.addHandler("/block", &blocking);
  start(server, "127.0.0.1", 8);

  const auto began = std::chrono::steady_clock::now();
  std::vector<std::unique_ptr<RawClient>> blocked;
  for (int i = 0; i < kBlocked; ++i) {
    blocked.push_back(std::make_unique<RawClient>("127.0.0.1", server.boundPort()));
    blocked.back()->send("GET /block HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::atomic<int> wrong{0};
  std::atomic<long long> slowestMs{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      RawClient kept("127.0.0.1", server.boundPort());
      for (int round = 0; round < kRounds; ++round) {
        const auto asked = std::chrono::steady_clock::now();
        std::string answer;
        // Adding c to round staggers the threads, so in each round some use a fresh connection and
        // the others use their kept-alive one.
        if ((round + c) % 2 == 0) {
          RawClient fresh("127.0.0.1", server.boundPort());
          fresh.send(request("127.0.0.1", "Connection: close\r\n"));
          answer = fresh.readToEnd();
        } else {
          // Clears the previous answer so readUntil waits for this round's response and not an old
          // one.
          kept.forget();
          kept.send(request());
          answer = kept.readUntil("\r\n\r\nok");
        }
        const auto tookMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked).count();
        // Records the maximum: on failure compare_exchange_weak reloads seen, and the loop stops
        // once the stored value is at least tookMs.
        long long seen = slowestMs.load();
        while (tookMs > seen && !slowestMs.compare_exchange_weak(seen, tookMs)) {
        }
        if (!answer.ends_with("ok")) ++wrong;
      }
    });
  }
  for (std::thread& client : clients) client.join();
  // Measured from before the blocked requests were sent, so all 240 other requests must finish
  // inside the 2 s pause.
  const auto othersDone = std::chrono::steady_clock::now() - began;
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LT(othersDone, kPause) << "the other requests waited for the blocked ones";
  EXPECT_LT(slowestMs.load(), 1000);

  for (auto& client : blocked) {
    // The default 10 s timeout covers what remains of each 2 s pause.
    EXPECT_TRUE(client->readUntil("slept").ends_with("slept"));
    // The connection carries on once its blocked request is answered.
    client->forget();
    client->send(request());
    EXPECT_TRUE(client->readUntil("\r\n\r\nok").ends_with("\r\n\r\nok"));
  }
}

}  // namespace
}  // namespace qrl
