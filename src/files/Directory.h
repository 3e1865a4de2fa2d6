// Paths, directories and file information.
//
// Paths are UTF-8 texts. fixPath() turns both "/" and "\" into the native
// separator (kPathSeparator), so configuration written for either platform
// works. A drive prefix ("C:") is recognised only where a path has one; on
// ordinary POSIX paths the functions that strip it change nothing.
//
// A Directory names files relative to a root directory and a current
// subdirectory below it. Operations report failure by result (-1, or true
// for removeFile); only fixPath() and md() log (files/FilesLog.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "files/FilesLog.h"

namespace qrl {

#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
#else
inline constexpr char kPathSeparator = '/';
#endif

struct FileInfo {
  std::int64_t size = 0;
  std::int64_t lastModified = 0;  // modification time, milliseconds since 0001-01-01 (a DateTime)
  bool readOnly = false;          // the owner-write permission bit is clear
  bool isFile = false;
  bool isDir = false;
};

// Directory snapshots: file name to its information.
using FileInfoList = std::map<std::string, FileInfo>;

// Both separators become the native one; with `isDir` a separator is
// appended unless the path already ends in one. An empty path gives "" for
// a file and the separator alone for a directory.
std::string fixPath(std::string_view path, bool isDir);
// fixPath(), then every separator becomes "/".
std::string unixPath(std::string_view path, bool isDir);
// The path after its drive prefix (a letter and ":"), unchanged without one.
std::string drivelessPath(std::string_view path);
// `path` and `name` joined with exactly one separator between them.
std::string joinPath(std::string_view path, std::string_view name);
// The part of `path` before its last separator ("" when there is none).
std::string parentPath(std::string_view path);
// The part of `path` after its last separator.
std::string fileNamePart(std::string_view path);

bool isDirectory(std::string_view path);
// True for an empty path; false for a path that starts with a separator or
// has a drive prefix; true otherwise.
bool isRelative(std::string_view path);
// The working directory, with a trailing separator.
std::string currentDirectory();
// `path` taken from the working directory when relative, without "." and
// ".." parts or a trailing separator.
std::string absolutePath(std::string_view path);
// The absolute path of the running program's file ("" when unknown).
std::string currentExecutablePath();
// Removes a file; true on failure.
bool removeFile(std::string_view path);
// Appends the parts of `text` cut at every `separator` to `list` (a
// trailing separator is dropped first; empty parts stay). Returns the
// number of parts appended.
std::size_t splitString(std::vector<std::string>& list, std::string_view text, char separator);

class Directory {
 public:
  // Creates the root directory when it does not exist.
  explicit Directory(std::string_view path);

  const std::string& root() const { return root_; }
  const std::string& current() const { return current_; }
  // Sets the current subdirectory (relative to the root).
  void setCurrent(std::string_view subdirectory);

  // The absolute path of `name`: a name starting with a separator is taken
  // from the root, any other from the current subdirectory. A drive prefix
  // of the name is dropped.
  std::string makePath(std::string_view name) const;
  // Creates the directory `path` (resolved by makePath) with every missing
  // parent. 0 or -1.
  int md(std::string_view path) const;
  int getFileInfo(std::string_view name, FileInfo& info) const;
  // -1 when the file cannot be examined, 1 when its modification time or
  // size differs from the given ones, 0 otherwise.
  int fileChanged(std::string_view name, std::int64_t lastModified, std::int64_t size) const;
  bool isFile(std::string_view name) const;
  // Append the names of the regular files / subdirectories directly inside
  // the current subdirectory, in enumeration order. 0 or -1.
  int listFiles(std::vector<std::string>& list) const;
  int listSubdirs(std::vector<std::string>& list) const;

 private:
  enum class EntryKind { File, Subdirectory };
  int listEntries(std::vector<std::string>& list, EntryKind kind) const;

  std::string root_;
  std::string current_;
};

}  // namespace qrl
