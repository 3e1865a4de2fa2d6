#include "lua/LuaValueText.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "lua_utils::serialize_lua";
constexpr std::string_view kDumpOpen = "<functionDump>";
constexpr std::string_view kDumpClose = "</functionDump>";
constexpr std::string_view kChunkSignature = "\x1bLua";

bool isLuaSpace(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isIdentifierStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

std::string_view trimLuaSpace(std::string_view text) {
  while (!text.empty() && isLuaSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isLuaSpace(text.back())) text.remove_suffix(1);
  return text;
}

std::size_t skipDigits(std::string_view text, std::size_t at) {
  while (at < text.size() && isDigit(text[at])) ++at;
  return at;
}

// True for an optional minus followed by a decimal or hexadecimal numeral that Lua's lexer
// reads as one number. Strings Lua converts to numbers but that are no numerals ("inf",
// "+1", "nan(x)") fail, so they are written quoted.
bool isPlainNumeral(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    for (char c : text.substr(2))
      if (hexDigitValue(c) < 0) return false;
    return true;
  }
  std::size_t at = skipDigits(text, 0);
  bool sawDigit = at > 0;
  if (at < text.size() && text[at] == '.') {
    const std::size_t fraction = at + 1;
    at = skipDigits(text, fraction);
    sawDigit = sawDigit || at > fraction;
  }
  if (!sawDigit) return false;
  if (at < text.size() && (text[at] == 'e' || text[at] == 'E')) {
    ++at;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const std::size_t exponent = at;
    at = skipDigits(text, exponent);
    if (at == exponent) return false;
  }
  return at == text.size();
}

bool isReservedWord(std::string_view word) {
  static constexpr std::string_view kReserved[] = {"and", "break",    "do",     "else", "elseif", "end",   "false",
                                                   "for", "function", "if",     "in",   "local",  "nil",   "not",
                                                   "or",  "repeat",   "return", "then", "true",   "until", "while"};
  for (std::string_view reserved : kReserved)
    if (word == reserved) return true;
  return false;
}

// Lua's "%q", except that a line break becomes \n instead of a backslash and a line break.
void appendQuoted(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\0': out += "\\000"; break;
      default: out += c;
    }
  }
  out += '"';
}

// Infinities are written as numerals too large for a double, not as 1/0: Lua keeps one
// constant for 0 and -0 in a chunk, so after a -0 a division by zero would flip the sign.
void appendNumber(std::string& out, lua_Number number) {
  if (std::isnan(number)) {
    out += "0/0";
  } else if (std::isinf(number)) {
    out += number > 0 ? "1e999" : "-1e999";
  } else {
    char text[64];
    std::snprintf(text, sizeof text, LUA_NUMBER_FMT, number);
    out += text;
  }
}

void appendHex(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.reserve(out.size() + 2 * bytes.size());
  for (unsigned char byte : bytes) {
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0x0F];
  }
}

int appendChunk(lua_State*, const void* data, std::size_t size, void* target) {
  try {
    static_cast<std::string*>(target)->append(static_cast<const char*>(data), size);
    return 0;
  } catch (...) {
    return 1;
  }
}

// The binary chunk of the Lua function on top of the stack (left there); empty when it
// cannot be dumped.
std::string dumpTop(lua_State* L) {
  std::string chunk;
  if (lua_iscfunction(L, -1) || lua_dump(L, appendChunk, &chunk) != 0) chunk.clear();
  return chunk;
}

class Serializer {
 public:
  enum class Outcome {
    kWritten,
    kSkipped,  // a native function: nothing written
    kFailed,   // a value of a type that has no text form
    kAborted,  // a cycle or too deep nesting: the whole value fails
  };

  Serializer(lua_State* L, std::string& out) : L_(L), out_(out) {}

  // Writes the value on top of the stack and pops it.
  Outcome value() {
    switch (lua_type(L_, -1)) {
      case LUA_TBOOLEAN: out_ += lua_toboolean(L_, -1) ? "true" : "false"; break;
      case LUA_TNUMBER: appendNumber(out_, lua_tonumber(L_, -1)); break;
      case LUA_TSTRING: string(); break;
      case LUA_TTABLE: return table();
      case LUA_TFUNCTION: return function();
      default:
        logMsg(kWarn, kOrigin, "Unhandled type.  Type = %s", luaL_typename(L_, -1));
        lua_pop(L_, 1);
        return Outcome::kFailed;
    }
    lua_pop(L_, 1);
    return Outcome::kWritten;
  }

 private:
  void string() {
    std::size_t length = 0;
    const char* data = lua_tolstring(L_, -1, &length);
    const std::string_view text(data, length);
    const std::string_view numeral = trimLuaSpace(text);
    if (lua_isnumber(L_, -1) && isPlainNumeral(numeral)) {
      out_ += numeral;
    } else {
      appendQuoted(out_, text);
    }
  }

  Outcome function() {
    const std::string text = functionDumpText(L_, -1);
    lua_pop(L_, 1);
    if (text.empty()) {
      logMsg(kError, kOrigin, "unable to dump given function");
      return Outcome::kSkipped;
    }
    out_ += '\'';
    out_ += text;
    out_ += '\'';
    return Outcome::kWritten;
  }

  Outcome table() {
    const void* identity = lua_topointer(L_, -1);
    const bool tooDeep = openTables_.size() >= static_cast<std::size_t>(kMaxTableDepth) || !lua_checkstack(L_, 4);
    const bool cycle = std::find(openTables_.begin(), openTables_.end(), identity) != openTables_.end();
    if (tooDeep || cycle) {
      if (tooDeep) logMsg(kError, kOrigin, "Table nesting deeper than %d levels", kMaxTableDepth);
      if (cycle) logMsg(kError, kOrigin, "Table contains itself");
      lua_pop(L_, 1);
      return Outcome::kAborted;
    }
    openTables_.push_back(identity);
    out_ += "{ ";
    lua_pushnil(L_);
    while (lua_next(L_, -2) != 0) {
      const std::size_t entryStart = out_.size();
      Outcome outcome = key();
      if (outcome == Outcome::kWritten) {
        outcome = value();
      } else {
        lua_pop(L_, 1);  // the value
        if (outcome == Outcome::kFailed) logMsg(kError, kOrigin, "Error serializing a numeric table key");
      }
      if (outcome == Outcome::kWritten) {
        out_ += ", ";
        continue;
      }
      out_.resize(entryStart);
      if (outcome == Outcome::kSkipped) continue;
      lua_pop(L_, 1);  // the key: the iteration ends here
      if (outcome == Outcome::kAborted) {
        lua_pop(L_, 1);
        return Outcome::kAborted;
      }
      logMsg(kError, kOrigin, "Error serializing a table value");
      break;
    }
    out_ += "}";
    openTables_.pop_back();
    lua_pop(L_, 1);
    return Outcome::kWritten;
  }

  // Writes the key below the value on top of the stack, followed by "="; leaves both.
  Outcome key() {
    if (lua_type(L_, -2) == LUA_TSTRING) {
      std::size_t length = 0;
      const char* data = lua_tolstring(L_, -2, &length);
      const std::string_view text(data, length);
      if (isLuaIdentifier(text) && !lua_isnumber(L_, -2)) {
        out_ += text;
      } else {
        out_ += '[';
        appendQuoted(out_, text);
        out_ += ']';
      }
      out_ += '=';
      return Outcome::kWritten;
    }
    lua_pushvalue(L_, -2);
    out_ += '[';
    const Outcome outcome = value();
    if (outcome == Outcome::kWritten) out_ += "]=";
    return outcome;
  }

  lua_State* L_;
  std::string& out_;
  std::vector<const void*> openTables_;
};

// Lua 5.1 opcodes the checks below look at.
enum Opcode : unsigned {
  kMove = 0,
  kLoadNil = 3,
  kSetTable = 9,
  kNewTable = 10,
  kAdd = 12,
  kNot = 19,
  kReturn = 30,
  kSetList = 34,
  kClosure = 36,
};

unsigned opcodeOf(std::uint32_t instruction) {
  return instruction & 0x3F;
}

template <typename T>
bool readField(std::string_view chunk, std::size_t& at, T& field) {
  if (chunk.size() - at < sizeof field) return false;
  std::memcpy(&field, chunk.data() + at, sizeof field);
  at += sizeof field;
  return true;
}

// The code of the main function of a binary chunk made by lua_dump in this process: after
// the header come the source name, two line numbers, four byte-sized counts and the code.
std::optional<std::vector<std::uint32_t>> mainFunctionCode(std::string_view chunk) {
  constexpr std::size_t kHeaderSize = 12;
  constexpr std::size_t kCountsSize = 4;
  if (chunk.size() < kHeaderSize || !chunk.starts_with(kChunkSignature) || chunk[7] != sizeof(int) ||
      chunk[8] != sizeof(std::size_t) || chunk[9] != sizeof(std::uint32_t))
    return std::nullopt;
  std::size_t at = kHeaderSize;
  std::size_t sourceLength = 0;
  if (!readField(chunk, at, sourceLength) || chunk.size() - at < sourceLength) return std::nullopt;
  at += sourceLength;
  int lineDefined = 0;
  int lastLineDefined = 0;
  int codeSize = 0;
  if (!readField(chunk, at, lineDefined) || !readField(chunk, at, lastLineDefined) || chunk.size() - at < kCountsSize)
    return std::nullopt;
  at += kCountsSize;
  if (!readField(chunk, at, codeSize) || codeSize < 0) return std::nullopt;
  std::vector<std::uint32_t> code(static_cast<std::size_t>(codeSize));
  for (std::uint32_t& instruction : code)
    if (!readField(chunk, at, instruction)) return std::nullopt;
  return code;
}

// Data may only load constants, build tables and do arithmetic on them: no globals,
// upvalues, indexing, calls, closures, jumps or loops.
bool holdsOnlyData(const std::vector<std::uint32_t>& code) {
  for (std::size_t i = 0; i < code.size(); ++i) {
    const unsigned opcode = opcodeOf(code[i]);
    const bool allowed = opcode <= kLoadNil || opcode == kSetTable || opcode == kNewTable ||
                         (opcode >= kAdd && opcode <= kNot) || opcode == kReturn || opcode == kSetList;
    if (!allowed) return false;
    // SETLIST with C = 0 keeps its batch number in the next code word.
    if (opcode == kSetList && (code[i] >> 14 & 0x1FF) == 0) ++i;
  }
  return true;
}

// One function expression compiles to a single CLOSURE followed by RETURNs.
bool isOneFunction(const std::vector<std::uint32_t>& code) {
  std::size_t closures = 0;
  for (std::uint32_t instruction : code) {
    const unsigned opcode = opcodeOf(instruction);
    if (opcode == kClosure) {
      ++closures;
    } else if (opcode != kReturn) {
      return false;
    }
  }
  return closures == 1;
}

// Compiles "return " + text, runs it when its code passes `check` and pushes the first
// result. Named like luaL_loadstring names a chunk, so messages quote the text.
bool evaluateChecked(lua_State* L, std::string_view text, bool (*check)(const std::vector<std::uint32_t>&),
                     const char* refusal, std::string& error) {
  std::string source = "return ";
  source += text;
  if (luaL_loadbuffer(L, source.data(), source.size(), source.c_str()) != 0) {
    error = lua_tostring(L, -1);
    lua_pop(L, 1);
    return false;
  }
  const auto code = mainFunctionCode(dumpTop(L));
  if (!code || !check(*code)) {
    lua_pop(L, 1);
    error = refusal;
    return false;
  }
  if (lua_pcall(L, 0, 1, 0) != 0) {
    const char* message = lua_tostring(L, -1);
    error = message != nullptr ? message : "Error evaluating text";
    lua_pop(L, 1);
    return false;
  }
  return true;
}

}  // namespace

int serialize_lua(lua_State* L, std::string& out) {
  if (lua_gettop(L) < 1) {
    logMsg(kWarn, kOrigin, "Not enough parameters");
    return 1;
  }
  const std::size_t originalSize = out.size();
  Serializer serializer(L, out);
  const auto outcome = serializer.value();
  if (outcome == Serializer::Outcome::kWritten || outcome == Serializer::Outcome::kSkipped) return 0;
  out.resize(originalSize);
  return 1;
}

bool deserializeValue(lua_State* L, std::string_view text, std::string& error) {
  return evaluateChecked(L, text, holdsOnlyData, "Text is not a plain data value", error);
}

bool loadFunctionExpression(lua_State* L, std::string_view text, std::string& error) {
  return evaluateChecked(L, text, isOneFunction, "Text is not one function expression", error);
}

bool isLuaIdentifier(std::string_view text) {
  if (text.empty() || !isIdentifierStart(text.front())) return false;
  for (char c : text)
    if (!isIdentifierStart(c) && !isDigit(c)) return false;
  return !isReservedWord(text);
}

std::string luaStringLiteral(std::string_view text, char quote) {
  std::string literal(1, quote);
  for (unsigned char c : text) {
    if (c == static_cast<unsigned char>(quote) || c == '\\') {
      literal += '\\';
      literal += static_cast<char>(c);
    } else if (c == '\n') {
      literal += "\\n";
    } else if (c == '\r') {
      literal += "\\r";
    } else if (c == '\t') {
      literal += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      char escape[5];
      std::snprintf(escape, sizeof escape, "\\%03u", c);
      literal += escape;
    } else {
      literal += static_cast<char>(c);
    }
  }
  literal += quote;
  return literal;
}

std::string functionDumpText(lua_State* L, int index) {
  if (lua_type(L, index) != LUA_TFUNCTION) return {};
  lua_pushvalue(L, index);
  const std::string chunk = dumpTop(L);
  lua_pop(L, 1);
  if (chunk.empty()) return {};
  std::string text(kDumpOpen);
  appendHex(text, chunk);
  text += kDumpClose;
  return text;
}

bool loadFunctionDump(lua_State* L, std::string_view text, std::string& error) {
  const std::size_t open = text.find(kDumpOpen);
  const std::size_t close = open == std::string_view::npos ? open : text.find(kDumpClose, open);
  if (close == std::string_view::npos) {
    error = "Text holds no function dump";
    return false;
  }
  const std::string_view hex = text.substr(open + kDumpOpen.size(), close - open - kDumpOpen.size());
  if (hex.size() % 2 != 0) {
    error = "Function dump has an odd number of hexadecimal digits";
    return false;
  }
  const std::optional<std::string> decoded = hexDecode(hex);
  if (!decoded) {
    error = "Function dump holds a character that is not hexadecimal";
    return false;
  }
  const std::string& chunk = *decoded;
  if (!chunk.starts_with(kChunkSignature)) {
    error = "Function dump is not a Lua binary chunk";
    return false;
  }
  if (luaL_loadbuffer(L, chunk.data(), chunk.size(), "=functionDump") != 0) {
    error = lua_tostring(L, -1);
    lua_pop(L, 1);
    return false;
  }
  return true;
}

bool isFunctionDumpText(std::string_view text) {
  return trimControl(text).starts_with(kDumpOpen);
}

}  // namespace qrl
