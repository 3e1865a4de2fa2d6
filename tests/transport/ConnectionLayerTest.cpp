/*
 * Tests the lower connection layer directly: cvSocket reads, writes and waits over a Unix socket
 * pair, failures when creating and connecting a cvTlsClient, Listener binding errors, and the FIPS
 * mode calls. SocketPair hands one end of the pair to a cvSocket and keeps the other as a raw
 * descriptor, so the test can write to or close the peer and watch how the cvSocket reacts.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "TransportTestSupport.h"
#include "transport/Listener.h"
#include "transport/TlsClient.h"

namespace qrl {
namespace {

using Clock = std::chrono::steady_clock;

// Uses the steady clock, so changes to the wall clock cannot distort the measured wait.
long elapsedMs(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A socket adopting one end of a connected pair; the other end is `peer`.
struct SocketPair {
  SocketPair() {
    int ends[2];
    // Both ends are non-blocking and close on exec; the cvSocket is created with an empty host and
    // port 0 and then adopts ends[0].
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, ends), 0);
    socket = cvSocket_Create("", 0);
    cvSocket_Adopt(socket.get(), ends[0]);
    peer = ends[1];
  }
  ~SocketPair() { closePeer(); }
  // Setting peer to -1 after closing it means the destructor never closes the same descriptor
  // twice.
  void closePeer() {
    if (peer >= 0) ::close(peer);
    peer = -1;
  }
  std::unique_ptr<cvSocket> socket;
  int peer = -1;
};

TEST(ConnectionLayer, ReadTimeOutsPollOnceWaitOrWaitWithoutLimit) {
  SocketPair pair;
  char buffer[16];
  const Clock::time_point start = Clock::now();
  // A time-out of 0 polls once and returns at once, 50 waits about 50 ms, and -1 waits with no
  // limit.
  EXPECT_EQ(cvSocket_Read(pair.socket.get(), buffer, sizeof buffer, 0), 0);
  EXPECT_FALSE(cvSocket_Wait(pair.socket.get(), 0));
  EXPECT_EQ(cvSocket_Read(pair.socket.get(), buffer, sizeof buffer, 50), 0);
  EXPECT_FALSE(pair.socket->peerClosed) << "a time-out is not the end of the input";
  EXPECT_GE(elapsedMs(start), 50);

  // The writer sleeps 100 ms, so the unlimited read has to block before the four bytes arrive.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(::write(pair.peer, "late", 4), 4);
  });
  EXPECT_EQ(cvSocket_Read(pair.socket.get(), buffer, sizeof buffer, -1), 4);
  writer.join();
  EXPECT_EQ(cvSocket_Read(pair.socket.get(), buffer, 0, -1), 0) << "nothing asked, nothing waited for";

  pair.closePeer();
  // After the peer closes, the socket reports readable, a read returns 0 and peerClosed is set,
  // which the earlier time-out did not do.
  EXPECT_TRUE(cvSocket_Wait(pair.socket.get(), 0)) << "the end of the input is readable";
  EXPECT_EQ(cvSocket_Read(pair.socket.get(), buffer, sizeof buffer, -1), 0);
  EXPECT_TRUE(pair.socket->peerClosed);
  EXPECT_EQ(cvSocket_Write(pair.socket.get(), "x", 1, 100), -1) << "EPIPE, not SIGPIPE";
}

TEST(ConnectionLayer, UnresolvableHostsAndRefusedConnectionsFail) {
  test::LogCapture::get().mark();
  std::unique_ptr<cvTlsClient> client;
  // A name that cannot be resolved fails at creation and leaves the client pointer null.
  EXPECT_EQ(cvTlsClient_Create("qrl-no-such-host.invalid", 443, true, client), kCvSocketCreateFailed);
  EXPECT_EQ(client, nullptr);
  EXPECT_NE(test::LogCapture::get().text().find("[WARN ] cvSocket_Create: getaddrinfo() failed: ["), std::string::npos);

  Listener listener;
  ASSERT_EQ(listener.bind("127.0.0.1", 0), 0);
  const std::uint16_t port = listener.port();
  // Closing the listener frees the port, so creation still succeeds and only ConnectSession fails,
  // with ECONNREFUSED in the log.
  listener.closeAll();
  ASSERT_EQ(cvTlsClient_Create("127.0.0.1", port, true, client), 0);
  EXPECT_EQ(cvTlsClient_ConnectSession(client.get()), kCvConnectFailed);
  EXPECT_FALSE(cvTlsClient_IsConnected(client.get()));
  EXPECT_NE(
      test::LogCapture::get().text().find("cvTlsClient_ConnectSession: Error initializing socket connection. Err = " +
                                          std::to_string(ECONNREFUSED)),
      std::string::npos);
}

TEST(ConnectionLayer, ListenerReportsTakenPortsAndBadHosts) {
  Listener first;
  int family = 0;
  // Port 0 lets the system choose a free port, which is read back through port().
  ASSERT_EQ(first.bind("127.0.0.1", 0, &family), 0);
  EXPECT_EQ(family, AF_INET);
  Listener second;
  EXPECT_EQ(second.bind("127.0.0.1", first.port()), EADDRINUSE);
  // A failed lookup returns a negative value, unlike the positive errno for a taken port, and
  // leaves the listener with no sockets.
  EXPECT_LT(second.bind("qrl-no-such-host.invalid", 0), 0);
  EXPECT_TRUE(second.empty());
  // With nobody connecting, a zero time-out returns -1 at once.
  EXPECT_EQ(first.waitForConnection(0), -1);
}

TEST(ConnectionLayer, FipsModeIsNotSupported) {
  EXPECT_EQ(cvTls_IsFipsModeSupported(), 1012);
  EXPECT_EQ(cvTls_EnableFipsMode(), 1012);
}

}  // namespace
}  // namespace qrl
