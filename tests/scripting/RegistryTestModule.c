/* A Lua C module that hands scripts a function of the test program that
   loads it (resolved when the module is loaded). */
#include <lua.h>

int registryTestRemoveSelf(lua_State* L);

int luaopen_registrytest(lua_State* L) {
  lua_register(L, "removeSelf", registryTestRemoveSelf);
  return 0;
}
