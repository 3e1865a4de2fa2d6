// Zip archives against their real peers: Info-ZIP zip / unzip and Python's
// zipfile (tests/files/zip_peer.py), and hostile archives made by the test.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "files/FilesLog.h"
#include "files/Zip.h"
#include "platform/LogLevel.h"

namespace qrl {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Gives the command's exit code, or -1 when the shell did not exit normally, for example when a
// signal ended it.
int run(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// QRL_ZIP_PEER names the Python script; its first argument selects what it does (check, names,
// make, hostile).
std::string peer(const std::string& arguments) {
  return std::string("python3 ") + QRL_ZIP_PEER + " " + arguments;
}

// Single quotes keep temporary paths with blanks, such as the tree's "ünïcode name.txt", one shell
// word.
std::string quoted(const std::string& text) {
  return "'" + text + "'";
}

// The same seed always gives the same bytes, so trees compare equal across runs; each byte is the
// low 8 bits of one generator output.
std::string pseudoRandom(std::size_t size, unsigned seed) {
  std::mt19937 generator(seed);
  std::string data(size, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

// A small tree: text, binary, an empty file, nested directories.
void makeTree(const std::string& root) {
  // Text of 2000 lines compresses well, 100000 random bytes hardly at all; the empty file and the
  // UTF-8 name with a blank cover edge cases of entry sizes and names.
  fs::create_directories(root + "/sub/deeper");
  std::string text;
  for (int line = 0; line < 2000; ++line) text += "line " + std::to_string(line) + " of the log\n";
  writeFile(root + "/a.txt", text);
  writeFile(root + "/sub/b.bin", pseudoRandom(100000, 7));
  writeFile(root + "/sub/deeper/empty.txt", "");
  writeFile(root + "/sub/deeper/ünïcode name.txt", "named in UTF-8");
}

// Collects what the files folder logs at ERROR.
class ErrorLog {
 public:
  // Every instance shares the static lines and mutex, so constructing one clears lines an earlier
  // instance collected; the destructor uninstalls record.
  ErrorLog() {
    lines().clear();
    setFilesLogFunction(&record);
  }
  ~ErrorLog() { setFilesLogFunction(nullptr); }
  bool contains(const std::string& text) const {
    const std::lock_guard<std::mutex> guard(mutex());
    for (const std::string& line : lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string text() const {
    const std::lock_guard<std::mutex> guard(mutex());
    std::string all;
    for (const std::string& line : lines()) all += line + "\n";
    return all;
  }

 private:
  static void record(int level, const char* /*origin*/, const char* format, va_list arguments) {
    // Messages below kError are dropped; vsnprintf truncates anything longer than 1023 characters.
    // The lock is needed because logging may come from several threads at once.
    if (level < kError) return;
    char line[1024];
    std::vsnprintf(line, sizeof line, format, arguments);
    const std::lock_guard<std::mutex> guard(mutex());
    lines().emplace_back(line);
  }
  // Function-local statics exist from first use, whichever of record or the members runs first.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> all;
    return all;
  }
  static std::mutex& mutex() {
    static std::mutex guard;
    return guard;
  }
};

TEST(Zip, ArchivesOfATreeReadByInfoZipAndPython) {
  TempDir dir;
  const std::string root = dir.file("root");
  const std::string data = root + "/data";
  makeTree(data);
  // An even second, so that the two-second resolution of the format keeps it.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * 40);
  // Subtracting the remainder modulo two seconds rounds down to an even second: a time ending in
  // 13.7 seconds becomes 12.
  fs::last_write_time(data + "/a.txt", when - (when.time_since_epoch() % std::chrono::seconds(2)));

  Zip zip;
  // An empty archive name yields data + ".zip"; with root as the root, entries are named data/...;
  // the last argument makes it recurse.
  const std::string archive = zip.compressDir(data, root, "", true);
  ASSERT_EQ(archive, data + ".zip");
  // unzip -tq tests every entry's CRC quietly; 0 means the archive is sound.
  EXPECT_EQ(run("unzip -tq " + quoted(archive) + " >/dev/null"), 0);
  // Entries are named below the root (data/a.txt, data/sub/...).
  EXPECT_EQ(run(peer("check " + quoted(archive) + " " + quoted(root))), 0);

  ASSERT_EQ(zip.decompress(archive, dir.file("out")), 0);
  EXPECT_EQ(run("diff -r " + quoted(data) + " " + quoted(dir.file("out/data"))), 0);
  // Checks that extraction restores the modification time stored in the entry.
  EXPECT_EQ(fs::last_write_time(dir.file("out/data/a.txt")), fs::last_write_time(data + "/a.txt"));
}

TEST(Zip, CompressDirWithoutRootNamesEntriesFromTheFileSystemRoot) {
  TempDir dir;
  makeTree(dir.file("logs"));
  const std::string archive = Zip().compressDir(dir.file("logs"), "", "", true);
  ASSERT_EQ(archive, dir.file("logs.zip"));
  const std::string names = dir.file("names");
  ASSERT_EQ(run(peer("names " + quoted(archive) + " >" + quoted(names))), 0);
  // With no root, entry names are the absolute path without its leading slash, hence substr(1).
  EXPECT_NE(readFile(names).find(dir.file("logs/a.txt").substr(1) + "\n"), std::string::npos) << readFile(names);

  // Without `recursive` only the files directly in the directory.
  ASSERT_EQ(Zip().compressDir(dir.file("logs"), dir.path(), dir.file("flat.zip"), false), dir.file("flat.zip"));
  ASSERT_EQ(run(peer("names " + quoted(dir.file("flat.zip")) + " >" + quoted(names))), 0);
  EXPECT_EQ(readFile(names), "logs/a.txt\n");
}

TEST(Zip, ExtractsArchivesOfInfoZipAndPython) {
  TempDir dir;
  const std::string source = dir.file("source");
  makeTree(source);
  // The empty directories only reach the extraction if the archives hold directory entries, and
  // diff -r fails if they are not recreated.
  fs::create_directories(source + "/empty/also-empty");
  // Running zip inside source with "." names entries without a source prefix; the archive lands in
  // dir as infozip.zip.
  ASSERT_EQ(run("cd " + quoted(source) + " && zip -r -q ../infozip.zip ."), 0);
  ASSERT_EQ(run(peer("make stored " + quoted(source) + " " + quoted(dir.file("stored.zip")))), 0);
  ASSERT_EQ(run(peer("make deflated " + quoted(source) + " " + quoted(dir.file("deflated.zip")))), 0);
  for (const char* name : {"infozip", "stored", "deflated"}) {
    const std::string out = dir.file(std::string("out-") + name);
    EXPECT_EQ(Zip().decompress(dir.file(std::string(name) + ".zip"), out), 0) << name;
    EXPECT_EQ(run("diff -r " + quoted(source) + " " + quoted(out)), 0) << name;
  }
}

TEST(Zip, RefusesHostileArchives) {
  struct Case {
    const char* kind;
    const char* logged;
  } cases[] = {
      {"parent", "would be written outside"},
      {"nested-parent", "would be written outside"},
      {"absolute", "would be written outside"},
      {"backslash-parent", "would be written outside"},
      {"symlink", "is a symbolic link"},
      {"through-link", "Error extracting file escape/evil.txt"},
      {"wrong-crc", "does not match its stored size and CRC"},
      {"truncated", "Error opening file"},
      {"short-data", "Error inflating short.txt"},
  };
  // Each case gets a fresh directory where out/inner/escape is a symlink to outside, so an entry
  // written through escape/ would land in outside.
  for (const Case& c : cases) {
    TempDir dir;
    const std::string outside = dir.file("outside");
    const std::string out = dir.file("out/inner");
    fs::create_directories(outside);
    fs::create_directories(out);
    fs::create_directory_symlink(outside, out + "/escape");
    const std::string archive = dir.file("hostile.zip");
    // The peer writes an archive of the given kind, using outside as the target it tries to reach.
    ASSERT_EQ(run(peer(std::string("hostile ") + c.kind + " " + quoted(archive) + " " + quoted(outside))), 0);

    // The log is installed before decompress so the refusal message is captured.
    ErrorLog log;
    EXPECT_NE(Zip().decompress(archive, out), 0) << c.kind;
    EXPECT_TRUE(log.contains(c.logged)) << c.kind;
    // Whatever the case, nothing may appear above out/inner, in outside, as a link, as a partly
    // written file or as a ".tmp-" temporary.
    EXPECT_FALSE(fs::exists(dir.file("out/evil.txt"))) << c.kind;
    EXPECT_TRUE(fs::is_empty(outside)) << c.kind;
    EXPECT_FALSE(fs::exists(out + "/link")) << c.kind;
    // A file whose data failed its check is not left behind, nor its temporary.
    EXPECT_FALSE(fs::exists(out + "/bad.txt")) << c.kind;
    EXPECT_FALSE(fs::exists(out + "/short.txt")) << c.kind;
    for (const auto& entry : fs::directory_iterator(out)) {
      EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << c.kind;
    }
  }
}

TEST(Zip, CompressFilesErrorsAndNaming) {
  TempDir dir;
  writeFile(dir.file("a.txt"), "alpha");
  {
    ErrorLog log;
    // Each bad call answers an empty string and logs why.
    EXPECT_EQ(Zip().compressFiles({}, dir.path(), ""), "");
    EXPECT_TRUE(log.contains("Empty file list - nothing to do"));
    EXPECT_EQ(Zip().compressFiles({"a.txt"}, "relative/root", ""), "");
    EXPECT_TRUE(log.contains("rootdir relative/root must be an absolute path that exists"));
    EXPECT_EQ(Zip().compressFiles({"a.txt"}, dir.file("missing"), ""), "");
    EXPECT_EQ(Zip().compressFile("", dir.path(), ""), "");
    EXPECT_TRUE(log.contains("Empty filename - nothing to do"));
    EXPECT_EQ(Zip().compressDir(dir.file("missing"), dir.path(), "", true), "");
    EXPECT_TRUE(log.contains("must be an absolute path that exists"));
  }
  // A missing name, and one that climbs out of the root, are skipped; the
  // archive is named after the first name.
  fs::create_directory(dir.file("root"));
  writeFile(dir.file("root/a.txt"), "alpha");
  // "missing.txt" and "../a.txt" are skipped; the archive takes its name from the first name,
  // inside the root.
  const std::string archive = Zip().compressFiles({"a.txt", "missing.txt", "../a.txt"}, dir.file("root"), "");
  ASSERT_EQ(archive, dir.file("root/a.txt.zip"));
  const std::string names = dir.file("names");
  ASSERT_EQ(run(peer("names " + quoted(archive) + " >" + quoted(names))), 0);
  EXPECT_EQ(readFile(names), "a.txt\n");
  // With only missing names the archive has no entries; nothing is left when it fails.
  EXPECT_EQ(Zip().compressFiles({"missing.txt"}, dir.file("root"), dir.file("none.zip")), dir.file("none.zip"));
  // The archive's directory is not created, so the call fails and leaves nothing.
  EXPECT_EQ(Zip().compressFile("a.txt", dir.file("root"), dir.file("no-such-dir/x.zip")), "");
  EXPECT_FALSE(fs::exists(dir.file("no-such-dir")));
}

// A writer killed half-way leaves the archive that was there untouched and
// nothing under its name but the old content.
TEST(Zip, KilledWriterLeavesTheOldArchive) {
  TempDir dir;
  // 48 MiB of random data (48u << 20) makes compression slow enough to catch the writer in the
  // middle.
  writeFile(dir.file("big.bin"), pseudoRandom(48u << 20, 3));
  const std::string archive = dir.file("big.zip");
  writeFile(archive, "the previous archive");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child writes the archive; _exit ends it without running atexit handlers or destructors
    // inherited from the test process.
    Zip().compressFile("big.bin", dir.path(), archive);
    ::_exit(0);
  }
  // Wait until the temporary archive has data, then kill the writer.
  bool writing = false;
  // Polls up to 2000 times at 5 ms, about 10 seconds, for a file whose name starts with
  // "big.zip.tmp-" (rfind at 0 is a prefix test) and holds data.
  for (int tries = 0; tries < 2000 && !writing; ++tries) {
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      if (entry.path().filename().string().rfind("big.zip.tmp-", 0) == 0 && entry.file_size() > 0) writing = true;
    }
    if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(writing) << "the writer finished before it could be killed";
  // The writer only ever wrote its temporary, so the old archive keeps its content.
  EXPECT_EQ(readFile(archive), "the previous archive");

  // The next write replaces it whole.
  EXPECT_EQ(Zip().compressFile("big.bin", dir.path(), archive), archive);
  EXPECT_EQ(run("unzip -tq " + quoted(archive) + " >/dev/null"), 0);
}

// Many threads write and extract at once, through their own objects and
// through one shared object.
TEST(Zip, ConcurrentArchivesAndExtractions) {
  TempDir dir;
  makeTree(dir.file("tree"));
  // Even threads use a Zip of their own, odd ones share this one; names t<thread>-<round> keep
  // every archive and output apart.
  Zip shared;
  constexpr int kThreads = 8;
  constexpr int kRounds = 4;
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int thread = 0; thread < kThreads; ++thread) {
    // thread is captured by value because the loop variable changes; each thread writes only its
    // own failures slot.
    threads.emplace_back([&, thread] {
      for (int round = 0; round < kRounds; ++round) {
        Zip own;
        Zip& zip = thread % 2 == 0 ? own : shared;
        const std::string name = "t" + std::to_string(thread) + "-" + std::to_string(round);
        const std::string archive = zip.compressDir(dir.file("tree"), dir.path(), dir.file(name + ".zip"), true);
        if (archive.empty() || zip.decompress(archive, dir.file(name)) != 0 ||
            readFile(dir.file(name + "/tree/sub/b.bin")) != readFile(dir.file("tree/sub/b.bin"))) {
          ++failures[thread];
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int thread = 0; thread < kThreads; ++thread) EXPECT_EQ(failures[thread], 0) << "thread " << thread;
}

// Files of 4 GiB and more take zip64 entries. The file is sparse and all
// zeros but for a marker at its end, so the archive is small and extraction
// writes holes; the test still reads and inflates 4 GiB, which takes a while.
TEST(Zip, FilesOfFourGibibytesAndMore) {
  TempDir dir;
  // 4 GiB plus 4096 is 4294971392 bytes, beyond what 32-bit size fields hold.
  const std::uintmax_t kSize = (4ull << 30) + 4096;
  const std::string big = dir.file("big.bin");
  const fs::space_info space = fs::space(dir.path());
  // Only the archive, the marker and metadata take real space, so 64 MiB free is enough.
  if (space.available < (64u << 20)) GTEST_SKIP() << "needs 64 MiB free in " << dir.path();
  {
    std::FILE* file = std::fopen(big.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    // Truncating to kSize - 6 leaves a hole; the six bytes of "marker" at the end bring the size
    // to exactly kSize.
    ASSERT_EQ(::ftruncate(::fileno(file), static_cast<off_t>(kSize - 6)), 0);
    std::fseek(file, 0, SEEK_END);
    std::fputs("marker", file);
    std::fclose(file);
  }
  struct stat sparse {};
  ASSERT_EQ(::stat(big.c_str(), &sparse), 0);
  // st_blocks counts 512-byte units; more than 16 MiB allocated means the file system filled the
  // hole, so the test is skipped.
  if (sparse.st_blocks * 512 > (16 << 20)) GTEST_SKIP() << dir.path() << " keeps no holes in files";
  const std::string archive = Zip().compressFile("big.bin", dir.path(), "");
  // The source is removed once archived; the extracted copy is written fresh under out.
  fs::remove(big);
  ASSERT_EQ(archive, big + ".zip");
  const std::string names = dir.file("listing");
  ASSERT_EQ(run("unzip -lv " + quoted(archive) + " >" + quoted(names)), 0);
  // The full size appears in the listing only if the entry carries it in zip64 fields.
  EXPECT_NE(readFile(names).find(std::to_string(kSize)), std::string::npos) << readFile(names);

  ErrorLog log;
  // On failure the collected error messages are printed.
  ASSERT_EQ(Zip().decompress(archive, dir.file("out")), 0) << log.text();
  const std::string extracted = dir.file("out/big.bin");
  EXPECT_EQ(fs::file_size(extracted), kSize);
  struct stat status {};
  ASSERT_EQ(::stat(extracted.c_str(), &status), 0);
  EXPECT_LT(status.st_blocks * 512, 16 << 20) << "the zeros were written, not left as holes";
  std::FILE* file = std::fopen(extracted.c_str(), "rb");
  ASSERT_NE(file, nullptr);
  // Reads the last six bytes; tail's seventh byte stays zero, so EXPECT_STREQ compares a
  // terminated string.
  std::fseek(file, -6, SEEK_END);
  char tail[7] = {};
  EXPECT_EQ(std::fread(tail, 1, 6, file), 6u);
  std::fclose(file);
  EXPECT_STREQ(tail, "marker");
}

}  // namespace
}  // namespace qrl
