/*
 * Path helpers and a Directory type that resolves names against a root and a current subdirectory
 * and works through POSIX stat, mkdir, opendir and getcwd. Each Directory method first builds an
 * absolute path with makePath, joining root_, current_ and the name, then queries or changes the
 * file system there. root_ holds no trailing separator and current_ always starts with one, so
 * concatenating them needs no extra separator. The constructor creates the root through md, so a
 * Directory can be used at once on a root that did not exist.
 */
#include "files/Directory.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include "files/FilesLog.h"
#include "platform/DateTime.h"
#include "platform/LogLevel.h"

namespace qrl {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

// A drive prefix here is an ASCII letter followed by a colon, as in "C:"; nothing after the colon
// is examined.
bool hasDrivePrefix(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// Only one trailing separator is removed, and a lone "/" is kept, so the file-system root still
// names a directory.
std::string withoutTrailingSeparator(std::string path) {
  if (path.size() > 1 && path.back() == kPathSeparator) path.pop_back();
  return path;
}

bool statPath(const std::string& path, struct stat& out) {
  return ::stat(path.c_str(), &out) == 0;
}

// readOnly reflects only the owner's write bit; group and other permissions are ignored.
void fillFileInfo(const struct stat& status, FileInfo& info) {
  info.size = static_cast<std::int64_t>(status.st_size);
  // Seconds and nanoseconds become milliseconds before conversion; for example, tv_sec 10 and
  // tv_nsec 500000000 give 10500.
  info.lastModified = dateTimeFromUnixMillis(static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 +
                                             status.st_mtim.tv_nsec / 1000000);
  info.readOnly = (status.st_mode & S_IWUSR) == 0;
  info.isFile = S_ISREG(status.st_mode);
  info.isDir = S_ISDIR(status.st_mode);
}

}  // namespace

std::string fixPath(std::string_view path, bool isDir) {
  if (path.empty()) {
    filesLog(kDebug, "Directory::fixPath", "Empty path passed in");
    return isDir ? std::string(1, kPathSeparator) : std::string();
  }
  std::string fixed(path);
  for (char& c : fixed) {
    if (isSeparator(c)) c = kPathSeparator;
  }
  if (isDir && fixed.back() != kPathSeparator) fixed += kPathSeparator;
  return fixed;
}

std::string unixPath(std::string_view path, bool isDir) {
  std::string fixed = fixPath(path, isDir);
  for (char& c : fixed) {
    if (c == '\\') c = '/';
  }
  return fixed;
}

std::string drivelessPath(std::string_view path) {
  return std::string(hasDrivePrefix(path) ? path.substr(2) : path);
}

// The directory form of path already ends in a separator, so leading separators of name are
// dropped; "dir" with "/x" gives "dir/x". An empty path returns name untouched.
std::string joinPath(std::string_view path, std::string_view name) {
  if (path.empty()) return std::string(name);
  std::string joined = fixPath(path, true);
  while (!name.empty() && isSeparator(name.front())) name.remove_prefix(1);
  joined += name;
  return joined;
}

// A path whose only separator is its first character, such as "/a", yields "".
std::string parentPath(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  return last == std::string_view::npos ? std::string() : std::string(path.substr(0, last));
}

std::string fileNamePart(std::string_view path) {
  const std::size_t last = path.find_last_of("/\\");
  return std::string(last == std::string_view::npos ? path : path.substr(last + 1));
}

bool isDirectory(std::string_view path) {
  struct stat status {};
  // stat() is not given a trailing separator, and it follows symbolic links, so a link to a
  // directory also counts.
  return statPath(withoutTrailingSeparator(fixPath(path, false)), status) && S_ISDIR(status.st_mode);
}

bool isRelative(std::string_view path) {
  if (path.empty()) return true;
  // The separator test runs on the fixed path so a leading "\" counts too, while the drive test
  // reads the original text.
  if (fixPath(path, false).front() == kPathSeparator) return false;
  return !hasDrivePrefix(path);
}

std::string currentDirectory() {
  char buffer[PATH_MAX];
  // When getcwd fails, the separator alone is returned rather than an empty string.
  if (::getcwd(buffer, sizeof buffer) == nullptr) return fixPath("", true);
  return fixPath(buffer, true);
}

std::string absolutePath(std::string_view path) {
  std::string fixed = fixPath(path, false);
  if (isRelative(fixed)) fixed = joinPath(currentDirectory(), fixed);
  // lexically_normal removes "." and ".." without touching the disk; a working directory
  // "/home/u/" and "a/../b" give "/home/u/b".
  std::string normal = std::filesystem::path(fixed).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == kPathSeparator) normal.pop_back();
  return normal;
}

std::string currentExecutablePath() {
  char buffer[PATH_MAX];
  // readlink does not null-terminate, so the returned length bounds the string; a failure gives
  // "".
  const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return length > 0 ? std::string(buffer, static_cast<std::size_t>(length)) : std::string();
}

bool removeFile(std::string_view path) {
  return ::unlink(std::string(path).c_str()) != 0;
}

std::size_t splitString(std::vector<std::string>& list, std::string_view text, char separator) {
  // Only one trailing separator is dropped; "a,,b," yields "a", "", "b" and returns 3, while "" or
  // "," yields nothing and returns 0.
  if (!text.empty() && text.back() == separator) text.remove_suffix(1);
  if (text.empty()) return 0;
  std::size_t count = 0;
  for (;;) {
    const std::size_t next = text.find(separator);
    list.emplace_back(text.substr(0, next));
    ++count;
    if (next == std::string_view::npos) return count;
    text.remove_prefix(next + 1);
  }
}

Directory::Directory(std::string_view path) : current_(1, kPathSeparator) {
  root_ = fixPath(path, true);
  // fixPath gives a directory form ending in a separator; popping it keeps root_ free of a
  // trailing separator, so makePath can append current_ directly.
  root_.pop_back();
  md(std::string(1, kPathSeparator));
}

void Directory::setCurrent(std::string_view subdirectory) {
  current_ = fixPath(subdirectory, true);
  // A subdirectory such as "sub/dir" becomes "/sub/dir"; an empty one becomes "/".
  if (current_.front() != kPathSeparator) current_.insert(current_.begin(), kPathSeparator);
  current_ = withoutTrailingSeparator(std::move(current_));
}

std::string Directory::makePath(std::string_view name) const {
  const std::string fixed = fixPath(drivelessPath(name), false);
  // With root "/data" and current "/sub", "/x" resolves to "/data/x" and "a/b" to "/data/sub/a/b".
  if (!fixed.empty() && fixed.front() == kPathSeparator) return root_ + fixed;
  return root_ + fixPath(current_, true) + fixed;
}

int Directory::md(std::string_view path) const {
  constexpr const char* kOrigin = "Directory::md";
  if (path.empty()) {
    filesLog(kWarn, kOrigin, "Empty directory string");
    return -1;
  }
  const std::string target = withoutTrailingSeparator(makePath(path));
  if (isDirectory(target)) {
    filesLog(kTrace, kOrigin, "Directory %s already exists", target.c_str());
    return 0;
  }
  if (target == std::string(1, kPathSeparator)) return -1;

  // Walk the levels from the top: skip those that exist, create the rest.
  for (std::size_t next = target.find(kPathSeparator, 1);; next = target.find(kPathSeparator, next + 1)) {
    // The search starts after index 0 so a leading separator never yields an empty level; for
    // "/data/a/b" the levels are "/data", "/data/a" and "/data/a/b".
    const std::string level = target.substr(0, next);
    const bool isDriveOnly = level.size() == 2 && hasDrivePrefix(level);
    // A bare drive level cannot be created and is skipped; EEXIST is accepted in case the level
    // appeared between the check and mkdir.
    if (!isDriveOnly && !isDirectory(level) && ::mkdir(level.c_str(), 0777) != 0 && errno != EEXIST) {
      filesLog(kError, kOrigin, "Error creating directory %s, Error=%d", level.c_str(), errno);
      return -1;
    }
    if (next == std::string::npos) break;
  }
  // Success is judged by a final check rather than by the last mkdir result.
  return isDirectory(target) ? 0 : -1;
}

int Directory::getFileInfo(std::string_view name, FileInfo& info) const {
  if (name.empty()) return -1;
  struct stat status {};
  if (!statPath(withoutTrailingSeparator(makePath(name)), status)) return -1;
  fillFileInfo(status, info);
  return 0;
}

int Directory::fileChanged(std::string_view name, std::int64_t lastModified, std::int64_t size) const {
  FileInfo info;
  if (getFileInfo(name, info) != 0) return -1;
  return (info.lastModified != lastModified || info.size != size) ? 1 : 0;
}

bool Directory::isFile(std::string_view name) const {
  FileInfo info;
  return getFileInfo(name, info) == 0 && info.isFile;
}

int Directory::listFiles(std::vector<std::string>& list) const {
  return listEntries(list, EntryKind::File);
}

int Directory::listSubdirs(std::vector<std::string>& list) const {
  return listEntries(list, EntryKind::Subdirectory);
}

int Directory::listEntries(std::vector<std::string>& list, EntryKind kind) const {
  // The current subdirectory is resolved from the root because current_ starts with a separator;
  // the unique_ptr closes the stream on every return.
  const std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(makePath(current_).c_str()), &::closedir);
  if (!directory) return 0;
  while (const dirent* entry = ::readdir(directory.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // Entries that cannot be examined, for example ones removed after readdir, are skipped; stat
    // follows links, so a link to a file is listed as a file.
    if (!statPath(makePath(name), status)) continue;
    const bool wanted = kind == EntryKind::File ? S_ISREG(status.st_mode) : S_ISDIR(status.st_mode);
    if (wanted) list.emplace_back(name);
  }
  return 0;
}

}  // namespace qrl
