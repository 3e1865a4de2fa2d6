// Whole-file replacement that never leaves half a file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qrl {

// The temporary files are named after the file they stand in for:
// `path` + kTemporarySuffix + six letters or digits.
inline constexpr char kTemporarySuffix[] = ".tmp-";

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. An existing file keeps its permission bits; a new
// one gets `newFileMode`. On failure `path` is left as it was, the temporary
// file is removed, false is returned and `error` says why.
bool replaceFileContent(const std::string& path, std::string_view content, std::string& error,
                        mode_t newFileMode = 0644);

// Writes `content` whole into a new file at `path` with `mode`. Fails (false, with `error`,
// and errno EEXIST) when `path` already exists, so that two writers racing to create the same
// file never overwrite each other's content.
bool createFileContent(const std::string& path, std::string_view content, std::string& error, mode_t mode);

// Removes the temporary files that writes of `path` interrupted by a crash
// left beside it; gives their paths. Only for a time when nothing writes
// `path`, such as the start of the program.
std::vector<std::string> removeStaleTemporaries(const std::string& path);

// Creates a new file `name` + kTemporarySuffix + six letters or digits in the
// directory `directory` (a descriptor, or AT_FDCWD), open for reading and
// writing, with `mode` less the umask. Never follows a symbolic link. Gives
// the descriptor and sets `temporaryName`, or -1 with errno set.
int createTemporaryAt(int directory, const std::string& name, mode_t mode, std::string& temporaryName);

// A file written in steps under a temporary name beside `path` and put in
// its place by commit(). Until then a file at `path` stays as it was; a
// PendingFile that goes away uncommitted removes its temporary file. The
// new file gets the permission bits of the file it replaces, or 0666 less
// the umask.
class PendingFile {
 public:
  // Creates the temporary file; descriptor() is -1 (errno set) on failure.
  explicit PendingFile(std::string path);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  int descriptor() const { return descriptor_; }
  // Flushes the file to disk, closes it and renames it over `path`. False
  // (errno set) when a step fails; the temporary file is then removed.
  bool commit();

 private:
  std::string path_;
  std::string temporary_;
  int descriptor_ = -1;
};

// Reads a whole file. False (with `error`) when it cannot be read.
bool readFileContent(const std::string& path, std::string& content, std::string& error);

}  // namespace qrl
