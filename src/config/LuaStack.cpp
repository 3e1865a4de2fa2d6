/*
 * Raw stack helpers for the parent state: globals and fields are read and written with lua_rawget
 * and lua_rawset, and descend walks a key path, replacing the table on top of the stack with what
 * it finds there.
 */
#include "config/LuaStack.h"

namespace qrl {

void pushGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

void setGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

void pushField(lua_State* L, int index, const char* name) {
  // A negative index is made absolute first, because pushing the key would shift it by one.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  lua_pushstring(L, name);
  lua_rawget(L, index);
}

const char* errorMessage(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  return message != nullptr ? message : "(error object is not a string)";
}

void descend(lua_State* L, const std::vector<std::string>& parts) {
  for (const std::string& part : parts) {
    if (!lua_istable(L, -1)) {
      lua_pop(L, 1);
      lua_pushnil(L);
      return;
    }
    lua_pushlstring(L, part.data(), part.size());
    lua_rawget(L, -2);
    // A missing string key is tried again as a number, so the part "2" finds t[2] when t["2"] is
    // absent.
    if (lua_isnil(L, -1)) {
      lua_pushlstring(L, part.data(), part.size());
      if (lua_isnumber(L, -1)) {
        const lua_Number number = lua_tonumber(L, -1);
        lua_pop(L, 2);
        lua_pushnumber(L, number);
        lua_rawget(L, -2);
      } else {
        lua_pop(L, 1);
      }
    }
    lua_remove(L, -2);
  }
}

void resetPersistedTable(lua_State* L) {
  lua_newtable(L);
  lua_pushstring(L, "scripts");
  lua_newtable(L);
  lua_rawset(L, -3);
  setGlobal(L, "p_data");
}

}  // namespace qrl
