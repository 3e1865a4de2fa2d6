// Bulk throughput of one TLS connection over loopback: 256 MiB sent by a
// TlsClientStream (in writes of 64 KiB, and of 8 KiB through its buffer) and,
// in the same run, by `openssl s_client`, each into a TlsServerStream of this
// program that counts what arrives. The time is taken
// on the receiving side, from the first byte to the end of the input, so both
// senders are measured the same way (the handshake is not part of it).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "transport/Listener.h"
#include "transport/ServerStream.h"
#include "transport/TlsStream.h"

// posix_spawnp below passes this environment on to openssl.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// 256 MiB is 268,435,456 bytes. It divides evenly into 4,096 writes of 64 KiB or 32,768 writes of
// 8 KiB, so both sender loops send exactly kTotalBytes.
constexpr std::size_t kTotalBytes = 256u << 20;
constexpr std::size_t kChunk = 64u << 10;
constexpr std::size_t kSmallWrite = 8u << 10;
constexpr int kRounds = 3;

struct Received {
  std::size_t bytes = 0;
  double seconds = 0;
  // MB here is decimal: 268,435,456 bytes received in 0.5 s gives 268.4 / 0.5 ≈ 537 MB/s.
  double megabytesPerSecond() const { return bytes / 1e6 / seconds; }
};

// Each call accepts one connection on the shared listener, serves it with the certificate and key
// made in main, and reads until read returns 0.
Received receiveOne(qrl::Listener& listener, const std::string& directory) {
  qrl::TlsServerStream stream;
  qrl::TlsSettings settings;
  settings.certFile = directory + "/cert.pem";
  settings.keyFile = directory + "/key.pem";
  stream.setTlsSettings(settings);
  stream.setServerSocket(listener.waitForConnection(30000));
  stream.open();
  std::vector<char> buffer(kChunk);
  Received received;
  Clock::time_point first;
  while (true) {
    const std::size_t count = stream.read(buffer.data(), buffer.size());
    if (count == 0) break;
    // The clock starts at the first non-empty read, so connecting and the handshake fall outside
    // the time. If nothing arrives, `bytes` stays 0 and measure exits before `seconds` is used.
    if (received.bytes == 0) first = Clock::now();
    received.bytes += count;
  }
  received.seconds = std::chrono::duration<double>(Clock::now() - first).count();
  return received;
}

void sendWithStream(std::uint16_t port, std::size_t writeSize) {
  qrl::TlsClientStream stream("127.0.0.1", port);
  // The certificate is the self-signed one generated in main, so validation is turned off.
  stream.setValidate(false);
  stream.open();
  std::vector<char> chunk(writeSize, 'q');
  for (std::size_t sent = 0; sent < kTotalBytes; sent += chunk.size()) stream.write(chunk.data(), chunk.size());
  stream.close();
}

// openssl reads the payload file as its standard input, and its output and errors go to /dev/null.
// -quiet turns on ignoring end of input, and -no_ign_eof turns that back off, so s_client ends
// when the file is exhausted.
void sendWithOpenssl(std::uint16_t port, const std::string& payload) {
  const std::string target = "127.0.0.1:" + std::to_string(port);
  const char* argv[] = {"openssl", "s_client",    "-connect",    target.c_str(),
                        "-quiet",  "-no_ign_eof", "-nocommands", nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, payload.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "openssl", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot run openssl\n");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // The child's exit status is not examined. A short send shows up as a byte-count mismatch in
  // measure instead.
  waitpid(pid, nullptr, 0);
}

template <typename Send>
Received measure(qrl::Listener& listener, const std::string& directory, Send send) {
  // The receiver runs on its own thread and captures `listener` and `directory` by reference.
  // These stay valid because get() is called before measure returns.
  auto receiver = std::async(std::launch::async, [&] { return receiveOne(listener, directory); });
  send();
  Received received = receiver.get();
  // Any incomplete transfer ends the whole process with status 1, so no partial rate is ever
  // reported.
  if (received.bytes != kTotalBytes) {
    std::fprintf(stderr, "received %zu of %zu bytes\n", received.bytes, kTotalBytes);
    std::exit(1);
  }
  return received;
}

// With kRounds = 3 values, the median is the one at sorted index 1.
double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main() {
  // mkdtemp replaces the XXXXXX in `pattern` in place with a fresh directory name.
  char pattern[] = "/tmp/qrl-bench-tls-XXXXXX";
  const std::string directory = mkdtemp(pattern);
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + directory + "/key.pem -out " +
                              directory + "/cert.pem -days 1 -subj /CN=127.0.0.1 >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return 1;
  const std::string payload = directory + "/payload";
  {
    // A single 1 MiB block of bytes from mt19937 seeded with 42 is written 256 times. This makes
    // the payload exactly kTotalBytes long and identical in every run.
    std::vector<char> block(1u << 20);
    std::mt19937 random(42);
    for (char& c : block) c = static_cast<char>(random());
    std::ofstream file(payload, std::ios::binary);
    for (std::size_t written = 0; written < kTotalBytes; written += block.size())
      file.write(block.data(), block.size());
  }

  qrl::Listener listener;
  // Binding to port 0 lets the system pick a free port, which port() then reports. The listener
  // stays open for all rounds.
  if (listener.bind("127.0.0.1", 0) != 0) return 1;
  const std::uint16_t port = listener.port();

  std::vector<double> large, small, openssl;
  std::printf(
      "| run | TlsClientStream, 64 KiB writes (MB/s) | TlsClientStream, 8 KiB writes (MB/s) | openssl s_client (MB/s) "
      "| ratios |\n|---|---|---|---|---|\n");
  // The ratios are percentages of the openssl rate: 900 MB/s against 1,000 MB/s prints 90 %.
  const auto row = [](const std::string& run, double a, double b, double reference) {
    std::printf("| %s | %.0f | %.0f | %.0f | %.0f %%, %.0f %% |\n", run.c_str(), a, b, reference, 100 * a / reference,
                100 * b / reference);
  };
  // Each round runs the 64 KiB sender, the 8 KiB sender and openssl in turn, each against its own
  // connection.
  for (int round = 1; round <= kRounds; ++round) {
    large.push_back(measure(listener, directory, [&] { sendWithStream(port, kChunk); }).megabytesPerSecond());
    small.push_back(measure(listener, directory, [&] { sendWithStream(port, kSmallWrite); }).megabytesPerSecond());
    openssl.push_back(measure(listener, directory, [&] { sendWithOpenssl(port, payload); }).megabytesPerSecond());
    row(std::to_string(round), large.back(), small.back(), openssl.back());
  }
  row("median", median(large), median(small), median(openssl));
  std::filesystem::remove_all(directory);
  return 0;
}
