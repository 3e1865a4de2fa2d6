/*
 * Tests the logger on real files in a temporary directory: level parsing, line format, cutting
 * lines to the buffer size, alternation between two files that share the storage limit, escaping
 * of control characters, concurrent writers and the HTTP access line. They also cover publishing
 * AUDIT and FORCE records as JSON to a file or by POST to a local collector, parsing collector
 * targets, the singleton used by file helpers, and the separate SDK log function. Each fixture
 * test sets its options and the publish directory, logs, and then calls sync() before reading the
 * files. A record logged before a directory is set is never written.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utime.h>

#include <regex>
#include <thread>

#include "TestSupport.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "logging/SdkLogger.h"

namespace qrl {
namespace {

// One above FORCE, the highest level, so a console set to it prints nothing; levelName gives
// "UNKNOWN" for this value.
constexpr int kSilent = kForce + 1;

// A started logger writing files into a temporary directory, console off.
class LoggerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process name becomes the file prefix, giving the Test_log1.log and Test_log2.log that
    // file() reads.
    log.setProcessName("Test");
    log.setConsoleLevel(kSilent);
    ASSERT_TRUE(log.start());
  }
  // Any number other than 1 reads the second file.
  std::string file(int number) { return test::readFile(temp.file(number == 1 ? "Test_log1.log" : "Test_log2.log")); }

  test::TempDir temp;
  logger log;
};

TEST(LogLevels, ParsingIsExactAndUpperCase) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2}, {"WARN", 3}, {"ERROR", 4},
               {"AUDIT", 5}, {"FORCE", 6}, {"info", 3}, {"", 3},     {"VERBOSE", 3}};
  for (const Case& c : cases) EXPECT_EQ(levelFromString(c.name), c.level) << c.name;
  EXPECT_STREQ(levelName(7), "UNKNOWN");
}

TEST_F(LoggerFixture, WritesFormattedLinesOnlyAtOrAboveTheFileLevel) {
  log.log(kInfo, "early", nullptr, "not written: no directory yet");
  ASSERT_TRUE(log.sync());
  log.setLogPublishDirectory(temp.path());
  log.setFileLevel(kInfo);
  log.log(kInfo, "Origin::op", nullptr, "value %d and %s", 42, "text");
  log.log(kDebug, "Origin::op", nullptr, "below the file level");
  // The given timestamp is written verbatim, and the message's own trailing newline is kept, so
  // this line ends in two newlines.
  log.log(kWarn, "Origin::op", "2024-01-02 03:04:05,7", "given timestamp\n");
  ASSERT_TRUE(log.sync());
  const std::string content = file(1);
  EXPECT_TRUE(std::regex_search(content, std::regex(R"(^\[INFO \] \d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} )"
                                                    R"(Origin::op: value 42 and text\n)")))
      << content;
  EXPECT_EQ(content.find("below the file level"), std::string::npos);
  EXPECT_EQ(content.find("not written"), std::string::npos);
  EXPECT_NE(content.find("[WARN ] 2024-01-02 03:04:05,7 Origin::op: given timestamp\n\n"), std::string::npos);
}

TEST_F(LoggerFixture, ALineLongerThanTheBufferIsCutWithTheMark) {
  log.setLogPublishDirectory(temp.path());
  log.setBufferSize(128);
  log.log(kError, "o", nullptr, "%s", std::string(1000, 'x').c_str());
  log.log(kError, "o", nullptr, "short");
  ASSERT_TRUE(log.sync());
  const std::string content = file(1);
  const std::size_t firstEnd = content.find('\n');
  ASSERT_NE(firstEnd, std::string::npos);
  EXPECT_EQ(firstEnd + 1, 127u);
  EXPECT_EQ(content.substr(firstEnd - 3, 4), "...\n");
  EXPECT_NE(content.find("o: short\n"), std::string::npos);
}

TEST_F(LoggerFixture, FilesAlternatePastHalfTheStorageAndTheNewFileStartsEmpty) {
  test::writeFile(temp.file("Test_log2.log"), "stale content of an earlier run\n");
  ::utime(temp.file("Test_log2.log").c_str(), nullptr);
  test::writeFile(temp.file("Test_log1.log"), "");  // newer: continued
  log.setMaxFileStorage(2000);
  log.setFlushChunkSize(100);
  log.setLogPublishDirectory(temp.path());
  // Each line is 86 bytes: 8 for "[INFO ] ", 23 for the timestamp, 1 space, 3 for "o: ", 10 for
  // "record NN ", 40 r and the newline. Half of 2000 is 1000, so 11 lines (946 bytes) fit, the
  // 12th would reach 1032, and the last 9 lines go to the emptied second file.
  for (int i = 0; i < 20; ++i) log.log(kInfo, "o", nullptr, "record %02d %s", i, std::string(40, 'r').c_str());
  ASSERT_TRUE(log.sync());
  const std::string first = file(1);
  const std::string second = file(2);
  EXPECT_GT(first.size(), 900u);
  EXPECT_LE(first.size(), 1000u) << "the file alternates before a line would take it past half";
  EXPECT_EQ(second.find("stale"), std::string::npos);
  EXPECT_NE(second.find("record 19"), std::string::npos);
  EXPECT_EQ(first.find("record 19"), std::string::npos);
}

TEST_F(LoggerFixture, TheFilesNeverHoldMoreThanTheStorage) {
  // The loop reuses one logger and directory; the files are rewritten before each pass.
  for (const bool autoFlush : {true, false}) {
    test::writeFile(temp.file("Test_log1.log"), std::string(5000, 'x') + "\n");  // from a larger setting
    test::writeFile(temp.file("Test_log2.log"), "");
    log.setAutoFlush(autoFlush);
    log.setMaxFileStorage(2000);  // flushes only every 16384 bytes
    log.setLogPublishDirectory(temp.path());
    // At 77 bytes a line, a 1000-byte file holds 12 lines. Records 180 to 199 are 20 lines, so
    // they fit across the current file and the previous one.
    for (int i = 0; i < 200; ++i) log.log(kInfo, "o", nullptr, "record %03d %s", i, std::string(30, 'r').c_str());
    ASSERT_TRUE(log.sync());
    const std::string first = file(1);
    const std::string second = file(2);
    EXPECT_LE(first.size(), 1000u) << autoFlush;
    EXPECT_LE(second.size(), 1000u) << autoFlush;
    EXPECT_NE((first + second).find("record 199"), std::string::npos) << autoFlush;
    EXPECT_NE((first + second).find("record 180"), std::string::npos) << "the other file holds the records before";
  }
}

TEST_F(LoggerFixture, ControlCharactersInLoggedTextsAreEscaped) {
  log.setLogPublishDirectory(temp.path());
  log.log(kWarn, "Handler::op", nullptr, "Script %s not found", "ab\n[ERROR] forged\r\x1b[2J\x7f");
  // The view is 15 bytes long, so the embedded NUL and what follows it are logged; the origin is
  // escaped as well.
  log.logWithTimestamp(kWarn, "o\nx", "2024-01-02 03:04:05,7", std::string_view("cut\0hidden\tend\n", 15));
  log.log(kWarn, "o", nullptr, "ends its line\n");
  ASSERT_TRUE(log.sync());
  const std::string content = file(1);
  EXPECT_NE(content.find(" Handler::op: Script ab\\n[ERROR] forged\\r\\x1B[2J\\x7F not found\n["), std::string::npos)
      << content;
  EXPECT_NE(content.find(" 2024-01-02 03:04:05,7 o\\nx: cut\\x00hidden\\tend\n\n["), std::string::npos) << content;
  EXPECT_TRUE(content.ends_with(" o: ends its line\n\n")) << content;
  // One newline ends the first record, and two end each of the others, whose messages end in a
  // newline of their own: 1 + 2 + 2 = 5.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 5) << content;
}

TEST_F(LoggerFixture, ContinuesTheMoreRecentlyModifiedFileByAppending) {
  test::writeFile(temp.file("Test_log1.log"), "older\n");
  // The pause makes the second file's modification time clearly later, so it is the one continued.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  test::writeFile(temp.file("Test_log2.log"), "newer\n");
  log.setLogPublishDirectory(temp.path());
  log.log(kInfo, "o", nullptr, "appended");
  ASSERT_TRUE(log.sync());
  EXPECT_EQ(file(1), "older\n");
  EXPECT_EQ(file(2).substr(0, 6), "newer\n");
  EXPECT_NE(file(2).find("appended"), std::string::npos);
}

TEST_F(LoggerFixture, ConcurrentCallersLoseNoRecord) {
  log.setLogPublishDirectory(temp.path());
  constexpr int kThreads = 4;
  constexpr int kRecords = 3000;  // more than the queue holds
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kRecords; ++i) log.log(kInfo, "worker", nullptr, "thread %d record %d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  ASSERT_TRUE(log.sync());
  const std::string content = file(1);
  // 4 threads times 3000 records give 12000 lines, one per record.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), kThreads * kRecords);
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_NE(content.find("thread " + std::to_string(t) + " record " + std::to_string(kRecords - 1) + "\n"),
              std::string::npos);
  }
}

TEST_F(LoggerFixture, AccessLogLine) {
  log.setLogPublishDirectory(temp.path());
  log.setHttpLogLevel(kInfo);
  log.logHttpRequest("192.168.1.20", "GET /scripts HTTP/1.1", 200, 512, "", 7);
  // A size of -1 prints "-", and an empty referer prints "-" as in the first line.
  log.logHttpRequest("10.0.0.1", "POST /x HTTP/1.1", 500, -1, "http://ref/", 8);
  ASSERT_TRUE(log.sync());
  const std::string content = file(1);
  EXPECT_TRUE(std::regex_search(
      content, std::regex(R"(\[INFO \] \d\d/[A-Z][a-z]{2}/\d{4}:\d\d:\d\d:\d\d \[[+-]\d{4}\] HTTP Server: )"
                          R"(192\.168\.1\.20 - SeqId 7 - "GET /scripts HTTP/1\.1" 200 512 "-"\n)")))
      << content;
  EXPECT_NE(content.find("10.0.0.1 - SeqId 8 - \"POST /x HTTP/1.1\" 500 - \"http://ref/\"\n"), std::string::npos);
}

TEST_F(LoggerFixture, AuditFileGetsOneJsonObjectPerAuditOrForceRecord) {
  test::writeFile(temp.file("audit.json"), "earlier run\n");
  log.setFileLevel(kTrace);
  log.setAuditPublishTarget("file://" + temp.file("audit.json"));
  log.log(kInfo, "o", nullptr, "never published");
  log.log(kAudit, "Or\"igin", "ts", "say \"hi\"\n");
  log.log(kForce, "o", "ts", "forced");
  ASSERT_TRUE(log.sync());
  log.stop();
  // The earlier content is gone and the INFO record is absent even at trace level; each published
  // record is one JSON object ending in CRLF.
  EXPECT_EQ(test::readFile(temp.file("audit.json")),
            "{\"level\":\"AUDIT\",\"timestamp\":\"ts\",\"origin\":\"Or\"igin\",\"content\":\"say \\\"hi\\\"\\n\"}\r\n"
            "{\"level\":\"FORCE\",\"timestamp\":\"ts\",\"origin\":\"o\",\"content\":\"forced\"}\r\n");
}

TEST_F(LoggerFixture, AuditCollectorReceivesOnePostPerRecord) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  const int port = ntohs(address.sin_port);

  log.setAuditPublishTarget("http://127.0.0.1:" + std::to_string(port) + "/audit");
  // accept blocks until the logger connects, which it does once the target is set.
  const int connection = ::accept(listener, nullptr, nullptr);
  log.log(kAudit, "o", "ts", "one");
  log.log(kAudit, "o", "ts", "two");
  ASSERT_TRUE(log.sync());
  std::string received;
  const std::string json = R"({"level":"AUDIT","timestamp":"ts","origin":"o","content":"two"})";
  char buffer[4096];
  while (received.find(json + "\r\n") == std::string::npos) {
    const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    received.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string head =
      "POST /audit HTTP/1.1\r\nAccept: */*\r\nUser-Agent: Corvantis Halvex\r\nHost: 127.0.0.1\r\n"
      "content-type: application/json\r\ncontent-length: " +
      std::to_string(json.size() + 2) + "\r\n\r\n";
  EXPECT_EQ(received.rfind(head, 0), 0u) << received;
  EXPECT_NE(received.find(head + json + "\r\n"), std::string::npos);
  ::close(connection);
  ::close(listener);
}

TEST(AuditTarget, HttpTargetParsing) {
  // The form is host[:port][/path]; a bare host gets port 80 and path "/".
  const auto full = AuditTarget::parseHttpTarget("collector:8080/audit");
  EXPECT_EQ(full.host, "collector");
  EXPECT_EQ(full.port, 8080);
  EXPECT_EQ(full.path, "/audit");
  const auto bare = AuditTarget::parseHttpTarget("collector");
  EXPECT_EQ(bare.host, "collector");
  EXPECT_EQ(bare.port, 80);
  EXPECT_EQ(bare.path, "/");
}

TEST(LoggerSingleton, PathAndDirectoryHelpersLogThroughIt) {
  test::TempDir temp;
  logger* log = logger::getInstance();
  ASSERT_NE(log, nullptr);
  log->setProcessName("Files");
  log->setConsoleLevel(kSilent);
  log->setFileLevel(kTrace);
  log->setLogPublishDirectory(temp.path());
  // fixPath and Directory::md report through the singleton; the process name "Files" names the
  // file read below.
  fixPath("", false);
  Directory(temp.path()).md("");
  ASSERT_TRUE(log->sync());
  logger::destroyInstance();
  const std::string content = test::readFile(temp.file("Files_log1.log"));
  EXPECT_TRUE(std::regex_search(content, std::regex(R"(\[DEBUG\] [^\n]* Directory::fixPath: Empty path passed in\n)")))
      << content;
  EXPECT_TRUE(std::regex_search(content, std::regex(R"(\[WARN \] [^\n]* Directory::md: Empty directory string\n)")))
      << content;
}

std::vector<std::pair<int, std::string>> sdkRecords;
// The middle argument is ignored; only the level and message are kept.
void captureSdk(int level, const char*, const char* message) {
  sdkRecords.emplace_back(level, message);
}

TEST(SdkLogger, ThresholdAndOutputFunction) {
  ASSERT_EQ(sdkSetLogFunction(&captureSdk), 0);
  sdkSetLogLevel(3);
  // With threshold 3, level 2 is dropped and level 4 kept.
  sdkLog(2, "dropped");
  sdkLog(4, "kept %d", 1);
  sdkSetLogLevel(0);
  sdkSetVerbose(true);
  const unsigned char bytes[] = {0x01, 0xAB};
  // Verbose mode at threshold 0 writes the bytes as upper-case hex pairs, each followed by a
  // space, at level 0.
  sdkLogHex(bytes, sizeof bytes, "hex: ");
  sdkSetVerbose(false);
  // Clearing the function and restoring level 3 keeps later tests from writing into sdkRecords.
  sdkSetLogFunction(nullptr);
  sdkSetLogLevel(3);
  ASSERT_EQ(sdkRecords.size(), 2u);
  EXPECT_EQ(sdkRecords[0], std::make_pair(4, std::string("kept 1")));
  EXPECT_EQ(sdkRecords[1], std::make_pair(0, std::string("hex: 01 AB ")));
  // Here 5 is FORCE and 6 is AUDIT, the reverse of the logger's own levels above.
  EXPECT_STREQ(sdkLevelName(5), "FORCE");
  EXPECT_STREQ(sdkLevelName(6), "AUDIT");
}

}  // namespace
}  // namespace qrl
