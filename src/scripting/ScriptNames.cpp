/*
 * Checks script names and relative file names byte by byte. Bytes below 0x20 and 0x7F count as
 * control characters, while bytes from 0x80 up pass.
 */
#include "scripting/ScriptNames.h"

namespace qrl {
namespace {

bool hasControlCharacter(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

}  // namespace

bool isValidScriptName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || hasControlCharacter(name)) return false;
  for (const char c : name)
    if (isSeparator(c)) return false;
  return true;
}

bool staysInsideDirectory(std::string_view file) {
  if (file.empty() || isSeparator(file.front()) || hasControlCharacter(file)) return false;
  if (file.find(':') != std::string_view::npos) return false;
  int depth = 0;
  std::size_t start = 0;
  // Walks each part between separators and counts the depth: "a/../b" ends at 1 and passes, "../x"
  // drops below 0 and fails, and "a/.." or "." ends at 0, which also fails.
  while (start <= file.size()) {
    std::size_t end = start;
    while (end < file.size() && !isSeparator(file[end])) ++end;
    const std::string_view part = file.substr(start, end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return depth > 0;
}

}  // namespace qrl
