/*
 * Holds the argument-count check, the failure answers and the module registration that the Lua
 * bindings share; each failure path logs at WARN before it raises or returns nil and a message.
 */
#include "bindings/ModuleSupport.h"

#include "logging/Logger.h"

namespace qrl {

void validateParameterCount(lua_State* L, int minimum, int maximum) {
  const int count = lua_gettop(L);
  // luaL_error does not return, so a call with too few arguments never reaches the second check.
  if (count < minimum) {
    logMsg(kWarn, "luaBindings::validateParameterCount", "Not enough parameters");
    luaL_error(L, "This functon requires at least %d parameters", minimum);
  }
  // A maximum of 0 or less means no upper bound.
  if (maximum > 0 && count > maximum) {
    logMsg(kWarn, "luaBindings::validateParameterCount", "Too many parameters");
    luaL_error(L, "This functon only can handle %d parameters", maximum);
  }
}

int invalidParameter(lua_State* L, const char* origin, const char* message) {
  logMsg(kWarn, origin, "%s", message);
  lua_pushnil(L);
  lua_pushliteral(L, "Invalid parameter");
  return 2;
}

int operationFailed(lua_State* L, const char* origin, const char* text) {
  logMsg(kWarn, origin, "%s", text);
  lua_pushnil(L);
  lua_pushstring(L, text);
  return 2;
}

std::string_view argumentText(lua_State* L, int index) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

void registerModule(lua_State* L, const char* moduleName, const luaL_Reg* functions, const char* alias) {
  luaL_register(L, moduleName, functions);
  if (alias != nullptr) {
    // lua_setglobal consumes the copy, and the final pop removes the table luaL_register left, so
    // the stack ends as it began.
    lua_pushvalue(L, -1);
    lua_setglobal(L, alias);
  }
  lua_pop(L, 1);
}

}  // namespace qrl
