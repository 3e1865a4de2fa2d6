// Deep comparison of Lua values for the fuzz targets that read values back.
#pragma once

#include <lua.hpp>

namespace qrl::fuzz {

bool sameLuaValue(lua_State* L, int a, int b);

struct EntryCount {
  int entries = 0;
  int tableKeys = 0;  // entries keyed by a table
  bool operator==(const EntryCount&) const = default;
};

inline EntryCount countEntries(lua_State* L, int table) {
  EntryCount count;
  lua_pushnil(L);
  while (lua_next(L, table) != 0) {
    ++count.entries;
    if (lua_istable(L, -2)) ++count.tableKeys;
    lua_pop(L, 1);
  }
  return count;
}

// Every entry of the table at `a` is in the table at `b` with an equal value.
// Entries keyed by tables are skipped, since a table read back is a new table.
inline bool entriesWithin(lua_State* L, int a, int b) {
  lua_pushnil(L);
  while (lua_next(L, a) != 0) {
    if (lua_istable(L, -2)) {
      lua_pop(L, 1);
      continue;
    }
    lua_pushvalue(L, -2);
    lua_rawget(L, b);
    const bool same = sameLuaValue(L, lua_gettop(L) - 1, lua_gettop(L));
    lua_pop(L, 2);
    if (!same) {
      lua_pop(L, 1);
      return false;
    }
  }
  return true;
}

// True when the values at the absolute indices `a` and `b` are deeply equal;
// NaN equals NaN. Tables are equal when they have as many entries, as many of
// them keyed by tables, and every other entry of `a` is in `b` with an equal
// value (so `b` has no other).
inline bool sameLuaValue(lua_State* L, int a, int b) {
  if (lua_type(L, a) != lua_type(L, b) || !lua_checkstack(L, 8)) return false;
  switch (lua_type(L, a)) {
    case LUA_TNUMBER: {
      const lua_Number x = lua_tonumber(L, a);
      const lua_Number y = lua_tonumber(L, b);
      return x == y || (x != x && y != y);
    }
    case LUA_TTABLE: return countEntries(L, a) == countEntries(L, b) && entriesWithin(L, a, b);
    default: return lua_equal(L, a, b) != 0;
  }
}

}  // namespace qrl::fuzz
