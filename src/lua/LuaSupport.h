// The host's auxiliary Lua library: what host code that works a Lua stack
// shares, in namespace qrl::lua (lua::pushText, lua::validateParameterCount).
//
// Module functions are thin C-style entries: they read their arguments
// (raising Lua errors for wrong counts), call C++ helpers that do the work
// and return plain results, and only then push results or raise errors.
// Lua errors leave a function by longjmp, so no C++ object with a
// destructor may be alive in a frame when a call that can raise is made;
// the only errors tolerated there are Lua's memory errors. Work that blocks
// runs in a C++ helper under an UnlockedScope (lua/LuaUniverse.h).
//
//   int l_twice(lua_State* L) {
//     lua::validateParameterCount(L, 1, 1);  // may raise: nothing to destroy yet
//     if (!lua_isstring(L, 1)) return lua::invalidParameter(L, "lua_example::l_twice");
//     {
//       const std::string text = twice(lua::argumentText(L, 1));
//       lua::pushText(L, text);  // may raise a memory error only
//     }
//     return 1;
//   }
//
// Globals and fields are read and written raw, so that metatables a script
// or a configuration file sets never run inside the host. Every push may
// raise a memory error.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>
#include <vector>

#include "platform/KeyedTextList.h"

namespace qrl::lua {

// Restores the stack top it found when it goes away.
class StackGuard {
 public:
  explicit StackGuard(lua_State* L) : L_(L), top_(lua_gettop(L)) {}
  ~StackGuard() { lua_settop(L_, top_); }
  StackGuard(const StackGuard&) = delete;
  StackGuard& operator=(const StackGuard&) = delete;

 private:
  lua_State* L_;
  int top_;
};

// Pushes the bytes of `text`.
void pushText(lua_State* L, std::string_view text);
// Pushes a new table holding every name and value as texts.
void pushTextTable(lua_State* L, const KeyedTextList& entries);
void pushTextTable(lua_State* L, const HeaderMap& entries);

// Adds every pair of the table at `index` whose key and value are both
// texts (strings or numbers) to `out`, as texts; other pairs are skipped.
void readTextPairs(lua_State* L, int index, KeyedTextList& out);
void readTextPairs(lua_State* L, int index, HeaderMap& out);

// True for a string or a number (which Lua converts to text).
bool isText(lua_State* L, int index);
// The bytes of the string at `index` (a number there is converted to its
// text in place); empty for any other type. The view lives as long as the
// value stays on the stack.
std::string_view argumentText(lua_State* L, int index);

// Pushes the global `name`.
void pushGlobal(lua_State* L, const char* name);
// Pops a value into the global `name`.
void setGlobal(lua_State* L, const char* name);
// Pushes field `name` of the table at `index`.
void pushField(lua_State* L, int index, const char* name);
// Replaces the table on top of the stack by the value found by following
// `parts` from it; nil when a step is missing or not a table. A part that
// reads as a number also finds a numeric key.
void descend(lua_State* L, const std::vector<std::string>& parts);
// The error message on top of the stack (left there), also when it is not
// a string.
const char* errorMessage(lua_State* L);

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

// Registers `functions` as the global table `moduleName` (luaL_register)
// and stores the same table as the global `alias` when one is given.
void registerModule(lua_State* L, const char* moduleName, const luaL_Reg* functions, const char* alias = nullptr);

}  // namespace qrl::lua
