// Reads arbitrary text as a Lua value (deserializeValue) and as a function
// expression (loadFunctionExpression).
//
// A value that reads back must write out as one line that reads again. The
// first two writings may turn numeric strings into numbers and round numbers
// to 14 digits; from then on writing and reading change nothing. Reading never
// runs code: every function a text could reach aborts. What a value holds is
// bounded by the size of its text. A function expression that compiles must dump, load
// from its dump and dump to the same bytes. The stack stays balanced.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "LuaCompare.h"
#include "lua/LuaValueText.h"

namespace {

using namespace qrl;

int forbidden(lua_State*) {
  std::abort();
}

// Replaces every function of the table at `index` by `forbidden`.
void forbidFunctions(lua_State* L, int index) {
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    const bool isFunction = lua_isfunction(L, -1);
    lua_pop(L, 1);
    if (!isFunction) continue;
    lua_pushvalue(L, -1);
    lua_pushcfunction(L, forbidden);
    lua_rawset(L, index);  // replacing an existing field keeps the traversal valid
  }
}

// A state with the standard libraries in which every library function, and
// every global a text names that does not exist, aborts.
lua_State* state() {
  static lua_State* const L = [] {
    lua_State* made = luaL_newstate();
    luaL_openlibs(made);
    lua_pushvalue(made, LUA_GLOBALSINDEX);
    lua_pushnil(made);
    while (lua_next(made, -2) != 0) {
      if (lua_istable(made, -1)) forbidFunctions(made, lua_gettop(made));
      lua_pop(made, 1);
    }
    forbidFunctions(made, lua_gettop(made));
    lua_newtable(made);
    lua_pushcfunction(made, forbidden);
    lua_setfield(made, -2, "__index");
    lua_setmetatable(made, -2);
    lua_pop(made, 1);
    return made;
  }();
  return L;
}

bool isOneLine(const std::string& text) {
  return text.find_first_of("\r\n") == std::string::npos;
}

// The text form of the value on top (popped); aborts when it cannot be written.
std::string written(lua_State* L) {
  std::string text;
  if (serialize_lua(L, text) != 0 || !isOneLine(text)) std::abort();
  return text;
}

void readBack(lua_State* L, const std::string& text) {
  std::string error;
  if (!deserializeValue(L, text, error)) std::abort();
}

void checkValue(lua_State* L, std::string_view text) {
  std::string error;
  lua_gc(L, LUA_GCCOLLECT, 0);
  const int before = lua_gc(L, LUA_GCCOUNT, 0);
  if (!deserializeValue(L, text, error)) {
    if (lua_gettop(L) != 0 || error.empty()) std::abort();
    return;
  }
  if (lua_gettop(L) != 1) std::abort();
  lua_gc(L, LUA_GCCOLLECT, 0);
  const long grownBytes = (static_cast<long>(lua_gc(L, LUA_GCCOUNT, 0)) - before) * 1024;
  if (grownBytes > 64 * static_cast<long>(text.size()) + 16384) std::abort();

  std::string form;
  if (serialize_lua(L, form) != 0) {  // nil, or nesting too deep to write
    lua_settop(L, 0);
    return;
  }
  if (!isOneLine(form)) std::abort();
  // The first round turns numeric strings into numbers, written with all their
  // digits; the second rounds those to 14 digits.
  for (int round = 0; round < 2; ++round) {
    readBack(L, form);
    form = written(L);
  }
  readBack(L, form);
  lua_pushvalue(L, -1);
  readBack(L, written(L));
  if (lua_gettop(L) != 2 || !fuzz::sameLuaValue(L, 1, 2)) std::abort();
  lua_settop(L, 0);
}

void checkFunction(lua_State* L, std::string_view text) {
  std::string error;
  if (!loadFunctionExpression(L, text, error)) {
    if (lua_gettop(L) != 0 || error.empty()) std::abort();
    return;
  }
  if (lua_gettop(L) != 1 || !lua_isfunction(L, -1) || lua_iscfunction(L, -1)) std::abort();
  const std::string dump = functionDumpText(L, -1);
  lua_pop(L, 1);
  if (dump.empty() || !loadFunctionDump(L, dump, error) || functionDumpText(L, -1) != dump) std::abort();
  lua_pop(L, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lua_State* L = state();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  checkValue(L, text);
  checkFunction(L, text);
  lua_gc(L, LUA_GCCOLLECT, 0);  // so that libFuzzer's leak check finds nothing left over
  return 0;
}
