/*
 * Splits a Lua error message into its text, file and line by finding the first ":<digits>: ". The
 * script's own path is tried first as the prefix, then the start of the message.
 */
#include "scripting/ScriptError.h"

#include <charconv>

namespace qrl {
namespace {

constexpr std::string_view kShortened = "...";

struct Location {
  std::size_t fileEnd = std::string_view::npos;  // the ":" after the file name
  std::size_t textStart = 0;                     // after ":<line>: "
  int line = 0;
};

// The first ":<digits>: " in `message` from `from` on.
Location findLocation(std::string_view message, std::size_t from) {
  for (std::size_t colon = message.find(':', from); colon != std::string_view::npos;
       colon = message.find(':', colon + 1)) {
    std::size_t digitsEnd = colon + 1;
    while (digitsEnd < message.size() && message[digitsEnd] >= '0' && message[digitsEnd] <= '9') ++digitsEnd;
    if (digitsEnd == colon + 1 || message.substr(digitsEnd, 2) != ": ") continue;
    int line = 0;
    if (std::from_chars(message.data() + colon + 1, message.data() + digitsEnd, line).ec != std::errc()) continue;
    return {colon, digitsEnd + 2, line};
  }
  return {};
}

}  // namespace

ScriptError describeLuaError(std::string_view message, std::string_view scriptPath) {
  // The script's own file first: its name may itself hold ":<digits>: ".
  if (!scriptPath.empty() && message.starts_with(scriptPath)) {
    const Location at = findLocation(message, scriptPath.size());
    if (at.fileEnd == scriptPath.size()) {
      return {std::string(message.substr(at.textStart)), std::string(scriptPath), at.line};
    }
  }
  const Location at = findLocation(message, 0);
  // A message with no location, or with an empty file name before it, keeps its whole text.
  if (at.fileEnd == std::string_view::npos || at.fileEnd == 0) return {std::string(message), {}, 0};
  std::string_view file = message.substr(0, at.fileEnd);
  // A shortened name such as "...ts/pump.lua" is read as the script's path when that path ends
  // with the same tail.
  if (file.starts_with(kShortened) && scriptPath.ends_with(file.substr(kShortened.size()))) file = scriptPath;
  return {std::string(message.substr(at.textStart)), std::string(file), at.line};
}

}  // namespace qrl
