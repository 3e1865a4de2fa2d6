// What every Lua module of the host shares.
//
// Module functions are thin C-style entries: they read their arguments
// (raising Lua errors for wrong counts), call C++ helpers that do the work
// and return plain results, and only then push results or raise errors.
// Lua errors leave a function by longjmp, so no C++ object with a
// destructor may be alive in a frame when a call that can raise is made;
// the only errors tolerated there are Lua's memory errors. Work that blocks
// runs in a C++ helper under an UnlockedScope (scripting/LuaUniverse.h).
#pragma once

#include <lua.hpp>
#include <string_view>

namespace qrl {

// Checks the number of arguments: fewer than `minimum` raises "This functon
// requires at least <minimum> parameters", more than `maximum` (when
// `maximum` > 0) raises "This functon only can handle <maximum> parameters".
void validateParameterCount(lua_State* L, int minimum, int maximum);

// The answer to an argument of the wrong type: logs WARN `message` with
// `origin` and returns the two results nil and "Invalid parameter".
int invalidParameter(lua_State* L, const char* origin, const char* message = "Input parameter is not a string");

// The answer to an operation that failed: logs WARN `text` with `origin`
// and returns the two results nil and `text`.
int operationFailed(lua_State* L, const char* origin, const char* text);

// The bytes of the string at `index` (a number there is converted to its
// text in place); empty for any other type. The view lives as long as the
// value stays on the stack.
std::string_view argumentText(lua_State* L, int index);

// Registers `functions` as the global table `moduleName` (luaL_register)
// and stores the same table as the global `alias` when one is given.
void registerModule(lua_State* L, const char* moduleName, const luaL_Reg* functions, const char* alias = nullptr);

}  // namespace qrl
