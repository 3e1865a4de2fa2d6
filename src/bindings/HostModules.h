// The Lua modules every script state gets.
//
// openHostModules() opens them in the order of kHostModules (after Lua's
// standard libraries, before the search paths and the sandbox). A new
// module joins by adding one line to that table in HostModules.cpp. Each
// `open` function registers its globals, leaves the stack as it found it
// and may raise Lua errors (it runs in protected mode).
#pragma once

#include <lua.hpp>

namespace qrl {

struct HostModule {
  const char* name;
  void (*open)(lua_State* L);
};

void openHostModules(lua_State* L);

}  // namespace qrl
