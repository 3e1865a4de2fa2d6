// Helpers shared by the fuzz targets.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

namespace qrl::fuzz {

// A directory of the fuzz run's own, removed when the process ends normally.
// It lies in memory (/dev/shm) when the machine has one: the code under test
// flushes every file it writes to disk, which would otherwise be most of the
// time spent.
inline const std::string& scratchDirectory() {
  struct Directory {
    std::string path;
    Directory() {
      const std::filesystem::path base =
          ::access("/dev/shm", W_OK) == 0 ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
      std::string pattern = (base / "qrl-fuzz-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) std::abort();
      path = pattern;
    }
    ~Directory() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  };
  static const Directory directory;
  return directory.path;
}

// The text up to the next line end, taken off `rest`; false when `rest` is empty.
inline bool takeLine(std::string_view& rest, std::string_view& line) {
  if (rest.empty()) return false;
  const std::size_t end = rest.find('\n');
  line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return true;
}

// `text` with every backslash followed by "n" turned into a line break, so
// that a field given as one line of input can hold line breaks.
inline std::string withLineBreaks(std::string_view text) {
  std::string result;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      result += '\n';
      ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

}  // namespace qrl::fuzz
