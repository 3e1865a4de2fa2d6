/*
 * Tests small platform helpers, each on its own: a case-folding header map, text parsing and
 * escaping, log timestamps, a bounded blocking queue, a signalable thread base, a periodic task,
 * events, a signal counter for sleepers, and the grid that rounds long wake deadlines. The
 * threaded tests use generous limits, so only a lost wake-up or a real hang fails them.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "platform/BlockingQueue.h"
#include "platform/DateTime.h"
#include "platform/Event.h"
#include "platform/KeyedTextList.h"
#include "platform/PeriodicTask.h"
#include "platform/SignalCount.h"
#include "platform/Text.h"
#include "platform/Thread.h"
#include "platform/WakeGrid.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

// A later set with another case replaces the value but keeps the first spelling; an empty value
// removes the entry.
TEST(HeaderMap, NamesFoldCaseKeepFirstSpellingAndEmptyValueRemoves) {
  HeaderMap headers;
  headers.set("Content-Type", "text/plain");
  headers.set("content-type", "text/html");
  headers.set("Accept", "*/*");
  EXPECT_EQ(headers.get("CONTENT-TYPE"), "text/html");
  EXPECT_EQ(headers.begin()->first, "Accept");  // sorted by folded name
  EXPECT_EQ(std::next(headers.begin())->first, "Content-Type");
  EXPECT_EQ(headers.get("Missing"), "");
  headers.set("ACCEPT", "");
  EXPECT_FALSE(headers.contains("accept"));
  EXPECT_EQ(headers.size(), 1u);
}

// Leading zeros are accepted, while a sign, spaces, letters, empty text or any value above
// 4294967295 is refused.
TEST(Text, ParseUint32AcceptsOnlyPlainDecimalsThatFit) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> expected;
  } cases[] = {{"0", 0u},
               {"4294967295", 4294967295u},
               {"4294967296", std::nullopt},
               {"12a", std::nullopt},
               {"", std::nullopt},
               {"-1", std::nullopt},
               {" 5", std::nullopt},
               {"00012", 12u},
               {"99999999999999999999", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(parseUint32(c.text), c.expected) << c.text;
}

TEST(Text, JsonEscapeAndSecretMasking) {
  // Quote, slash, backslash and the five short control escapes are escaped; other control bytes
  // such as 0x01 pass through unchanged.
  EXPECT_EQ(jsonEscape("a\"b/c\\d\b\t\n\f\r\x01"), "a\\\"b\\/c\\\\d\\b\\t\\n\\f\\r\x01");
  // Keys are matched regardless of case, and the mask is eight stars whatever the secret's length.
  EXPECT_EQ(maskSecret("rap_password", "hunter2"), "********");
  EXPECT_EQ(maskSecret("script_resource_PassPhrase", "x"), "********");
  EXPECT_EQ(maskSecret("rap_host", "localhost"), "localhost");
  // Whitespace and control characters go from both ends only; the inner space stays.
  EXPECT_EQ(trimControl("\t  a b \r\n"), "a b");
}

// Hex of odd length or with any non-hex character is refused; upper and lower case digits both
// decode.
TEST(Text, HexAndPercentDecoding) {
  struct Case {
    const char* hex;
    std::optional<std::string> bytes;
  } cases[] = {{"", ""},
               {"00fF7a", std::string("\x00\xff\x7a", 3)},
               {"abc", std::nullopt},
               {"0g", std::nullopt},
               {"1 ", std::nullopt}};
  for (const Case& c : cases) EXPECT_EQ(hexDecode(c.hex), c.bytes) << c.hex;
  // Only a "%" with two hexadecimal digits is an escape; a cut one stays.
  EXPECT_EQ(percentDecode("a+b%41%e2%82%ac%zz%4"), "a bA\xe2\x82\xac%zz%4");
}

// Milliseconds follow a comma, padded to three digits; -1 shows that times before the epoch round
// down, not toward zero.
TEST(DateTime, LogTimestampHasThreeDigitMilliseconds) {
  char text[48];
  const std::pair<std::int64_t, const char*> cases[] = {
      {1704164645007, "2024-01-02 03:04:05,007"},  // 2024-01-02 03:04:05.007 UTC
      {1704164645080, "2024-01-02 03:04:05,080"},
      {1704164645000, "2024-01-02 03:04:05,000"},
      {1704164645999, "2024-01-02 03:04:05,999"},
      {-1, "1969-12-31 23:59:59,999"},
  };
  for (const auto& [millis, expected] : cases) {
    formatLogTimestamp(millis, text, sizeof text);
    EXPECT_STREQ(text, expected);
  }
  // Cut to the capacity like any other text.
  EXPECT_EQ(formatLogTimestamp(1704164645007, text, 22), 21u);
  EXPECT_STREQ(text, "2024-01-02 03:04:05,0");
  EXPECT_EQ(dateTimeFromUnixMillis(0), 62135596800000);
  EXPECT_EQ(formatTime("%Y-%m-%dT%H:%M:%SZ", 0, true), "1970-01-01T00:00:00Z");
}

TEST(BlockingQueue, PushWaitsWhileFullAndNothingIsLost) {
  // Capacity 4, so a producer blocks whenever 4 items are waiting.
  BlockingQueue<int> queue(4);
  constexpr int kPerProducer = 10000;
  std::vector<std::thread> producers;
  for (int p = 0; p < 3; ++p) {
    producers.emplace_back([&queue, p] {
      for (int i = 0; i < kPerProducer; ++i) queue.push(p * kPerProducer + i);
    });
  }
  std::vector<int> lastSeen(3, -1);
  std::size_t received = 0;
  while (received < 3 * kPerProducer) {
    std::size_t batch = 0;
    // Takes all waiting items in one call, waiting up to 5s for the first; each batch holds at
    // most the queue's capacity of 4.
    ASSERT_TRUE(queue.consumeAll(
        [&](int& value) {
          const int producer = value / kPerProducer;
          EXPECT_GT(value, lastSeen[producer]);  // each producer's order is kept
          lastSeen[producer] = value;
          ++batch;
        },
        5s));
    EXPECT_LE(batch, 4u);
    received += batch;
  }
  for (auto& producer : producers) producer.join();
  // Once all 30000 items are taken, an empty queue makes the call give up after its limit and
  // return false.
  EXPECT_FALSE(queue.consumeAll([](int&) {}, 1ms));
}

class SleepyThread : public Thread {
 public:
  std::atomic<int> laps{0};

 protected:
  // relax returns false after each full 10s wait and true once signaled.
  void execute() override {
    while (!relax(10s)) ++laps;
  }
};

TEST(Thread, SignalWakesARelaxingBodyAndFinishes) {
  SleepyThread thread;
  ASSERT_TRUE(thread.start());
  // Still asleep after 20ms, since relax waits up to 10s.
  EXPECT_FALSE(thread.waitFinished(20ms));
  thread.signal();
  EXPECT_TRUE(thread.waitFinished(5s));
  EXPECT_TRUE(thread.isFinished());
  EXPECT_TRUE(thread.isSignaled());
  // Zero laps shows that relax ended at the signal and not at its 10s limit.
  EXPECT_EQ(thread.laps, 0);
  thread.join();
}

class SelfDeletingThread : public Thread {
 public:
  explicit SelfDeletingThread(Event& done) : Thread(256 * 1024), done_(done) {}
  // Setting the event shows that the destructor ran.
  ~SelfDeletingThread() override { done_.set(); }

 protected:
  void execute() override {}

 private:
  Event& done_;
};

TEST(Thread, DetachedThreadDeletesItself) {
  Event done;
  // The thread owns itself once started detached, so no delete follows here.
  ASSERT_TRUE((new SelfDeletingThread(done))->startDetached());
  EXPECT_TRUE(done.wait(5s));
}

TEST(PeriodicTask, RunsEveryIntervalAndStopWaitsForTheRunInProgress) {
  std::atomic<int> runs{0};
  std::atomic<bool> running{false};
  // Each run takes 20ms against a 1ms interval, so a run is nearly always under way.
  PeriodicTask task(1ms, [&] {
    running = true;
    std::this_thread::sleep_for(20ms);
    ++runs;
    running = false;
  });
  ASSERT_TRUE(task.start());
  while (runs < 3) std::this_thread::sleep_for(1ms);
  while (!running) std::this_thread::sleep_for(1ms);
  // Called in the middle of a run; it must return only after that run ends, which running being
  // false checks.
  task.stop();
  EXPECT_FALSE(running);
  const int stoppedAt = runs;
  std::this_thread::sleep_for(30ms);
  // No further run starts after stop returns.
  EXPECT_EQ(runs, stoppedAt);

  PeriodicTask hourly(std::chrono::hours(1), [&] { ++runs; });
  ASSERT_TRUE(hourly.start());
  hourly.stop();  // at once, without a run
  EXPECT_EQ(runs, stoppedAt);
}

TEST(Event, AutoResetLetsOneWaiterThroughPerSet) {
  Event event(Event::Reset::Auto);
  // The first wait takes the single set and resets it, so the next wait times out.
  event.set();
  EXPECT_TRUE(event.wait(0ms));
  EXPECT_FALSE(event.wait(10ms));
  Event manual;
  // A manual event stays set for any number of waits.
  manual.set();
  EXPECT_TRUE(manual.wait(0ms));
  EXPECT_TRUE(manual.wait(0ms));
}

TEST(SignalCount, SleepsEndAtTheDeadlineOrAtOnceForEverySleeperOnASignal) {
  using Clock = std::chrono::steady_clock;
  SignalCount count;
  // Waits return false at the deadline as long as the count still equals the value given.
  const std::uint32_t seen = count.value();
  const auto start = Clock::now();
  EXPECT_FALSE(count.waitUntil(seen, start + 30ms));
  EXPECT_GE(Clock::now() - start, 30ms);

  // Many sleepers, some of which read the count only after the signal: a
  // signal that is missed would leave them asleep until the deadline.
  for (int round = 0; round < 20; ++round) {
    // Read before the sleepers start, so a sleeper that calls waitUntil after the signal sees a
    // changed count and returns at once.
    const std::uint32_t before = count.value();
    std::atomic<int> woken{0};
    std::vector<std::thread> sleepers;
    for (int i = 0; i < 16; ++i) {
      sleepers.emplace_back([&] {
        if (count.waitUntil(before, Clock::now() + 60s)) ++woken;
      });
    }
    count.signal();
    for (std::thread& sleeper : sleepers) sleeper.join();
    EXPECT_EQ(woken, 16);
    // Each signal adds exactly one to the count.
    EXPECT_EQ(count.value(), before + 1);
  }
  EXPECT_TRUE(count.waitUntil(seen, Clock::now() + 60s));  // moved on already
}

// From the cases: waits under 200ms keep their deadline, waits from 200ms to 999ms round up to a
// 10ms grid, and waits of 1000ms and longer to 50ms. For 200ms and a deadline 1ns past a line, the
// wake comes 10ms minus 1ns later, within both the 10ms step and 200/20 = 10ms.
TEST(WakeGrid, LongWaitsEndOnTheGridNeverEarlyAndAtMostAStepLate) {
  using Clock = std::chrono::steady_clock;
  const struct {
    std::chrono::milliseconds length;
    std::chrono::milliseconds grid;  // zero: the deadline stays as it is
  } cases[] = {
      {1ms, 0ms},   {199ms, 0ms}, {200ms, 10ms}, {999ms, 10ms}, {1000ms, 50ms}, {60000ms, 50ms},
      {std::chrono::hours(24 * 365 * 100), 50ms},
  };
  // 123456 seconds is a whole multiple of both 10ms and 50ms.
  const Clock::time_point onLine(std::chrono::seconds(123456));  // on every grid line
  for (const auto& c : cases) {
    EXPECT_EQ(wakeGridFor(c.length), c.grid) << c.length.count();
    EXPECT_EQ(coalescedDeadline(onLine, c.length), onLine) << c.length.count();
    // For example, with the 50ms grid an offset of 37ms plus 1ns rounds up to the 50ms line, about
    // 13ms late.
    for (const Clock::duration offset : {Clock::duration(1ns), Clock::duration(4999us), Clock::duration(37ms + 1ns)}) {
      const Clock::time_point due = onLine + offset;
      const Clock::time_point wake = coalescedDeadline(due, c.length);
      EXPECT_GE(wake, due) << c.length.count();
      if (c.grid == 0ms) {
        EXPECT_EQ(wake, due) << c.length.count();
        continue;
      }
      EXPECT_LT(wake - due, c.grid) << c.length.count();
      EXPECT_LE(wake - due, c.length / 20) << c.length.count();
      EXPECT_EQ(wake.time_since_epoch() % c.grid, Clock::duration::zero()) << c.length.count();
    }
  }
}

}  // namespace
}  // namespace qrl
