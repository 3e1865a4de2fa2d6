#include "config/LuaSettingLines.h"

#include "platform/Text.h"

namespace qrl {

std::size_t luaCommentStart(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote != 0) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '-' && i + 1 < line.size() && line[i + 1] == '-') {
      return i;
    }
  }
  return std::string_view::npos;
}

std::string replaceSettingLines(std::string_view content, std::string_view fileKey, std::string_view assignment,
                                bool& appended) {
  std::string result;
  result.reserve(content.size() + assignment.size() + 1);
  appended = true;
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    const std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    const std::size_t equals = line.find('=');
    const std::size_t comment = luaCommentStart(line);
    const bool assigns = equals != std::string_view::npos && (comment == std::string_view::npos || equals < comment) &&
                         trimControl(line.substr(0, equals)) == fileKey;
    if (!assigns) {
      result += line;
    } else {
      appended = false;
      result += assignment;
      if (comment != std::string_view::npos) {
        result += ' ';
        result += trimControl(line.substr(comment));
      }
      if (line.ends_with('\r')) result += '\r';
    }
    if (end != std::string_view::npos) result += '\n';
  }
  if (appended) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += assignment;
    result += '\n';
  }
  return result;
}

}  // namespace qrl
