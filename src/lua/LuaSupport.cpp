/*
 * Helpers shared by host code that works a Lua stack. They push texts and text tables, read
 * string-or-number pairs from a table into a KeyedTextList or HeaderMap through one generic walk,
 * and read and write globals and fields raw. They also follow a path of keys, and give module
 * functions their argument-count check and their nil-plus-message answers.
 */
#include "lua/LuaSupport.h"

#include "logging/Logger.h"

namespace qrl::lua {
namespace {

template <typename Entries>
void pushEntries(lua_State* L, const Entries& entries) {
  lua_createtable(L, 0, static_cast<int>(entries.size()));
  for (const auto& [key, value] : entries) {
    pushText(L, key);
    pushText(L, value);
    lua_rawset(L, -3);
  }
}

template <typename Store>
void readPairs(lua_State* L, int index, const Store& store) {
  // Made absolute because the pushes below shift relative indexes; with 3 values on the stack, -1
  // becomes 3.
  index = index > 0 ? index : lua_gettop(L) + index + 1;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    if (isText(L, -2) && isText(L, -1)) {
      lua_pushvalue(L, -2);  // converting the key itself would disturb lua_next
      // store receives the key copy (at -1) and the value (at -2); the views last only until the
      // pops below.
      store(argumentText(L, -1), argumentText(L, -2));
      lua_pop(L, 1);
    }
    // Pops the value and keeps the key, which lua_next needs for the next step.
    lua_pop(L, 1);
  }
}

}  // namespace

void readTextPairs(lua_State* L, int index, KeyedTextList& out) {
  readPairs(L, index, [&out](std::string_view key, std::string_view value) { out[std::string(key)] = value; });
}

void readTextPairs(lua_State* L, int index, HeaderMap& out) {
  readPairs(L, index, [&out](std::string_view key, std::string_view value) { out.set(key, value); });
}

void pushText(lua_State* L, std::string_view text) {
  lua_pushlstring(L, text.data(), text.size());
}

void pushTextTable(lua_State* L, const KeyedTextList& entries) {
  pushEntries(L, entries);
}

void pushTextTable(lua_State* L, const HeaderMap& entries) {
  pushEntries(L, entries);
}

bool isText(lua_State* L, int index) {
  const int type = lua_type(L, index);
  return type == LUA_TSTRING || type == LUA_TNUMBER;
}

std::string_view argumentText(lua_State* L, int index) {
  std::size_t length = 0;
  const char* text = lua_tolstring(L, index, &length);
  return text != nullptr ? std::string_view(text, length) : std::string_view();
}

void pushGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  lua_rawget(L, LUA_GLOBALSINDEX);
}

void setGlobal(lua_State* L, const char* name) {
  lua_pushstring(L, name);
  // Moves the name below the value (… value, name becomes … name, value) to give rawset the
  // key-then-value order it pops.
  lua_insert(L, -2);
  lua_rawset(L, LUA_GLOBALSINDEX);
}

void pushField(lua_State* L, int index, const char* name) {
  // Made absolute first, since pushing the name would shift a negative index by one.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  lua_pushstring(L, name);
  lua_rawget(L, index);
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
    // A string key that finds nothing is retried as a numeric key when the part reads as a number,
    // so the part "2" reaches t[2].
    if (lua_isnil(L, -1)) {
      lua_pushlstring(L, part.data(), part.size());
      if (lua_isnumber(L, -1)) {
        const lua_Number number = lua_tonumber(L, -1);
        // Drops the nil result and the string copy, so the table is on top again for the numeric
        // lookup.
        lua_pop(L, 2);
        lua_pushnumber(L, number);
        lua_rawget(L, -2);
      } else {
        lua_pop(L, 1);
      }
    }
    // Removes the table this step started from, so each step leaves only its result in that place.
    lua_remove(L, -2);
  }
}

const char* errorMessage(lua_State* L) {
  const char* message = lua_tostring(L, -1);
  return message != nullptr ? message : "(error object is not a string)";
}

void validateParameterCount(lua_State* L, int minimum, int maximum) {
  const int count = lua_gettop(L);
  if (count < minimum) {
    logMsg(kWarn, "luaBindings::validateParameterCount", "Not enough parameters");
    // luaL_error does not return, so a short count never reaches the maximum check.
    luaL_error(L, "This functon requires at least %d parameters", minimum);
  }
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

void registerModule(lua_State* L, const char* moduleName, const luaL_Reg* functions, const char* alias) {
  // luaL_register leaves the module table on the stack. It is copied for the alias and popped at
  // the end, so the stack returns to its height on entry.
  luaL_register(L, moduleName, functions);
  if (alias != nullptr) {
    lua_pushvalue(L, -1);
    lua_setglobal(L, alias);
  }
  lua_pop(L, 1);
}

}  // namespace qrl::lua
