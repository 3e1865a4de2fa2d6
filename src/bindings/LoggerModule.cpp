/*
 * Binds the host logger to Lua as the tables logger and log, and replaces the global print. Each
 * level function builds its text while the interpreter lock is held and writes it unchanged to the
 * universe's script log. It then hands a percent-protected copy to the process logger with the
 * lock released. logger functions take a finished message; log functions first pass extra
 * arguments through tostring and string.format, and log.new binds a copy of the origin into the
 * seven log functions.
 */
#include "bindings/LoggerModule.h"

#include <cstdio>

#include "logging/Logger.h"
#include "lua/LuaUniverse.h"

namespace qrl {
namespace {

// Posting a record may wait for room in the logger's queue, so the
// interpreter lock is given up meanwhile.
void writeLine(lua_State* L, int level, const char* origin, std::string_view message) {
  // The script log gets the message as given, percent signs included and whatever the logger's
  // thresholds; with no universe or no script log this step is skipped.
  if (const LuaUniverse* universe = LuaUniverse::of(L); universe != nullptr && universe->scriptLog() != nullptr) {
    universe->scriptLog()->append(level, origin, message);
  }
  logger* log = logger::instance();
  if (log == nullptr) return;
  // The copy is made before the lock is released, so the logger reads only text owned here; it
  // goes in as the argument of "%s", never as the format itself.
  const std::string line = protectPercents(message);
  UnlockedScope unlocked(L);
  log->log(level, origin, nullptr, "%s", line.c_str());
}

std::string_view checkedText(lua_State* L, int index) {
  std::size_t length = 0;
  const char* text = luaL_checklstring(L, index, &length);
  return {text, length};
}

template <int Level>
int l_logger_level(lua_State* L) {
  // The message is taken whole, so a "%" in it is only protected, never used as a format.
  const char* origin = luaL_checkstring(L, 1);
  const std::string_view message = checkedText(L, 2);
  writeLine(L, Level, origin, message);
  return 0;
}

// log.<level>(origin, format, ...): with arguments, the message is
// string.format(format, tostring(argument)...), called through the globals.
template <int Level>
int l_log_level(lua_State* L) {
  // With exactly two arguments string.format is not called, so the format text is logged as it is
  // and only protectPercents touches its "%" signs.
  const char* origin = luaL_checkstring(L, 1);
  luaL_checkstring(L, 2);
  const int count = lua_gettop(L);
  if (count > 2) {
    // Each extra argument is replaced in place by its tostring result, so string.format sees only
    // strings; log.info("o", "n=%s", 5) formats "n=%s" with "5".
    for (int i = 3; i <= count; ++i) {
      lua_getglobal(L, "tostring");
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      lua_replace(L, i);
    }
    lua_getglobal(L, "string");
    lua_getfield(L, -1, "format");
    lua_remove(L, -2);
    // Pushes the format and every converted argument, count - 1 values in all, and the single
    // result overwrites the format at index 2.
    for (int i = 2; i <= count; ++i) lua_pushvalue(L, i);
    lua_call(L, count - 1, 1);
    lua_replace(L, 2);
  }
  std::size_t length = 0;
  // Index 2 now holds either the checked format or the formatted result; a value that
  // lua_tolstring cannot turn into text logs nothing.
  const char* message = lua_tolstring(L, 2, &length);
  if (message != nullptr) writeLine(L, Level, origin, {message, length});
  return 0;
}

// The functions of a table made by log.new: the bound origin goes first.
template <int Level>
int l_bound_level(lua_State* L) {
  // Inserting the upvalue at index 1 shifts every argument up by one, so t.info("x=%s", 1) runs as
  // log.info(origin, "x=%s", 1).
  lua_pushvalue(L, lua_upvalueindex(1));
  lua_insert(L, 1);
  return l_log_level<Level>(L);
}

std::string hexBytes(std::string_view bytes) {
  // Each byte becomes five characters: "0x", two upper-case hex digits and a space. The bytes 0x0A
  // and 0xFF give "0x0A 0xFF ", trailing space included.
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.size() * 5);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    text += "0x";
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0x0F];
    text += ' ';
  }
  return text;
}

void writeDataBytes(lua_State* L, const char* origin, std::string_view bytes) {
  // The hex text contains no "%", so unlike writeLine it reaches the logger without
  // protectPercents.
  const std::string text = hexBytes(bytes);
  if (const LuaUniverse* universe = LuaUniverse::of(L); universe != nullptr && universe->scriptLog() != nullptr) {
    universe->scriptLog()->append(kTrace, origin, text);
  }
  logger* log = logger::instance();
  if (log == nullptr) return;
  UnlockedScope unlocked(L);
  log->log(kTrace, origin, nullptr, "%s", text.c_str());
}

int l_data_bytes(lua_State* L) {
  const char* origin = luaL_checkstring(L, 1);
  // Only a real string is dumped; a number, nil or any other type returns without logging.
  if (lua_type(L, 2) != LUA_TSTRING) return 0;
  std::size_t length = 0;
  const char* bytes = lua_tolstring(L, 2, &length);
  writeDataBytes(L, origin, {bytes, length});
  return 0;
}

// print(...) as Lua's own (tostring of each argument, tab-separated, on
// standard output), with the line also in the script's log.
int l_print(lua_State* L) {
  const int count = lua_gettop(L);
  // tostring stays at index count + 1 and is copied for each call, so a script that redefines the
  // global changes how print renders values.
  lua_getglobal(L, "tostring");
  luaL_Buffer line;
  luaL_buffinit(L, &line);
  for (int i = 1; i <= count; ++i) {
    lua_pushvalue(L, count + 1);
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    if (lua_tostring(L, -1) == nullptr) return luaL_error(L, "'tostring' must return a string to 'print'");
    if (i > 1) luaL_addchar(&line, '\t');
    luaL_addvalue(&line);
  }
  luaL_pushresult(&line);
  std::size_t length = 0;
  const char* text = lua_tolstring(L, -1, &length);
  // Written with its length, so zero bytes inside values reach standard output; a call with no
  // arguments prints an empty line.
  std::fwrite(text, 1, length, stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  // The line goes to the script log at info with the origin "print", but never to the process
  // logger.
  if (const LuaUniverse* universe = LuaUniverse::of(L); universe != nullptr && universe->scriptLog() != nullptr) {
    universe->scriptLog()->append(kInfo, "print", {text, length});
  }
  return 0;
}

int l_setLevel(lua_State* L) {
  const char* name = luaL_checkstring(L, 1);
  // With no logger the call does nothing and raises nothing.
  if (logger* log = logger::instance()) log->setLevel(name);
  return 0;
}

struct BoundLevel {
  const char* name;
  lua_CFunction function;
};
constexpr BoundLevel kBoundLevels[] = {
    {"trace", l_bound_level<kTrace>}, {"debug", l_bound_level<kDebug>}, {"info", l_bound_level<kInfo>},
    {"warn", l_bound_level<kWarn>},   {"error", l_bound_level<kError>}, {"audit", l_bound_level<kAudit>},
    {"force", l_bound_level<kForce>},
};

int l_new(lua_State* L) {
  luaL_checkstring(L, 1);
  lua_createtable(L, 0, static_cast<int>(std::size(kBoundLevels)));
  for (const BoundLevel& level : kBoundLevels) {
    // Each closure gets its own copy of the origin as upvalue 1; luaL_checkstring has already
    // turned a numeric origin into text in place.
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, level.function, 1);
    lua_setfield(L, -2, level.name);
  }
  return 1;
}

constexpr luaL_Reg kLoggerFunctions[] = {
    {"trace", l_logger_level<kTrace>}, {"debug", l_logger_level<kDebug>}, {"info", l_logger_level<kInfo>},
    {"warn", l_logger_level<kWarn>},   {"error", l_logger_level<kError>}, {"audit", l_logger_level<kAudit>},
    {"force", l_logger_level<kForce>}, {"setLevel", l_setLevel},          {nullptr, nullptr},
};

constexpr luaL_Reg kLogFunctions[] = {
    {"trace", l_log_level<kTrace>}, {"debug", l_log_level<kDebug>}, {"info", l_log_level<kInfo>},
    {"warn", l_log_level<kWarn>},   {"error", l_log_level<kError>}, {"audit", l_log_level<kAudit>},
    {"force", l_log_level<kForce>}, {"data_bytes", l_data_bytes},   {"setLevel", l_setLevel},
    {"new", l_new},                 {nullptr, nullptr},
};

}  // namespace

// A single pass: "%%" collapses to "%" and skips its second sign, and any other "%" becomes "$".
// So "50% of 100%%" is logged as "50$ of 100%", and a trailing "%" becomes "$".
std::string protectPercents(std::string_view message) {
  std::string text;
  text.reserve(message.size());
  for (std::size_t i = 0; i < message.size(); ++i) {
    if (message[i] != '%') {
      text += message[i];
    } else if (i + 1 < message.size() && message[i + 1] == '%') {
      text += '%';
      ++i;
    } else {
      text += '$';
    }
  }
  return text;
}

void openLoggerModules(lua_State* L) {
  // luaL_register leaves each table on the stack. logger's is popped, and log's stays until
  // lua_setglobal stores it again as cv_logger and pops it.
  luaL_register(L, "logger", kLoggerFunctions);
  lua_pop(L, 1);
  luaL_register(L, "log", kLogFunctions);
  lua_setglobal(L, "cv_logger");
  // Replaces the base library's print for the whole state.
  lua_register(L, "print", l_print);
}

}  // namespace qrl
