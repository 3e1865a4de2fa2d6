// A connection held in memory: reads hand out `input` (in pieces of at most
// `chunk` bytes), after which the input has ended; writes collect in
// `output`. Lets the request layer run without sockets.
#pragma once

#include <algorithm>
#include <string>

#include "transport/SocketStream.h"

namespace qrl::test {

class MemoryStream : public SocketStream {
 public:
  explicit MemoryStream(std::string bytes = {}, std::size_t chunk = SIZE_MAX) : input(std::move(bytes)), chunk_(chunk) {
    open();
  }

  std::string input;
  std::string output;
  bool failWrites = false;

 protected:
  void doopen() override { setStatus(Status::connected); }
  void doclose() override {}
  long rawRead(char* buffer, std::size_t count, int) override {
    const std::size_t taken = std::min({count, chunk_, input.size() - consumed_});
    input.copy(buffer, taken, consumed_);
    consumed_ += taken;
    return static_cast<long>(taken);
  }
  long rawWrite(const char* buffer, std::size_t count, int) override {
    if (failWrites) return -1;
    output.append(buffer, count);
    return static_cast<long>(count);
  }
  bool inputEnded() override { return consumed_ == input.size(); }
  bool waitForInput(int) override { return true; }

 private:
  std::size_t chunk_;
  std::size_t consumed_ = 0;
};

}  // namespace qrl::test
