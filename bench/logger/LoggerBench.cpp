// Logger throughput: 4 threads each log 250,000 formatted INFO lines of about
// 100 bytes to the log file (console off), against a plain buffered fwrite of
// the same number of lines from one thread as the ceiling. Checks that every
// record reached the file.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "logging/Logger.h"

namespace {

// Every worker logs kLinesPerThread lines, so kTotalLines is 4 × 250,000 = 1,000,000. The ceiling
// writes the same number of lines, and the exit status compares the file's line count against it.
constexpr int kThreads = 4;
constexpr int kLinesPerThread = 250000;
constexpr int kTotalLines = kThreads * kLinesPerThread;

double seconds(std::chrono::steady_clock::duration elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

// A file that cannot be opened yields 0 lines. The count check in main then fails rather than
// passing silently.
std::size_t countLines(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::size_t lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

// The timed span covers fopen and fclose, so the final buffer flush is counted. Using `i %
// kThreads` gives the same worker numbers the logger lines carry. The result is lines per second.
double fwriteCeiling(const std::filesystem::path& directory) {
  const auto start = std::chrono::steady_clock::now();
  std::FILE* file = std::fopen((directory / "ceiling.log").c_str(), "w");
  // setvbuf has to come before any other operation on the stream, which is why it directly follows
  // fopen. The 64 KiB buffer makes fwrite fully buffered.
  std::setvbuf(file, nullptr, _IOFBF, 64 * 1024);
  char line[160];
  for (int i = 0; i < kTotalLines; ++i) {
    const int length = std::snprintf(line, sizeof line,
                                     "[INFO ] 2026-12-13 10:11:12,345 bench::worker: worker %d wrote record %d "
                                     "with a payload of some words\n",
                                     i % kThreads, i);
    std::fwrite(line, 1, static_cast<std::size_t>(length), file);
  }
  std::fclose(file);
  return kTotalLines / seconds(std::chrono::steady_clock::now() - start);
}

}  // namespace

int main() {
  const std::filesystem::path directory = std::filesystem::temp_directory_path() / "qrl-bench-logger";
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);

  qrl::logger log;
  log.setProcessName("Bench");
  log.setConsoleLevel(qrl::kWarn);
  log.setMaxFileStorage(UINT32_MAX);  // one file: every line can be counted
  log.setLogPublishDirectory(directory.string());
  log.start();

  // The clock starts before the threads are created, so creating and joining them is part of the
  // logger's time.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&log, t] {
      for (int i = 0; i < kLinesPerThread; ++i) {
        log.log(qrl::kInfo, "bench::worker", nullptr, "worker %d wrote record %d with a payload of some words", t, i);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  // The rate is taken after sync returns, so whatever sync waits for is counted.
  log.sync();
  const double loggerRate = kTotalLines / seconds(std::chrono::steady_clock::now() - start);
  log.stop();

  // The file is counted after stop. If the records landed under another file name, `written` is 0
  // and main returns 1.
  const std::size_t written = countLines(directory / "Bench_log1.log");
  // The ceiling runs only after the logger has stopped, so the two never write at the same time.
  const double ceiling = fwriteCeiling(directory);
  std::printf("logger: %.2f M lines/s (%zu of %d lines in the file)\n", loggerRate / 1e6, written, kTotalLines);
  std::printf("fwrite ceiling: %.2f M lines/s\n", ceiling / 1e6);
  std::printf("ratio: %.0f %%\n", 100.0 * loggerRate / ceiling);
  std::filesystem::remove_all(directory);
  return written == static_cast<std::size_t>(kTotalLines) ? 0 : 1;
}
