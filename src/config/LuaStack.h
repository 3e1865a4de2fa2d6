// Helpers for the configurator's parent Lua state. Every access is raw, so that metatables a
// configuration file sets never run inside the host.
#pragma once

#include <lua.hpp>
#include <string>
#include <vector>

namespace qrl {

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

// Pushes the global `name`.
void pushGlobal(lua_State* L, const char* name);
// Pops a value into the global `name`.
void setGlobal(lua_State* L, const char* name);
// Pushes field `name` of the table at `index`.
void pushField(lua_State* L, int index, const char* name);
// The error message on top of the stack (left there), also when it is not a string.
const char* errorMessage(lua_State* L);
// Replaces the table on top of the stack by the value found by following `parts` from it; nil
// when a step is missing or not a table. A part that reads as a number also finds a numeric
// key.
void descend(lua_State* L, const std::vector<std::string>& parts);
// Sets the global p_data to a table holding an empty table `scripts`.
void resetPersistedTable(lua_State* L);

}  // namespace qrl
