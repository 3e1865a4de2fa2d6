/*
 * Checks a bounded script log: it keeps only the newest kCapacity records and adds the rest to a
 * static dropped total, it cuts long origins and messages to fixed sizes, and concurrent appends
 * and reads never see more than the capacity.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "logging/ScriptLog.h"

namespace qrl {
namespace {

TEST(ScriptLog, KeepsTheNewestRecordsAndCountsWhatItDrops) {
  ScriptLog log;
  // The dropped total is static and shared by every log, so only the growth from this reading is
  // checked.
  const std::uint64_t droppedBefore = ScriptLog::droppedTotal();
  // Times run from 1000 to 1519; the asserts below imply a capacity of 500, so the oldest 20
  // records, "0" to "19", are dropped.
  for (int i = 0; i < 520; ++i) log.append(ScriptLogRecord{2, 1000 + i, "o", std::to_string(i)});
  const std::vector<ScriptLogRecord> all = log.records();
  ASSERT_EQ(all.size(), ScriptLog::kCapacity);
  EXPECT_EQ(all.front().message, "20");
  EXPECT_EQ(all.back().message, "519");
  EXPECT_EQ(ScriptLog::droppedTotal() - droppedBefore, 20u);
  // Strictly newer than the time given.
  const std::vector<ScriptLogRecord> newer = log.records(1517);
  // Time 1517 leaves only the records stamped 1518 and 1519.
  ASSERT_EQ(newer.size(), 2u);
  EXPECT_EQ(newer.front().message, "518");
}

TEST(ScriptLog, CutsLongMessagesAndOrigins) {
  ScriptLog log;
  log.append(3, std::string(1000, 'o'), std::string(100000, 'm'));
  const ScriptLogRecord record = log.records().at(0);
  EXPECT_EQ(record.origin.size(), ScriptLog::kMaxOriginBytes);
  EXPECT_EQ(record.message.size(), ScriptLog::kMaxMessageBytes);
  // The "..." marker counts inside kMaxMessageBytes.
  EXPECT_TRUE(record.message.ends_with("mm..."));
}

TEST(ScriptLog, ManyWritersAndReaders) {
  ScriptLog log;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&log, t] {
      for (int i = 0; i < 2000; ++i) {
        log.append(2, "w", std::to_string(t));
        if (i % 100 == 0) {
          // Checked from each writer mid-run, while seven other threads keep appending.
          EXPECT_LE(log.records().size(), ScriptLog::kCapacity);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  // 8 writers times 2000 appends fill the log completely.
  EXPECT_EQ(log.records().size(), ScriptLog::kCapacity);
}

}  // namespace
}  // namespace qrl
