/*
 * Tests the path helpers (fixing separators, joining, splitting, drive removal, relative checks)
 * and the Directory class, which resolves names against a root and a current subdirectory, creates
 * directory chains, lists entries and reports file details and changes. It also tests the atomic
 * file helpers: replaceFileContent, readFileContent and removeStaleTemporaries. Each test works
 * inside its own test::TempDir, so the files it makes start from an empty directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>

#include "TestSupport.h"
#include "files/AtomicFile.h"
#include "files/Directory.h"

namespace qrl {
namespace {

TEST(PathFunctions, FixAndJoin) {
  // fixPath turns backslashes into slashes and, when isDir is set, ends the result with one slash:
  // "a\\b\\" becomes "a/b/" with no doubled slash, and an empty directory path becomes "/".
  struct Case {
    const char* path;
    bool isDir;
    const char* fixed;
  } cases[] = {{"a/b", true, "a/b/"}, {"a\\b", false, "a/b"}, {"a\\b\\", true, "a/b/"},
               {"", false, ""},       {"", true, "/"},        {"c:\\x\\y", false, "c:/x/y"}};
  // Streaming c.path names the failing case in the test output.
  for (const Case& c : cases) EXPECT_EQ(fixPath(c.path, c.isDir), c.fixed) << c.path;
  EXPECT_EQ(unixPath("c:\\x\\y", false), "c:/x/y");
  // Only the drive letter and colon go; the backslash after them is kept, so "C:\\x" gives "\\x".
  EXPECT_EQ(drivelessPath("C:\\x"), "\\x");
  EXPECT_EQ(drivelessPath("/srv/a:b"), "/srv/a:b");  // no drive on ordinary paths
  EXPECT_EQ(joinPath("/etc", "config.lua"), "/etc/config.lua");
  // joinPath keeps one separator where the base ends in a slash and the name starts with one:
  // "/etc/" and "/x" give "/etc/x".
  EXPECT_EQ(joinPath("/etc/", "/x"), "/etc/x");
  EXPECT_EQ(parentPath("/opt/q/etc/config.lua"), "/opt/q/etc");
  EXPECT_EQ(fileNamePart("/opt/q/etc/config.lua"), "config.lua");
}

TEST(PathFunctions, IsRelativeAndSplit) {
  // An empty path counts as relative; a leading slash, a leading backslash or a drive prefix, even
  // "C:x" with no separator, counts as absolute.
  EXPECT_TRUE(isRelative(""));
  EXPECT_TRUE(isRelative("a/b"));
  EXPECT_FALSE(isRelative("/a"));
  EXPECT_FALSE(isRelative("\\a"));
  EXPECT_FALSE(isRelative("C:x"));

  std::vector<std::string> parts;
  // Empty fields between separators are kept but the trailing one is dropped, so "a,,b," yields
  // three parts, the middle one empty.
  EXPECT_EQ(splitString(parts, "a,,b,", ','), 3u);
  EXPECT_EQ(parts, (std::vector<std::string>{"a", "", "b"}));
}

TEST(Directory, MakePathDropsTheNamesDriveAndResolvesAgainstRootAndCurrent) {
  test::TempDir temp;
  Directory directory(temp.path());
  // The drive of "C:\\x" is dropped and the rest resolves under the Directory's root, not the file
  // system root.
  EXPECT_EQ(directory.makePath("C:\\x"), temp.path() + "/x");
  EXPECT_EQ(directory.makePath("y"), temp.path() + "/y");
  // "sub" is never created: makePath only builds the string. A name with a leading slash still
  // resolves against the root, ignoring the current directory.
  directory.setCurrent("sub");
  EXPECT_EQ(directory.makePath("y"), temp.path() + "/sub/y");
  EXPECT_EQ(directory.makePath("/y"), temp.path() + "/y");
}

TEST(Directory, MdCreatesEveryMissingLevelAndAcceptsExisting) {
  test::TempDir temp;
  Directory directory(temp.path());
  // Mixed separators are accepted and every missing level is made; calling it again on existing
  // levels still answers 0.
  EXPECT_EQ(directory.md("one\\two/three"), 0);
  EXPECT_TRUE(isDirectory(temp.path() + "/one/two/three"));
  EXPECT_EQ(directory.md("one/two/three"), 0);
  EXPECT_EQ(directory.md(""), -1);
  // A regular file named "blocker" stands where a directory is needed, so md cannot create "below"
  // and answers -1.
  test::writeFile(temp.file("blocker"), "x");
  EXPECT_EQ(directory.md("blocker/below"), -1);
}

TEST(Directory, ListsFilesAndSubdirectoriesWithoutDotEntries) {
  test::TempDir temp;
  Directory directory(temp.path());
  directory.md("d1");
  directory.md("d2");
  test::writeFile(temp.file("f1"), "abc");
  std::vector<std::string> files;
  std::vector<std::string> subdirs;
  EXPECT_EQ(directory.listFiles(files), 0);
  EXPECT_EQ(directory.listSubdirs(subdirs), 0);
  // Only subdirs is sorted because it has two entries; listing order is not assumed.
  std::sort(subdirs.begin(), subdirs.end());
  EXPECT_EQ(files, std::vector<std::string>{"f1"});
  EXPECT_EQ(subdirs, (std::vector<std::string>{"d1", "d2"}));

  // Listing a current directory that does not exist answers 0 with no entries rather than an
  // error.
  directory.setCurrent("missing");
  files.clear();
  EXPECT_EQ(directory.listFiles(files), 0);
  EXPECT_TRUE(files.empty());
}

TEST(Directory, FileInfoAndChangeDetection) {
  test::TempDir temp;
  Directory directory(temp.path());
  test::writeFile(temp.file("ro"), "12345");
  ::chmod(temp.file("ro").c_str(), 0444);
  FileInfo info;
  ASSERT_EQ(directory.getFileInfo("ro", info), 0);
  EXPECT_EQ(info.size, 5);
  EXPECT_TRUE(info.readOnly);
  EXPECT_TRUE(info.isFile);
  EXPECT_FALSE(info.isDir);
  EXPECT_GT(info.lastModified, 62135596800000);
  // fileChanged answers 0 when time and size both match, 1 when the size differs (5 stored, 6
  // given), and -1 when the file is missing.
  EXPECT_EQ(directory.fileChanged("ro", info.lastModified, 5), 0);
  EXPECT_EQ(directory.fileChanged("ro", info.lastModified, 6), 1);
  EXPECT_EQ(directory.fileChanged("gone", 0, 0), -1);
  EXPECT_EQ(directory.getFileInfo("", info), -1);
  EXPECT_FALSE(directory.isFile("gone"));
  EXPECT_FALSE(removeFile(temp.file("ro")));
  EXPECT_TRUE(removeFile(temp.file("ro")));
}

TEST(AtomicFile, ReplacesWholeAndKeepsPermissions) {
  test::TempDir temp;
  const std::string path = temp.file("secret");
  std::string error;
  ASSERT_TRUE(replaceFileContent(path, "first", error, 0600));
  struct stat status {};
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  ASSERT_TRUE(replaceFileContent(path, "second", error));
  ::stat(path.c_str(), &status);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  std::string content;
  ASSERT_TRUE(readFileContent(path, content, error));
  EXPECT_EQ(content, "second");

  EXPECT_FALSE(replaceFileContent(temp.file("missing-dir/x"), "data", error));
  EXPECT_FALSE(error.empty());
  std::vector<std::string> left;
  Directory(temp.path()).listFiles(left);
  EXPECT_EQ(left, std::vector<std::string>{"secret"});  // no temporary file left behind
}

TEST(AtomicFile, StaleTemporariesOfAFileAreRemovedAndNothingElse) {
  test::TempDir temp;
  const std::string path = temp.file("config.lua");
  test::writeFile(path, "kept");
  for (const char* name : {"config.lua.tmp-AbC123", "config.lua.tmp-AbC12", "config.lua.tmp-AbC1234",
                           "config.lua.backup", "config.lua.tmp-AbC12.", "other.lua.tmp-AbC123"}) {
    test::writeFile(temp.file(name), "x");
  }
  ASSERT_EQ(::mkdir(temp.file("config.lua.tmp-Dir123").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path.c_str(), temp.file("config.lua.tmp-Lnk123").c_str()), 0);
  EXPECT_EQ(removeStaleTemporaries(path), std::vector<std::string>{temp.file("config.lua.tmp-AbC123")});
  std::vector<std::string> left;
  Directory(temp.path()).listFiles(left);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"config.lua", "config.lua.backup", "config.lua.tmp-AbC12",
                                            "config.lua.tmp-AbC12.", "config.lua.tmp-AbC1234", "config.lua.tmp-Lnk123",
                                            "other.lua.tmp-AbC123"}));
  EXPECT_TRUE(removeStaleTemporaries(temp.file("missing-dir/x")).empty());
}

}  // namespace
}  // namespace qrl
