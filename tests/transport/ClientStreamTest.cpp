/*
 * Drives the client side of the transport against an OpenSSL test server: a verified TLS session
 * with an HTTP exchange, the certificate rules that accept or refuse a server, pinning through the
 * fingerprint whitelist, plain and TLS clients on the wrong kind of port, connection failures with
 * their error texts, and read time-outs. Each test marks the shared log capture first, so log
 * checks only see lines written since that mark. openError opens a stream and is expected to
 * return an empty text on success and the failure message otherwise.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "TransportTestSupport.h"
#include "transport/FingerprintManager.h"
#include "transport/Listener.h"
#include "transport/ServerStream.h"
#include "transport/TlsStream.h"

namespace qrl {
namespace {

using test::Certificates;
using test::contains;
using test::LogCapture;
using test::openError;
using test::OpensslServer;

// Sends a minimal HTTP/1.0 request and returns the first reply line, read up to 4096 bytes and
// without its line ending. The flush pushes the request out before the read waits for the answer.
std::string statusLineOfGet(TlsStream& stream) {
  stream.write("GET / HTTP/1.0\r\n\r\n");
  stream.flush();
  std::string line;
  stream.readLine(line, 4096);
  return line;
}

class ClientStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::get().mark(); }
  const Certificates& certs = Certificates::get();
};

TEST_F(ClientStreamTest, TalksHttpToOpensslServerOverAVerifiedChain) {
  OpensslServer server(certs.path("server.crt"), certs.path("server.key"));
  // A host name and an address literal must both verify against the same server certificate.
  for (const char* host : {"localhost", "127.0.0.1"}) {
    TlsClientStream stream(host, server.port());
    stream.setCaListFile(certs.path("ca.crt"));
    ASSERT_EQ(openError(stream), "") << host;
    EXPECT_TRUE(stream.isConnected());
    EXPECT_EQ(statusLineOfGet(stream), "HTTP/1.0 200 ok") << host;

    // Opening a stream that is already open is logged and leaves the session open instead of
    // failing.
    stream.open();
    EXPECT_TRUE(contains(LogCapture::get().text(), "TlsClientStream::doopen: ssl session already open"));
    EXPECT_TRUE(stream.isOpen());
  }
}

TEST_F(ClientStreamTest, CertificateRules) {
  struct Case {
    const char* name;
    const char* certificate;
    const char* host;
    bool caList;
    bool validate;
    bool selfSignedAllowed;
    const char* logged;  // nullptr: accepted
  } cases[] = {
      {"self-signed refused", "self", "localhost", true, true, false,
       "Certificate rejected. Code: 18, Reason = self-signed certificate"},
      {"self-signed allowed", "self", "localhost", true, true, true, nullptr},
      {"host name mismatch", "other", "localhost", true, true, false, "Certificate rejected. Code: 62"},
      {"address mismatch", "other", "127.0.0.1", true, true, false, "Certificate rejected. Code: 64"},
      {"unknown authority", "server", "localhost", false, true, false, "Certificate rejected. Code: 20"},
      {"validation off", "other", "127.0.0.1", false, false, false, nullptr},
  };
  // Each case starts a server with its own certificate and marks the log, so only this case's
  // rejection text is searched for.
  for (const Case& c : cases) {
    LogCapture::get().mark();
    OpensslServer server(certs.path(std::string(c.certificate) + ".crt"),
                         certs.path(std::string(c.certificate) + ".key"));
    TlsClientStream stream(c.host, server.port());
    if (c.caList) stream.setCaListFile(certs.path("ca.crt"));
    stream.setValidate(c.validate);
    stream.setSelfSignedAllowed(c.selfSignedAllowed);
    if (c.logged == nullptr) {
      ASSERT_EQ(openError(stream), "") << c.name;
      EXPECT_EQ(statusLineOfGet(stream), "HTTP/1.0 200 ok") << c.name;
    } else {
      EXPECT_EQ(openError(stream), "Invalid TLS Certificate") << c.name;
      EXPECT_TRUE(contains(LogCapture::get().text(), c.logged)) << c.name << "\n" << LogCapture::get().text();
      // A rejected certificate leaves the stream in the failed state.
      EXPECT_EQ(stream.status(), SocketStream::Status::failed);
    }
  }
}

TEST_F(ClientStreamTest, FingerprintWhitelistPinsTheServerCertificate) {
  FingerprintManager& whitelist = FingerprintManager::getInstance();
  // Disables the shared whitelist when the test ends, even if a failed ASSERT returns early.
  struct Disable {
    ~Disable() { FingerprintManager::getInstance().setEnabled(false); }
  } disable;
  // At first only the other certificate's fingerprint is listed, so the server is refused by
  // pinning even though its chain verifies against the CA.
  whitelist.addFingerprint(certs.fingerprint("other.crt"));
  whitelist.setEnabled(true);
  OpensslServer server(certs.path("server.crt"), certs.path("server.key"));

  TlsClientStream refused("localhost", server.port());
  refused.setCaListFile(certs.path("ca.crt"));
  EXPECT_EQ(openError(refused), "Invalid TLS Certificate");
  EXPECT_TRUE(contains(LogCapture::get().text(),
                       "TlsClientStream::VerifyCallback: Connection rejected due to server fingerprint mismatch"));

  whitelist.addFingerprint(certs.fingerprint("server.crt"));  // upper case with colons
  TlsClientStream accepted("localhost", server.port());
  accepted.setCaListFile(certs.path("ca.crt"));
  ASSERT_EQ(openError(accepted), "");
  EXPECT_EQ(statusLineOfGet(accepted), "HTTP/1.0 200 ok");
}

TEST_F(ClientStreamTest, APlainClientOnATlsPortGetsNoHttpAnswer) {
  OpensslServer server(certs.path("server.crt"), certs.path("server.key"));
  UnencryptedClientStream stream("127.0.0.1", server.port());
  // The time-out bounds the read, since the server sends no HTTP answer.
  stream.setTimeout(5000);
  ASSERT_EQ(openError(stream), "");
  const std::string line = statusLineOfGet(stream);
  EXPECT_FALSE(contains(line, "HTTP/")) << line;
  EXPECT_TRUE(stream.eof()) << "the server hangs up";
}

TEST_F(ClientStreamTest, ConnectionFailuresRaiseTheirTexts) {
  // The listener that stays open but never accepts gives a port where the connect succeeds and the
  // handshake gets no reply; the closed listener gives a port that refuses connections.
  Listener listener;
  ASSERT_EQ(listener.bind("127.0.0.1", 0), 0);
  const std::uint16_t silentPort = listener.port();
  Listener closed;
  ASSERT_EQ(closed.bind("127.0.0.1", 0), 0);
  const std::uint16_t closedPort = closed.port();
  closed.closeAll();

  // Names under .invalid never resolve, so the failure comes while the client is being created,
  // before any connect.
  TlsClientStream unresolvable("qrl-no-such-host.invalid", 443);
  EXPECT_EQ(openError(unresolvable), "Error Initializing Socket");
  EXPECT_TRUE(contains(LogCapture::get().text(), "TlsClientStream:: doopen: Error creating cvTlsClient"));

  TlsClientStream refused("127.0.0.1", closedPort);
  // A refused TLS connect and a refused plain connect report different texts, and both differ from
  // the text for a failed lookup.
  EXPECT_EQ(openError(refused), "Error initializing socket");
  UnencryptedClientStream plainRefused("127.0.0.1", closedPort);
  EXPECT_EQ(openError(plainRefused), "Error opening non-TLS socket");
  EXPECT_TRUE(
      contains(LogCapture::get().text(), "UnencryptedClientStream::doopen: Error opening socket.  Error: 1001"));

  // The listener never answers: the handshake waits for the stream's time-out.
  TlsClientStream stalled("127.0.0.1", silentPort);
  stalled.setTimeout(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openError(stalled), "Error initializing socket");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The wait must be at least the 300 ms time-out, with 10 ms of slack, and well under five
  // seconds.
  EXPECT_GE(waited, std::chrono::milliseconds(290));
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_TRUE(
      contains(LogCapture::get().text(), "CV_NEW_SSL_CLIENT: SSL handshake error. Error: handshake timed out."));
}

TEST_F(ClientStreamTest, ATlsClientOnAPlainPortFailsTheHandshake) {
  Listener listener;
  ASSERT_EQ(listener.bind("127.0.0.1", 0), 0);
  // The plain server reads the client's hello and answers with HTTP, which cannot complete a TLS
  // handshake; the jthread is joined when the test ends.
  std::jthread plainServer([&listener] {
    UnencryptedServerStream stream;
    stream.setServerSocket(listener.waitForConnection(10000));
    stream.open();
    char hello[4096];
    stream.read(hello, sizeof hello);
    stream.write("HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\n\r\n");
    stream.close();
  });
  TlsClientStream stream("127.0.0.1", listener.port());
  stream.setTimeout(5000);
  EXPECT_EQ(openError(stream), "Error initializing socket");
  EXPECT_TRUE(contains(LogCapture::get().text(), "CV_NEW_SSL_CLIENT: SSL handshake error. Error: error:"));
}

TEST_F(ClientStreamTest, IdleReadsTimeOutWithoutEndingTheStream) {
  OpensslServer server(certs.path("server.crt"), certs.path("server.key"));
  TlsClientStream stream("localhost", server.port());
  stream.setCaListFile(certs.path("ca.crt"));
  ASSERT_EQ(openError(stream), "");
  // The time-out is set after the open, so it applies to the reads that follow.
  stream.setTimeout(100);
  char buffer[16];
  // The server sends nothing unless asked, so the read returns zero bytes with the timed-out flag
  // set, not end of input, and the stream can still serve a request afterwards.
  EXPECT_EQ(stream.read(buffer, sizeof buffer), 0u);
  EXPECT_TRUE(stream.timedOut());
  EXPECT_FALSE(stream.eof());
  EXPECT_FALSE(stream.waitFor(0));
  EXPECT_EQ(statusLineOfGet(stream), "HTTP/1.0 200 ok") << "still usable";
}

}  // namespace
}  // namespace qrl
