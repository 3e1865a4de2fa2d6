/*
 * Tests the server side of the transport: TLS server streams that load a certificate chain and an
 * encrypted key, plain server streams, and how both behave with real, plain, garbled, stalled and
 * slow peers. The fixture binds a listener on a free loopback port. Each test first gets a client
 * connecting and then builds the server stream, which waits on the listener for that connection
 * and takes over the accepted socket. tlsStream fills in the TLS settings with a passphrase
 * source, and serveOnThread runs the server on a thread of its own when the client has to run at
 * the same time.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "TransportTestSupport.h"
#include "platform/Event.h"
#include "transport/Listener.h"
#include "transport/ServerStream.h"

namespace qrl {
namespace {

using test::Certificates;
using test::ChildProcess;
using test::contains;
using test::LogCapture;
using test::openError;

class ServerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::get().mark();
    // Port 0 picks a free port, so tests never collide on a fixed one.
    ASSERT_EQ(listener.bind("127.0.0.1", 0), 0);
  }
  // A TLS server stream with a certificate chain and a key (by default the
  // test chain and the encrypted key), handed the listening socket once a
  // connection waits there.
  std::unique_ptr<TlsServerStream> tlsStream(ConfigEngine* passphraseSource, const std::string& chain = "",
                                             const std::string& key = "") {
    auto stream = std::make_unique<TlsServerStream>();
    TlsSettings settings;
    settings.certChainFile = chain.empty() ? certs.path("chain.pem") : chain;
    settings.keyFile = key.empty() ? certs.path("server-enc.key") : key;
    settings.passphraseConfig = passphraseSource;
    stream->setTlsSettings(settings);
    stream->setTimeout(5000);
    // Blocks for up to ten seconds waiting for a connection, so the client must already be
    // connecting before this call.
    stream->setServerSocket(listener.waitForConnection(10000));
    return stream;
  }
  std::unique_ptr<TlsClientStream> tlsClient() {
    auto client = std::make_unique<TlsClientStream>("localhost", listener.port());
    client->setCaListFile(certs.path("ca.crt"));
    return client;
  }
  // Runs `serve` on a thread of its own with a TLS server stream that has
  // accepted a connection.
  std::jthread serveOnThread(std::function<void(TlsServerStream&)> serve) {
    // Catching StreamError turns a server-side throw into a test failure, instead of an exception
    // leaving the thread, which would call std::terminate.
    return std::jthread([this, serve = std::move(serve)] {
      try {
        auto stream = tlsStream(&passphrase);
        stream->open();
        serve(*stream);
      } catch (const StreamError& error) {
        ADD_FAILURE() << "server: " << error.what();
      }
    });
  }

  const Certificates& certs = Certificates::get();
  test::PassphraseConfig passphrase{Certificates::kPassphrase};
  Listener listener;
};

TEST_F(ServerStreamTest, AcceptsOpensslClientWithTheChainAndTheEncryptedKey) {
  // The openssl s_client child checks the chain against the test CA and the name localhost, and
  // with -quiet passes its standard input and output through as session data.
  ChildProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(listener.port()), "-CAfile",
                       certs.path("ca.crt"), "-verify_return_error", "-verify_hostname", "localhost", "-quiet"});
  // The line is queued before the server stream exists, so it is already waiting when the session
  // opens.
  client.write("hello server\n");
  auto stream = tlsStream(&passphrase);
  ASSERT_EQ(openError(*stream), "") << LogCapture::get().text();
  EXPECT_TRUE(stream->isConnected());
  EXPECT_EQ(stream->peerAddress(), "127.0.0.1");
  EXPECT_NE(stream->peerPort(), 0);
  std::string line;
  ASSERT_TRUE(stream->readLine(line, 100));
  EXPECT_EQ(line, "hello server");
  stream->write("hello client\n");
  stream->flush();
  // readUntil collects the client's output until the reply appears.
  EXPECT_TRUE(contains(client.readUntil("hello client\n"), "hello client\n"));
  stream->close();
  EXPECT_TRUE(contains(LogCapture::get().text(), "TlsStream::doclose: Disconeccting socket"));
}

TEST_F(ServerStreamTest, KeysAndCertificatesThatDoNotLoadFailTheSession) {
  test::PassphraseConfig wrong("not the passphrase");
  struct Case {
    const char* name;
    ConfigEngine* passphrase;
    const char* chain;
    const char* key;
    const char* logged;
  } cases[] = {
      {"wrong passphrase", &wrong, "chain.pem", "server-enc.key",
       "Error calling cvTlsClient_UsePrivateKeyFile() - return code -1"},
      {"no passphrase source", nullptr, "chain.pem", "server-enc.key",
       "Error calling cvTlsClient_UsePrivateKeyFile() - return code -1"},
      {"missing chain", &passphrase, "missing.pem", "server.key",
       "Error calling cvTlsClient_UseCertificateChainFile() - return code 1501"},
      {"key of another certificate", &passphrase, "chain.pem", "other.key",
       "CV_NEW_SERVER: Error validating server certificate/key pair."},
  };
  for (const Case& c : cases) {
    LogCapture::get().mark();
    // A plain client connects first, so the listener has a connection for the server stream to
    // take.
    UnencryptedClientStream client("127.0.0.1", listener.port());
    client.open();
    auto stream = tlsStream(c.passphrase, certs.path(c.chain), certs.path(c.key));
    // Every load failure gives the same session-allocation text; only the logged detail tells the
    // cases apart.
    EXPECT_EQ(openError(*stream), "SSL Session Allocation failedd") << c.name;
    const std::string log = LogCapture::get().text();
    EXPECT_TRUE(contains(log, c.logged)) << c.name << "\n" << log;
    EXPECT_TRUE(contains(log, "TlsServerStream::doopen: Error allocating SSL session for Server Stream")) << c.name;
    EXPECT_FALSE(contains(log, Certificates::kPassphrase)) << "the passphrase never reaches a log line";
  }
}

TEST_F(ServerStreamTest, ReplacedCertificateFilesAreLoadedAgain) {
  test::TempDir temp;
  // New files are written under temporary names and then renamed over chain.pem and server.key, so
  // each replacement appears in one step.
  const auto install = [&](const std::string& chain, const std::string& key) {
    test::writeFile(temp.file("new.pem"), test::readFile(certs.path(chain)));
    test::writeFile(temp.file("new.key"), test::readFile(certs.path(key)));
    std::filesystem::rename(temp.file("new.pem"), temp.file("chain.pem"));
    std::filesystem::rename(temp.file("new.key"), temp.file("server.key"));
  };
  install("chain.pem", "server-enc.key");
  // The first two rounds load the same valid pair. The third installs the key of another
  // certificate, and only a fresh read of the files can make that round fail differently.
  for (const char* expected : {"", "", "SSL Session Allocation failedd"}) {
    if (*expected != '\0') install("chain.pem", "other.key");
    UnencryptedClientStream client("127.0.0.1", listener.port());
    client.open();
    client.write("GET / HTTP/1.0\r\n\r\n");  // a loaded pair gets as far as failing the handshake
    client.flush();
    auto stream = tlsStream(&passphrase, temp.file("chain.pem"), temp.file("server.key"));
    // A valid pair gets as far as the handshake, which the plain client then fails; an empty
    // expected text stands for that handshake failure.
    EXPECT_EQ(openError(*stream), *expected == '\0' ? "SSL Handshake Failed" : expected);
  }
}

TEST_F(ServerStreamTest, APlainOrGarbledClientFailsTheHandshakeAndCanBeAnsweredRaw) {
  struct Case {
    std::string request;
    std::string alert;  // what OpenSSL answers before the raw refusal
  } cases[] = {{"GET / HTTP/1.1\r\nHost: x\r\n\r\n", ""},
               {std::string("\x16\x03\x01\x00\x08garbage!", 13), std::string("\x15\x03\x03\x00\x02\x02\x0a", 7)}};
  // The plain HTTP request gets no alert before the refusal, while the garbled record gets a
  // seven-byte alert first.
  for (const auto& [request, alert] : cases) {
    LogCapture::get().mark();
    UnencryptedClientStream client("127.0.0.1", listener.port());
    client.open();
    client.write(request);
    client.flush();
    auto stream = tlsStream(&passphrase);
    EXPECT_EQ(openError(*stream), "SSL Handshake Failed");
    EXPECT_FALSE(stream->isConnected());
    EXPECT_TRUE(contains(LogCapture::get().text(), "TlsServerStream::doopen: ssl_read returned an error: -1"));
    const std::string refusal = "HTTP/1.1 403 SSL Required\r\ncontent-length: 0\r\n\r\n";
    // writeRaw bypasses TLS, so the refusal reaches a client that never completed a handshake; it
    // returns the number of bytes written.
    EXPECT_EQ(stream->writeRaw(refusal), static_cast<long>(refusal.size()));
    stream->close();
    std::string answer(100, '\0');
    // readFully reads until the buffer is full or the input ends, and the string is cut to what
    // arrived.
    answer.resize(client.readFully(answer.data(), answer.size()));
    EXPECT_EQ(answer, alert + refusal);
  }
}

TEST_F(ServerStreamTest, AClientThatStallsMidHandshakeTimesOut) {
  UnencryptedClientStream client("127.0.0.1", listener.port());
  client.open();
  client.write(std::string("\x16\x03\x01\x02\x00", 5));  // a record header, then nothing
  client.flush();
  auto stream = tlsStream(&passphrase);
  // This replaces the 5000 ms that tlsStream set, so the wait for the rest of the record ends
  // after 300 ms.
  stream->setTimeout(300);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(openError(*stream), "SSL Handshake Failed");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_TRUE(contains(LogCapture::get().text(), "CV_SSL_ACCEPT: SSL handshake error. Error: handshake timed out."));
}

TEST_F(ServerStreamTest, OpenWithoutAServerSocketOrAWaitingConnectionFails) {
  UnencryptedServerStream noSocket;
  // Opening without setServerSocket fails at once.
  EXPECT_EQ(openError(noSocket), "Socket spun off from server but no server socket found");
  UnencryptedServerStream nobodyCalling;
  // The listening socket is handed over with nobody connecting, so nothing is accepted within 50
  // ms and the stream ends in the failed state.
  nobodyCalling.setServerSocket(listener.sockets().front());
  nobodyCalling.setTimeout(50);
  EXPECT_EQ(openError(nobodyCalling), "Couldn't create socket");
  EXPECT_EQ(nobodyCalling.status(), SocketStream::Status::failed);
}

TEST_F(ServerStreamTest, PlainStreamsAcceptAndTalk) {
  UnencryptedClientStream client("localhost", listener.port());
  client.open();
  UnencryptedServerStream server;
  server.setServerSocket(listener.waitForConnection(10000));
  ASSERT_EQ(openError(server), "");
  EXPECT_TRUE(server.isConnected());
  client.write("ping\n");
  client.flush();
  std::string line;
  // The line is read with a limit of 10 and comes back without its line ending.
  ASSERT_TRUE(server.readLine(line, 10));
  EXPECT_EQ(line, "ping");
  EXPECT_TRUE(contains(LogCapture::get().text(), "TlsStream:: doopen: Non-SSL server socket opened"));
}

TEST_F(ServerStreamTest, APeerClosingMidReadEndsTheInput) {
  std::jthread server = serveOnThread([](TlsServerStream& stream) {
    stream.write(std::string(100, 'x'));  // of a promised 1000
    stream.close();
  });
  auto client = tlsClient();
  ASSERT_EQ(openError(*client), "");
  std::string body(1000, '\0');
  // readFully stops at the 100 bytes that came before the close and flags end of input, not a
  // time-out.
  EXPECT_EQ(client->readFully(body.data(), body.size()), 100u);
  EXPECT_TRUE(client->eof());
  EXPECT_FALSE(client->timedOut());
  server.join();
}

TEST_F(ServerStreamTest, EverythingWrittenBeforeCloseArrives) {
  // The client never reads the session tickets the server sends; closing
  // with them unread must not reset the connection under the data.
  constexpr std::size_t kBytes = 8 << 20;
  std::size_t received = 0;
  // The server reads 64 KiB chunks until read returns 0 at end of input. received is only checked
  // after join, so no lock is needed.
  std::jthread server = serveOnThread([&received](TlsServerStream& stream) {
    std::string chunk(1 << 16, '\0');
    while (const std::size_t count = stream.read(chunk.data(), chunk.size())) received += count;
  });
  auto client = tlsClient();
  ASSERT_EQ(openError(*client), "");
  // 8 MiB is written and the stream is closed right away; every byte must still arrive.
  client->write(std::string(kBytes, 'x'));
  client->close();
  server.join();
  EXPECT_EQ(received, kBytes);
}

TEST_F(ServerStreamTest, AWriteToAPeerThatStopsReadingGivesUpAfterTheTimeOut) {
  Event finished;
  // The server keeps the session open without reading until finished is set or 30 seconds pass.
  std::jthread server = serveOnThread([&finished](TlsServerStream&) { finished.wait(std::chrono::seconds(30)); });
  auto client = tlsClient();
  ASSERT_EQ(openError(*client), "");
  // 400 ms bounds how long a blocked write keeps retrying.
  client->setTimeout(400);
  const auto start = std::chrono::steady_clock::now();
  try {
    // 64 MiB cannot fit in the socket buffers of a peer that does not read, so the write blocks
    // and is expected to throw.
    client->write(std::string(64 << 20, 'x'));
    ADD_FAILURE() << "64 MiB fitted into the socket buffers";
  } catch (const StreamError& error) {
    EXPECT_STREQ(error.what(), "Error writing to socket");
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The log shows the write retrying before it gives up.
  EXPECT_TRUE(contains(LogCapture::get().text(), "CV_SSL_WRITE: Write BLOCK. Retry 3 in 5 msec"));
  EXPECT_EQ(client->status(), SocketStream::Status::failed);
  // Setting the event lets the server thread finish, so join returns.
  finished.set();
  server.join();
}

}  // namespace
}  // namespace qrl
