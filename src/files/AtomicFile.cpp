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
#include <sstream>

namespace qrl {
namespace {

bool writeAll(int descriptor, std::string_view content) {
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

}  // namespace

bool replaceFileContent(const std::string& path, std::string_view content, std::string& error, mode_t newFileMode) {
  struct stat existing {};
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
    if (temporary && entry->is_regular_file(ignored) && !entry->is_symlink(ignored) &&
        std::filesystem::remove(entry->path(), ignored)) {
      removed.push_back(entry->path().string());
    }
  }
  return removed;
}

bool readFileContent(const std::string& path, std::string& content, std::string& error) {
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
