/*
 * Buffers reads and writes for SocketStream on top of the subclass hooks. Input sits in in_
 * between inPos_ and inEnd_; fill() and readAvailable() refill it through readRaw(), and reads of
 * at least a buffer's size go straight into the caller's memory. Output gathers in out_ up to
 * outLength_ and leaves through flush() and send(). A failing raw read or write sets the status to
 * failed and raises StreamError. readTimeout() picks each read's limit from the read deadline or
 * timeout_.
 */
#include "transport/SocketStream.h"

#include <algorithm>
#include <cstring>

#include "transport/Deadline.h"

namespace qrl {

void SocketStream::open() {
  // The counters and flags are reset only when the stream is not already connected, so calling
  // open() on a live stream keeps them.
  if (status_ != Status::connected) {
    eof_ = false;
    timedOut_ = false;
    bytesWritten_ = 0;
  }
  openStep([this] { doopen(); });
}

void SocketStream::close() {
  if (status_ == Status::closed) return;
  if (status_ == Status::connected) {
    try {
      flush();
    } catch (const StreamError&) {
      // The connection is going away; what could not be sent is lost.
    }
  }
  // The buffer positions are cleared after doclose(), so unread input and unsent output are
  // dropped while both vectors keep their storage.
  doclose();
  status_ = Status::closed;
  inPos_ = inEnd_ = 0;
  outLength_ = 0;
}

void SocketStream::setBufferSize(std::size_t bytes) {
  // Output is sent first because out_ was sized for the old bufferSize_; once cleared, write()
  // reallocates it at the new size. Input is cleared only when none is unread; otherwise fill() or
  // readAvailable() resizes it later.
  flush();
  bufferSize_ = bytes;
  out_.clear();
  if (inPos_ == inEnd_) in_.clear();
}

int SocketStream::readTimeout() const {
  if (!readDeadline_) return timeout_;
  // This is the time left until the deadline, clamped to 0..INT32_MAX. A deadline 1500 ms ahead
  // gives 1500, and one already passed gives 0, which means do not wait.
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*readDeadline_ - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(std::min<long long>(left.count(), INT32_MAX)) : 0;
}

std::size_t SocketStream::readRaw(char* buffer, std::size_t count, int timeoutMs) {
  // Reset on each raw read, so timedOut() describes only the last read.
  timedOut_ = false;
  if (eof_) return 0;
  const long received = rawRead(buffer, count, timeoutMs);
  if (received > 0) return static_cast<std::size_t>(received);
  if (received < 0) {
    status_ = Status::failed;
    throw StreamError("Error reading from socket");
  }
  // A zero result is ambiguous, so inputEnded() decides between the end of the input and a
  // time-out.
  if (inputEnded()) {
    eof_ = true;
  } else {
    timedOut_ = true;
  }
  return 0;
}

bool SocketStream::fill(int timeoutMs) {
  // inputCapacity() is at least 1, so an unbuffered stream still reads through a one-byte buffer.
  if (in_.size() != inputCapacity()) in_.assign(inputCapacity(), 0);
  inPos_ = 0;
  inEnd_ = readRaw(in_.data(), in_.size(), timeoutMs);
  return inEnd_ > 0;
}

std::size_t SocketStream::readAvailable() {
  // The buffer is smaller than the capacity, for example after setBufferSize() grew it, so the
  // unread bytes move to the start of a new, larger vector.
  if (in_.size() < inputCapacity()) {
    std::vector<char> grown(inputCapacity(), 0);
    std::copy(in_.data() + inPos_, in_.data() + inEnd_, grown.data());
    in_.swap(grown);
    inEnd_ -= inPos_;
    inPos_ = 0;
  } else if (inPos_ > 0) {
    std::memmove(in_.data(), in_.data() + inPos_, inEnd_ - inPos_);
    inEnd_ -= inPos_;
    inPos_ = 0;
  }
  if (inEnd_ == in_.size()) return 0;
  // A time-out of 0 takes only what has already arrived.
  const std::size_t received = readRaw(in_.data() + inEnd_, in_.size() - inEnd_, 0);
  inEnd_ += received;
  return received;
}

std::size_t SocketStream::read(void* buffer, std::size_t count) {
  if (count == 0) return 0;
  if (inPos_ == inEnd_) {
    // Large requests skip the copy. With a capacity of 16535 and a count of 20000, the bytes go
    // straight into the caller's buffer.
    if (count >= inputCapacity()) return readRaw(static_cast<char*>(buffer), count, readTimeout());
    if (!fill(readTimeout())) return 0;
  }
  const std::size_t taken = std::min(count, inEnd_ - inPos_);
  std::memcpy(buffer, in_.data() + inPos_, taken);
  inPos_ += taken;
  return taken;
}

std::size_t SocketStream::readFully(void* buffer, std::size_t count) {
  char* target = static_cast<char*>(buffer);
  // One deadline spans the whole loop, so the time-out bounds the call rather than each raw read.
  const Deadline deadline(readTimeout());
  std::size_t done = 0;
  while (done < count) {
    if (inPos_ == inEnd_) {
      const std::size_t wanted = count - done;
      if (wanted >= inputCapacity()) {
        const std::size_t received = readRaw(target + done, wanted, deadline.remainingMs());
        // Zero means end of input or a time-out, and the partial count is returned.
        if (received == 0) break;
        done += received;
        continue;
      }
      if (!fill(deadline.remainingMs())) break;
    }
    const std::size_t taken = std::min(count - done, inEnd_ - inPos_);
    std::memcpy(target + done, in_.data() + inPos_, taken);
    inPos_ += taken;
    done += taken;
  }
  return done;
}

int SocketStream::getSlow() {
  if (!fill(readTimeout())) return -1;
  return static_cast<unsigned char>(in_[inPos_++]);
}

int SocketStream::peek() {
  if (inPos_ == inEnd_ && !fill(readTimeout())) return -1;
  return static_cast<unsigned char>(in_[inPos_]);
}

bool SocketStream::readLine(std::string& line, std::size_t maxLength) {
  line.clear();
  const Deadline deadline(readTimeout());
  for (;;) {
    if (inPos_ == inEnd_ && !fill(deadline.remainingMs())) return false;
    const char* begin = in_.data() + inPos_;
    const std::size_t buffered = inEnd_ - inPos_;
    const auto* newline = static_cast<const char*>(std::memchr(begin, '\n', buffered));
    const std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - begin) : buffered;
    // The line would exceed the limit. With maxLength 10, 8 bytes already in line and 5 new bytes,
    // fits is 2: those 2 are appended and consumed, and the rest stays buffered.
    if (line.size() + length > maxLength) {
      const std::size_t fits = maxLength - line.size();
      line.append(begin, fits);
      inPos_ += fits;
      return false;
    }
    line.append(begin, length);
    inPos_ += length;
    if (newline != nullptr) {
      ++inPos_;
      // A '\r' is stripped even if it arrived in an earlier chunk, because it is checked on the
      // assembled line.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return true;
    }
  }
}

void SocketStream::write(const void* bytes, std::size_t count) {
  const char* data = static_cast<const char*>(bytes);
  bytesWritten_ += count;
  // The buffer is resized only while empty so that pending bytes are kept. With bufferSize_ 0 it
  // stays empty, and every write goes to send() directly.
  if (outLength_ == 0 && out_.size() != bufferSize_) out_.assign(bufferSize_, 0);
  if (outLength_ + count <= out_.size()) {
    std::memcpy(out_.data() + outLength_, data, count);
    outLength_ += count;
    return;
  }
  if (outLength_ > 0) {
    // Example: with a buffer of 100, 70 bytes held and 50 written, 30 top the buffer up and 100
    // are sent, and the remaining 20 are buffered.
    const std::size_t topUp = out_.size() - outLength_;
    std::memcpy(out_.data() + outLength_, data, topUp);
    outLength_ += topUp;
    data += topUp;
    count -= topUp;
    flush();
  }
  if (count >= out_.size()) {
    send(data, count);
  } else {
    std::memcpy(out_.data(), data, count);
    outLength_ = count;
  }
}

void SocketStream::flush() {
  if (outLength_ == 0) return;
  const std::size_t length = outLength_;
  // outLength_ is cleared before sending, so if send() throws, a later flush(), such as the one in
  // close(), does not resend the same bytes.
  outLength_ = 0;
  send(out_.data(), length);
}

void SocketStream::send(const char* bytes, std::size_t count) {
  // A short write counts as a failure.
  if (rawWrite(bytes, count, timeout_) != static_cast<long>(count)) {
    status_ = Status::failed;
    throw StreamError("Error writing to socket");
  }
}

}  // namespace qrl
