/*
 * Replaces files whole by writing a temporary file in the same directory, flushing it with fsync
 * and renaming it over the target, so readers see either the old or the new content.
 * createFileContent links the temporary file into place instead, which fails when the target
 * exists. PendingFile lets a caller write in steps before commit(). Temporary names take the form
 * that removeStaleTemporaries looks for after a crash.
 */
#include "files/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <utility>

namespace qrl {
namespace {

bool writeAll(int descriptor, std::string_view content) {
  // write may take only part of the buffer, so the rest is written in further calls; a call
  // interrupted by a signal (EINTR) is retried.
  while (!content.empty()) {
    const ssize_t written = ::write(descriptor, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Writes `content` into a new temporary file beside `path` with `mode` and flushes it to disk;
// the temporary file's path, or nothing (with `error`) on failure.
std::optional<std::string> writeTemporaryBeside(const std::string& path, std::string_view content, mode_t mode,
                                                std::string& error) {
  std::string temporary = path + kTemporarySuffix + "XXXXXX";
  const int descriptor = ::mkstemp(temporary.data());
  if (descriptor < 0) {
    error = std::strerror(errno);
    return std::nullopt;
  }
  // fchmod sets the mode exactly, without the umask, before any content is written. errno is saved
  // here because close may change it.
  const bool written = ::fchmod(descriptor, mode) == 0 && writeAll(descriptor, content) && ::fsync(descriptor) == 0;
  const int writeErrno = errno;
  const bool closed = ::close(descriptor) == 0;
  if (!written || !closed) {
    error = std::strerror(written ? errno : writeErrno);
    ::unlink(temporary.c_str());
    return std::nullopt;
  }
  return temporary;
}

// Six letters or digits, as mkstemp would choose them. They need not be
// secret: the file is created exclusively and never through a link.
std::string randomSuffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937 generator{std::random_device{}()};
  // The array holds 62 characters and a terminating NUL, so sizeof is 63 and the indices run from
  // 0 to 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
  std::string suffix(6, ' ');
  for (char& c : suffix) c = kAlphabet[pick(generator)];
  return suffix;
}

}  // namespace

int createTemporaryAt(int directory, const std::string& name, mode_t mode, std::string& temporaryName) {
  constexpr int kAttempts = 100;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::string candidate = name + kTemporarySuffix + randomSuffix();
    const int descriptor =
        ::openat(directory, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (descriptor >= 0) {
      temporaryName = std::move(candidate);
      return descriptor;
    }
    // A name that exists already is retried with a new suffix, and any other error ends at once.
    // After 100 collisions, -1 is returned with errno EEXIST.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

PendingFile::PendingFile(std::string path) : path_(std::move(path)) {
  descriptor_ = createTemporaryAt(AT_FDCWD, path_, 0666, temporary_);
  struct stat existing {};
  if (descriptor_ >= 0 && ::stat(path_.c_str(), &existing) == 0) ::fchmod(descriptor_, existing.st_mode & 07777);
}

PendingFile::~PendingFile() {
  if (descriptor_ < 0) return;
  ::close(descriptor_);
  ::unlink(temporary_.c_str());
}

bool PendingFile::commit() {
  if (descriptor_ < 0) return false;
  // The descriptor is marked -1 first, so the destructor neither closes it again nor removes the
  // temporary file after a failed step.
  const int descriptor = std::exchange(descriptor_, -1);
  const bool flushed = ::fsync(descriptor) == 0;
  // close runs even when fsync failed; rename runs only when both succeeded.
  const bool done = ::close(descriptor) == 0 && flushed && ::rename(temporary_.c_str(), path_.c_str()) == 0;
  if (!done) {
    const int failure = errno;
    ::unlink(temporary_.c_str());
    errno = failure;
  }
  return done;
}

bool replaceFileContent(const std::string& path, std::string_view content, std::string& error, mode_t newFileMode) {
  struct stat existing {};
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file
  // type.
  const mode_t mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : newFileMode;
  const std::optional<std::string> temporary = writeTemporaryBeside(path, content, mode, error);
  if (!temporary) return false;
  if (::rename(temporary->c_str(), path.c_str()) != 0) {
    error = std::strerror(errno);
    ::unlink(temporary->c_str());
    return false;
  }
  return true;
}

bool createFileContent(const std::string& path, std::string_view content, std::string& error, mode_t mode) {
  const std::optional<std::string> temporary = writeTemporaryBeside(path, content, mode, error);
  if (!temporary) return false;
  // Unlike rename, link refuses an existing target with EEXIST. The temporary name is removed
  // either way, leaving the content only under `path` when the link succeeded.
  const bool linked = ::link(temporary->c_str(), path.c_str()) == 0;
  const int linkErrno = errno;
  ::unlink(temporary->c_str());
  if (!linked) {
    error = std::strerror(linkErrno);
    errno = linkErrno;
  }
  return linked;
}

std::vector<std::string> removeStaleTemporaries(const std::string& path) {
  const std::filesystem::path target(path);
  // For the path dir/conf the prefix is conf.tmp-, and a match such as conf.tmp-a1B2c3 is exactly
  // six characters longer.
  const std::string prefix = target.filename().string() + kTemporarySuffix;
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : ".";
  std::vector<std::string> removed;
  std::error_code error;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    const std::string name = entry->path().filename().string();
    // mkstemp fills the six places with letters and digits.
    const bool temporary = name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
                           std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
    std::error_code ignored;
    // is_regular_file follows links, so the is_symlink test keeps a link to a regular file from
    // being removed; an error on one entry just skips it.
    if (temporary && entry->is_regular_file(ignored) && !entry->is_symlink(ignored) &&
        std::filesystem::remove(entry->path(), ignored)) {
      removed.push_back(entry->path().string());
    }
  }
  return removed;
}

bool readFileContent(const std::string& path, std::string& content, std::string& error) {
  // Opened in binary mode, so the content comes back byte for byte, with no line-end translation.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  std::ostringstream buffer;
  buffer << file.rdbuf();
  if (file.bad()) {
    error = "read error";
    return false;
  }
  content = std::move(buffer).str();
  return true;
}

}  // namespace qrl
