/*
 * Tests a watcher that passes batches of changed file names to a callback once changes have
 * settled. Reports stores each batch under a mutex and lets the test wait, with a time limit,
 * until a given number of batches has arrived. The test writes one file twice, renames a temporary
 * file into place and adds a subdirectory. It expects one batch holding both file names and the
 * temporary name but not the subdirectory, then a second batch for a later rewrite. Starting on a
 * missing directory must fail.
 */
#include "platform/DirectoryWatch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace qrl {
namespace {

using namespace std::chrono_literals;

class Reports {
 public:
  void add(const std::vector<std::string>& names) {
    std::lock_guard hold(lock_);
    reports_.push_back(names);
    arrived_.notify_all();
  }
  std::vector<std::vector<std::string>> waitFor(std::size_t count, std::chrono::milliseconds limit) {
    std::unique_lock hold(lock_);
    // The predicate guards against spurious wakeups; after the limit the batches so far are
    // returned anyway, so callers check the size.
    arrived_.wait_for(hold, limit, [&] { return reports_.size() >= count; });
    return reports_;
  }

 private:
  std::mutex lock_;
  std::condition_variable arrived_;
  std::vector<std::vector<std::string>> reports_;
};

void write(const std::filesystem::path& path, const std::string& text) {
  // The temporary stream is flushed and closed at the end of the statement, so each write is
  // complete before the next step.
  std::ofstream(path) << text;
}

TEST(DirectoryWatch, ReportsWrittenAndMovedInFilesOnceTheyHaveSettled) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("qrl-watch-" + std::to_string(::getpid()));
  std::filesystem::create_directories(directory);
  Reports reports;
  {
    DirectoryWatch watch(directory.string(), [&](const std::vector<std::string>& names) { reports.add(names); });
    ASSERT_TRUE(watch.start());
    // Two writes of one file, a file renamed into place, a new subdirectory.
    write(directory / "a.lua", "one");
    write(directory / "a.lua", "two");
    write(directory / "b.tmp", "three");
    std::filesystem::rename(directory / "b.tmp", directory / "b.lua");
    std::filesystem::create_directory(directory / "sub");
    auto seen = reports.waitFor(1, 5s);
    ASSERT_EQ(seen.size(), 1u);
    std::vector<std::string> names = seen[0];
    // Sorted because the order of names within a batch is not asserted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.lua", "b.lua", "b.tmp"}));

    write(directory / "a.lua", "four");
    seen = reports.waitFor(2, 5s);
    ASSERT_EQ(seen.size(), 2u);
    // A single rewrite gives a batch of its own, holding just that name.
    EXPECT_EQ(seen[1], std::vector<std::string>{"a.lua"});

    watch.stop();  // wakes the thread that waits without limit
  }
  // A directory that does not exist cannot be watched.
  EXPECT_FALSE(DirectoryWatch((directory / "missing").string(), [](const std::vector<std::string>&) {}).start());
  std::filesystem::remove_all(directory);
}

}  // namespace
}  // namespace qrl
