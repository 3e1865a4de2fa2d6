/*
 * Checks the buffered reading and writing of SocketStream through ScriptedStream, a subclass whose
 * raw reads hand out queued chunks and whose raw writes are recorded. Each test opens the stream
 * in SetUp, scripts `incoming`, `ended` or `failWrites`, and then checks the results, the recorded
 * writes and the timedOut, eof and status flags. The cases cover lines split across chunks, a
 * line-length limit, reads larger than the buffer, deadlines turned into per-read timeouts, and
 * writes held back until a flush, a close or a full buffer.
 */
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "transport/SocketStream.h"

namespace qrl {
namespace {

// A connection that hands out scripted chunks (one per raw read) and records
// the raw writes. Past the last chunk a raw read finds nothing: the input has
// ended when `ended` is set, else the time ran out.
class ScriptedStream : public SocketStream {
 public:
  std::deque<std::string> incoming;
  bool ended = false;
  bool failWrites = false;
  std::vector<std::string> writes;
  // Holds the timeout each raw read was given, so a test can see how setTimeout or a deadline
  // became milliseconds.
  std::vector<int> readTimeouts;

 protected:
  void doopen() override { setStatus(Status::connected); }
  void doclose() override {}
  long rawRead(char* buffer, std::size_t count, int timeoutMs) override {
    readTimeouts.push_back(timeoutMs);
    if (incoming.empty()) return 0;
    std::string& chunk = incoming.front();
    // A read shorter than the chunk leaves the rest queued. For example, count 4 on "abcdefgh"
    // copies "abcd" and leaves "efgh".
    const std::size_t taken = std::min(count, chunk.size());
    chunk.copy(buffer, taken);
    chunk.erase(0, taken);
    if (chunk.empty()) incoming.pop_front();
    return static_cast<long>(taken);
  }
  long rawWrite(const char* buffer, std::size_t count, int) override {
    // A result of -1 is the failure that AFailedWriteRaisesAndFailsTheStream expects to surface as
    // a StreamError.
    if (failWrites) return -1;
    writes.emplace_back(buffer, count);
    return static_cast<long>(count);
  }
  bool inputEnded() override { return ended; }
  // Reports ready only while chunks remain queued.
  bool waitForInput(int) override { return !incoming.empty(); }
};

class SocketStreamTest : public ::testing::Test {
 protected:
  void SetUp() override { stream.open(); }
  ScriptedStream stream;
};

// The first line spans two chunks and loses its CRLF. "abcdefgh" is over the limit of 5, so
// readLine fails with "abcde" and leaves "fgh\n" unread.
TEST_F(SocketStreamTest, ReadsLinesAcrossChunksAndStopsAtTheLimit) {
  stream.incoming = {"GET / HT", "TP/1.1\r\nHost: x\r\n", "\r\nabcdefgh\n", "tail"};
  std::string line;
  ASSERT_TRUE(stream.readLine(line, 100));
  EXPECT_EQ(line, "GET / HTTP/1.1");
  ASSERT_TRUE(stream.readLine(line, 100));
  EXPECT_EQ(line, "Host: x");
  ASSERT_TRUE(stream.readLine(line, 100));
  EXPECT_EQ(line, "");
  EXPECT_FALSE(stream.readLine(line, 5)) << "longer than the limit";
  EXPECT_EQ(line, "abcde");
  EXPECT_EQ(stream.get(), 'f');
  EXPECT_EQ(stream.peek(), 'g');
  ASSERT_TRUE(stream.readLine(line, 5));
  EXPECT_EQ(line, "gh");

  // "tail" has no line end and the queue then runs dry without `ended`, so the partial line comes
  // back as a timeout, not as end of input.
  EXPECT_FALSE(stream.readLine(line, 100)) << "the input times out before a line end";
  EXPECT_EQ(line, "tail");
  EXPECT_TRUE(stream.timedOut());
  EXPECT_FALSE(stream.eof());
}

// Only 8 of the 10 requested bytes exist, so readFully stops short and reports a timeout. Once
// `ended` is set, the same shortfall reports eof instead.
TEST_F(SocketStreamTest, ReadFullyTellsTheEndOfInputFromATimeOut) {
  stream.incoming = {"12345", "678"};
  char buffer[16];
  EXPECT_EQ(stream.readFully(buffer, 10), 8u);
  EXPECT_EQ(std::string(buffer, 8), "12345678");
  EXPECT_TRUE(stream.timedOut());
  EXPECT_FALSE(stream.eof());

  stream.incoming = {"9"};
  stream.ended = true;
  EXPECT_EQ(stream.readFully(buffer, 10), 1u);
  EXPECT_TRUE(stream.eof());
  EXPECT_FALSE(stream.timedOut());
  EXPECT_EQ(stream.get(), -1);
  EXPECT_EQ(stream.read(buffer, 4), 0u);
}

// The 6-byte read is larger than the 4-byte buffer and takes "abcdef" directly. The 1-byte read
// refills the buffer with one raw read, which gets "gh" and leaves 'h' available.
TEST_F(SocketStreamTest, LargeReadsBypassTheBufferSmallOnesFillIt) {
  stream.setBufferSize(4);
  stream.incoming = {"abcdefgh", "ij"};
  char buffer[16];
  EXPECT_EQ(stream.read(buffer, 6), 6u) << "straight into the caller's buffer";
  EXPECT_EQ(stream.read(buffer, 1), 1u);
  EXPECT_EQ(buffer[0], 'g');
  EXPECT_EQ(stream.available(), 1u) << "one raw read of the buffer's size";
  EXPECT_TRUE(stream.waitFor(0));
}

// Each call makes one raw read on empty input, giving 30000, then 0 for a past deadline, then
// about an hour, then -1 once both limits are cleared.
TEST_F(SocketStreamTest, ReadDeadlineReplacesTheTimeout) {
  stream.setTimeout(30000);
  std::string line;
  stream.readLine(line, 10);
  stream.setReadDeadline(std::chrono::steady_clock::now());
  stream.get();
  stream.setReadDeadline(std::chrono::steady_clock::now() + std::chrono::hours(1));
  stream.get();
  stream.setTimeout(-1);
  stream.setReadDeadline(std::nullopt);
  stream.get();
  ASSERT_EQ(stream.readTimeouts.size(), 4u);
  EXPECT_GT(stream.readTimeouts[0], 29000);
  EXPECT_EQ(stream.readTimeouts[1], 0);
  EXPECT_GT(stream.readTimeouts[2], 3599000);
  EXPECT_EQ(stream.readTimeouts[3], -1);
}

TEST_F(SocketStreamTest, HeaderAndBodyLeaveInOneWrite) {
  const std::string header(100, 'h');
  stream.write(header);
  stream.write(std::string(200, 'b'));
  EXPECT_TRUE(stream.writes.empty());
  stream.flush();
  ASSERT_EQ(stream.writes.size(), 1u);
  EXPECT_EQ(stream.writes[0], header + std::string(200, 'b'));

  // The header plus 50000 bytes overflow the buffer. It is filled to kDefaultBufferSize and sent,
  // then the rest goes out in one write, for 50400 bytes in all with the earlier 300.
  stream.write(header);
  stream.write(std::string(50000, 'b'));
  ASSERT_EQ(stream.writes.size(), 3u) << "the buffer topped up and sent, then the rest at once";
  EXPECT_EQ(stream.writes[1].size(), SocketStream::kDefaultBufferSize);
  EXPECT_EQ(stream.writes[1].substr(0, 100), header);
  EXPECT_EQ(stream.writes[2].size(), 50100 - SocketStream::kDefaultBufferSize);
  EXPECT_EQ(stream.bytesWritten(), 50400u);
}

TEST_F(SocketStreamTest, UnbufferedWritesGoStraightOutAndCloseFlushes) {
  stream.write("kept");
  stream.close();
  ASSERT_EQ(stream.writes.size(), 1u);
  EXPECT_EQ(stream.writes[0], "kept");
  EXPECT_EQ(stream.status(), SocketStream::Status::closed);

  stream.open();
  // With a buffer size of 0, each write goes out at once, adding two writes to the one made by
  // close.
  stream.setBufferSize(0);
  stream.write("a");
  stream.write("b");
  EXPECT_EQ(stream.writes.size(), 3u);
}

TEST_F(SocketStreamTest, AFailedWriteRaisesAndFailsTheStream) {
  stream.failWrites = true;
  // "small" is only buffered here, so the failure first shows at flush.
  stream.write("small");
  try {
    stream.flush();
    FAIL() << "no error raised";
  } catch (const StreamError& error) {
    EXPECT_STREQ(error.what(), "Error writing to socket");
    EXPECT_EQ(error.code(), StreamError::kSeverity);
  }
  EXPECT_EQ(stream.status(), SocketStream::Status::failed);
}

}  // namespace
}  // namespace qrl
