// The logger modules: `logger` (origin and finished message) and `log`
// (origin, format and arguments; also stored as `cv_logger`).
//
//   logger.<level>(origin, message)   level: trace debug info warn error audit force
//   logger.setLevel(name)             the console threshold, by level name
//   log.<level>(origin, format, ...)  arguments go through tostring, then string.format
//   log.data_bytes(origin, bytes)     "0xNN " per byte, at trace level
//   log.setLevel(name)
//   log.new(origin)                   a table of the seven level functions bound to origin
//
// A "%" in a message that is not part of "%%" is logged as "$", and "%%" as
// "%". Every call logs one line with the caller's origin; nothing happens
// when there is no logger. Every record, whatever the thresholds, also goes
// to the script's own log (LuaUniverse::scriptLog()) as it was given, and
// so do the lines of the global print(), which otherwise prints as Lua's.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>

namespace qrl {

void openLoggerModules(lua_State* L);

// The message as it is logged: "%%" becomes "%", any other "%" becomes "$".
std::string protectPercents(std::string_view message);

}  // namespace qrl
