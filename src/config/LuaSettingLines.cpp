#include "config/LuaSettingLines.h"

#include <cctype>
#include <string>

#include "platform/Text.h"

namespace qrl {
namespace {

constexpr std::size_t kNone = std::string_view::npos;

bool isBlank(char c) {
  return c == ' ' || c == '\t';
}

std::size_t skipBlanks(std::string_view text, std::size_t at) {
  while (at < text.size() && isBlank(text[at])) ++at;
  return at;
}

// The level (the number of "=") of the long bracket "[[" or "[==[" that opens at `at`, or kNone.
std::size_t longBracketLevel(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] != '[') return kNone;
  std::size_t end = at + 1;
  while (end < text.size() && text[end] == '=') ++end;
  return end < text.size() && text[end] == '[' ? end - at - 1 : kNone;
}

// One past the "]", "=" x level, "]" that closes the long bracket opening at `at`; kNone when
// it never closes.
std::size_t longBracketEnd(std::string_view text, std::size_t at, std::size_t level) {
  const std::string close = "]" + std::string(level, '=') + "]";
  const std::size_t found = text.find(close, at + level + 2);
  return found == kNone ? kNone : found + close.size();
}

// One past the quote that closes the quoted string opening at `at` (a backslash before a line
// end carries the string on to the next line); kNone when a line end or the text ends first.
std::size_t quotedStringEnd(std::string_view text, std::size_t at) {
  const char quote = text[at];
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == quote) return i + 1;
    if (c == '\n') return kNone;
    if (c == '\\' && text.substr(i + 1, 2) == "\r\n") {
      i += 2;
    } else if (c == '\\') {
      ++i;
    }
  }
  return kNone;
}

std::size_t lineEndFrom(std::string_view text, std::size_t at) {
  const std::size_t end = text.find('\n', at);
  return end == kNone ? text.size() : end;
}

// Where the first line after the one starting at `at` that starts outside every string and
// comment begins (text.size() at the end): lines inside a long string or comment are skipped.
std::size_t nextCodeLine(std::string_view text, std::size_t at) {
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '\n') return i + 1;
    std::size_t end = i + 1;
    if (text.substr(i, 2) == "--") {
      const std::size_t level = longBracketLevel(text, i + 2);
      end = level == kNone ? lineEndFrom(text, i) : longBracketEnd(text, i + 2, level);
    } else if (c == '"' || c == '\'') {
      end = quotedStringEnd(text, i);
      if (end == kNone) end = lineEndFrom(text, i);  // not Lua; the line ends it
    } else if (const std::size_t level = longBracketLevel(text, i); level != kNone) {
      end = longBracketEnd(text, i, level);
    }
    if (end == kNone) return text.size();
    i = end;
  }
  return text.size();
}

// Where the next token after `at` starts, past blanks, line ends and comments.
std::size_t nextTokenStart(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    if (std::isspace(static_cast<unsigned char>(text[at])) != 0) {
      ++at;
    } else if (text.substr(at, 2) == "--") {
      const std::size_t level = longBracketLevel(text, at + 2);
      at = level == kNone ? lineEndFrom(text, at) : longBracketEnd(text, at + 2, level);
      if (at == kNone) return text.size();
    } else {
      break;
    }
  }
  return at;
}

bool isNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// Whether the token at `at` cannot carry on an expression before it: the end of the text, "(",
// ";" or a name other than "and" and "or". Anything else after a value is an operator.
bool startsStatement(std::string_view text, std::size_t at) {
  if (at >= text.size() || text[at] == '(' || text[at] == ';') return true;
  if (!isNameCharacter(text[at]) || std::isdigit(static_cast<unsigned char>(text[at])) != 0) return false;
  std::size_t end = at;
  while (end < text.size() && isNameCharacter(text[end])) ++end;
  const std::string_view name = text.substr(at, end - at);
  return name != "and" && name != "or";
}

// For the value that starts at `valueStart` on a line ending at `lineEnd`: where the line's
// comment starts (or the line's end), when the value is a string literal that ends the
// statement on this line; kNone otherwise.
std::size_t afterLiteralValue(std::string_view text, std::size_t valueStart, std::size_t lineEnd) {
  std::size_t at = skipBlanks(text, valueStart);
  std::size_t end = kNone;
  if (at < lineEnd && (text[at] == '"' || text[at] == '\'')) {
    end = quotedStringEnd(text, at);
  } else if (const std::size_t level = longBracketLevel(text, at); level != kNone) {
    end = longBracketEnd(text, at, level);
  }
  if (end == kNone || end > lineEnd) return kNone;
  at = skipBlanks(text, end);
  const bool semicolon = at < lineEnd && text[at] == ';';
  if (semicolon) at = skipBlanks(text, at + 1);
  const bool restIsComment = at == lineEnd || (at + 1 == lineEnd && text[at] == '\r') || text.substr(at, 2) == "--";
  if (!restIsComment) return kNone;
  if (!semicolon && !startsStatement(text, nextTokenStart(text, at))) return kNone;
  return at;
}

}  // namespace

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
                                SettingRewrite& outcome) {
  std::string result;
  result.reserve(content.size() + assignment.size() + 1);
  outcome = SettingRewrite::kAppended;
  // Where, in `result`, the line of a "return" that ends the chunk starts: a
  // line that starts with the keyword and after which no line starts with a
  // name (a statement, or the "end" of a function the return was in).
  std::size_t finalReturn = kNone;
  for (std::size_t start = 0; start < content.size();) {
    const std::size_t next = nextCodeLine(content, start);
    const std::size_t lineEnd = lineEndFrom(content, start);
    const std::string_view line = content.substr(start, lineEnd - start);
    if (!line.empty() && isNameCharacter(line.front())) {
      const bool returns = line.starts_with("return") && (line.size() == 6 || !isNameCharacter(line[6]));
      finalReturn = returns ? result.size() : kNone;
    }
    const std::size_t equals = line.find('=');
    const std::size_t comment = luaCommentStart(line);
    const bool assigns =
        equals != kNone && (comment == kNone || equals < comment) && trimControl(line.substr(0, equals)) == fileKey;
    if (!assigns) {
      result += content.substr(start, next - start);
      start = next;
      continue;
    }
    const std::size_t tail = afterLiteralValue(content, start + equals + 1, lineEnd);
    if (tail == kNone) {
      outcome = SettingRewrite::kNotALiteral;
      return std::string(content);
    }
    outcome = SettingRewrite::kReplaced;
    result += assignment;
    if (content.substr(tail, 2) == "--") {
      result += ' ';
      result += trimControl(content.substr(tail, lineEnd - tail));
    }
    if (line.ends_with('\r')) result += '\r';
    // The line end, and the rest of a long comment that goes on past it.
    result += content.substr(lineEnd, next - lineEnd);
    start = next;
  }
  if (outcome == SettingRewrite::kAppended && finalReturn != kNone) {
    result.insert(finalReturn, std::string(assignment) + '\n');
  } else if (outcome == SettingRewrite::kAppended) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    result += assignment;
    result += '\n';
  }
  return result;
}

}  // namespace qrl
