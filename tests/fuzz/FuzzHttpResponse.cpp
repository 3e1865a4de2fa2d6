// Feeds arbitrary bytes to the HTTP client's response reader as a server's
// answer, handed out in pieces whose sizes the first two bytes choose: the
// header block, then the body, read under a small body size limit.
// Sanitizers catch what goes wrong.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "httpclient/HttpResponse.h"
#include "logging/Logger.h"

namespace {

using namespace qrl;

// A connection in memory whose reads end at the next split point.
class PiecesStream : public SocketStream {
 public:
  PiecesStream(std::string bytes, std::uint16_t seed) : input_(std::move(bytes)), seed_(seed | 1u) { open(); }

 protected:
  void doopen() override { setStatus(Status::connected); }
  void doclose() override {}
  long rawRead(char* buffer, std::size_t count, int) override {
    // A small linear congruential sequence: pieces of 1 to 64 bytes.
    seed_ = static_cast<std::uint16_t>(seed_ * 25173u + 13849u);
    const std::size_t taken = std::min({count, std::size_t{1} + (seed_ >> 10), input_.size() - consumed_});
    input_.copy(buffer, taken, consumed_);
    consumed_ += taken;
    return static_cast<long>(taken);
  }
  long rawWrite(const char*, std::size_t count, int) override { return static_cast<long>(count); }
  bool inputEnded() override { return consumed_ == input_.size(); }
  bool waitForInput(int) override { return true; }

 private:
  std::string input_;
  std::uint16_t seed_;
  std::size_t consumed_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    logger* log = logger::getInstance();
    log->setConsoleLevel(kForce + 1);
    log->setFileLevel(kForce + 1);
    return true;
  }();
  (void)quiet;
  if (size < 2) return 0;
  const auto seed = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
  auto stream = std::make_shared<PiecesStream>(std::string(reinterpret_cast<const char*>(data) + 2, size - 2), seed);
  stream->setBufferSize(0);
  HttpResponse response(stream, "http://fuzz:80/", false, "http://fuzz:80", "user", 4096);
  response.processResponse(1000);
  if (response.headersComplete()) {
    const std::string body = response.getBody(1000);
    if (!body.empty() && !response.bodyFailure().empty()) __builtin_trap();
  }
  return 0;
}
