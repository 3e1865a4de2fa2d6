// SocketStream: a buffered, full-duplex byte stream over one connection.
//
// Subclasses supply the connection through hooks: doopen() connects or
// accepts and sets the status, doclose() disconnects, rawRead() and
// rawWrite() move bytes, inputEnded() tells the end of the input from a
// time-out. The stream adds an input and an output buffer of bufferSize()
// bytes each (0: unbuffered) and reports failures as StreamError.
//
// Reading: every read waits at most timeout() milliseconds (negative: without
// limit), or, while a read deadline is set, until that deadline. A time-out or
// the end of the input is no error: the read gives what it has (read() 0,
// get() -1) and timedOut() / eof() say which. A failing connection raises.
//
// Writing: output stays in the buffer until it is full, flush() or close().
// A write that does not fit tops the buffer up and sends it, then sends the
// rest directly when it is at least a buffer long, so a response's header and
// the start of its body leave in one raw write.
//
// A stream is used by one thread at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

class StreamError : public std::runtime_error {
 public:
  static constexpr int kSeverity = 5;
  static constexpr int kAddressFamily = 102;

  explicit StreamError(const std::string& text, int code = kSeverity) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

class SocketStream {
 public:
  enum class Status { closed, connecting, connected, failed };
  static constexpr std::size_t kDefaultBufferSize = 16535;
  static constexpr int kDefaultTimeout = 30000;

  SocketStream(const SocketStream&) = delete;
  SocketStream& operator=(const SocketStream&) = delete;
  virtual ~SocketStream() = default;

  // Raises StreamError when the connection cannot be made (status failed).
  void open();
  // Sends what is buffered (a failure there is ignored) and disconnects.
  void close();
  Status status() const { return status_; }
  bool isOpen() const { return status_ == Status::connected; }

  int timeout() const { return timeout_; }
  void setTimeout(int milliseconds) { timeout_ = milliseconds; }
  // Reads wait until `deadline` instead of timeout() (nothing: timeout() again).
  void setReadDeadline(std::optional<std::chrono::steady_clock::time_point> deadline) { readDeadline_ = deadline; }
  std::size_t bufferSize() const { return bufferSize_; }
  // Sends buffered output first; buffered input is kept.
  void setBufferSize(std::size_t bytes);

  // Up to `count` bytes: buffered ones, else one raw read.
  std::size_t read(void* buffer, std::size_t count);
  // Reads until `count` bytes, the end of the input or the time-out; the
  // time-out bounds the whole call.
  std::size_t readFully(void* buffer, std::size_t count);
  // The next byte (0-255), or -1.
  int get() { return inPos_ < inEnd_ ? static_cast<unsigned char>(in_[inPos_++]) : getSlow(); }
  // The next byte without consuming it, or -1.
  int peek();
  // Reads through the next "\n" into `line` without the "\n" and a "\r"
  // before it; the time-out bounds the whole call. False when the input
  // ended or timed out first, or the line exceeds `maxLength` bytes (`line`
  // then holds the first `maxLength`, the rest stays unread).
  bool readLine(std::string& line, std::size_t maxLength);
  // The peer has closed and every received byte has been read.
  bool eof() const { return eof_ && inPos_ == inEnd_; }
  // The last read ended because the time ran out.
  bool timedOut() const { return timedOut_; }
  std::size_t available() const { return inEnd_ - inPos_; }
  // The buffered input, not consumed.
  std::string_view buffered() const { return {in_.data() + inPos_, inEnd_ - inPos_}; }
  // Whether the buffered input fills the input buffer.
  bool bufferFull() const { return available() >= inputCapacity(); }
  // Reads what has arrived, without waiting, into the free room of the input
  // buffer (unread bytes move to its start first). Bytes read; 0 when nothing
  // was there, the input ended (eof()) or the buffer is full. For a caller
  // woken by readiness: unless the buffer is full afterwards, the connection
  // had nothing more for now.
  std::size_t readAvailable();
  // True when data can be read within `milliseconds` (at once when some is
  // buffered).
  bool waitFor(int milliseconds) { return inPos_ < inEnd_ || waitForInput(milliseconds); }

  void write(std::string_view bytes) { write(bytes.data(), bytes.size()); }
  void write(const void* bytes, std::size_t count);
  void flush();
  // Bytes accepted by write() since the stream was opened.
  std::uint64_t bytesWritten() const { return bytesWritten_; }

 protected:
  SocketStream() = default;

  virtual void doopen() = 0;
  virtual void doclose() = 0;
  // Bytes read, waiting at most `timeoutMs`; 0 when nothing arrived in time or
  // the input ended; negative on failure.
  virtual long rawRead(char* buffer, std::size_t count, int timeoutMs) = 0;
  // `count` when every byte was sent; anything else is a failure.
  virtual long rawWrite(const char* buffer, std::size_t count, int timeoutMs) = 0;
  // After rawRead gave 0: whether the input has ended.
  virtual bool inputEnded() = 0;
  // True when the connection has data within `milliseconds`.
  virtual bool waitForInput(int milliseconds) = 0;

  void setStatus(Status status) { status_ = status; }
  // Runs one step of opening the connection; a StreamError it raises leaves
  // the stream failed.
  template <typename Step>
  void openStep(Step&& step) {
    try {
      step();
    } catch (const StreamError&) {
      status_ = Status::failed;
      throw;
    }
  }

 private:
  int readTimeout() const;
  std::size_t inputCapacity() const { return bufferSize_ > 0 ? bufferSize_ : 1; }
  // One raw read of at most `count` bytes into `buffer`; 0 at end or time-out.
  std::size_t readRaw(char* buffer, std::size_t count, int timeoutMs);
  bool fill(int timeoutMs);
  int getSlow();
  void send(const char* bytes, std::size_t count);

  Status status_ = Status::closed;
  int timeout_ = kDefaultTimeout;
  std::optional<std::chrono::steady_clock::time_point> readDeadline_;
  std::size_t bufferSize_ = kDefaultBufferSize;
  std::vector<char> in_;
  std::size_t inPos_ = 0;
  std::size_t inEnd_ = 0;
  std::vector<char> out_;
  std::size_t outLength_ = 0;
  std::uint64_t bytesWritten_ = 0;
  bool eof_ = false;
  bool timedOut_ = false;
};

}  // namespace qrl
