// The Lua test scripts in tests/bindings/lua, each run as a real script of
// the host (standard libraries, host modules, p_data). A script returns
// "ok" or a description of what went wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bindings/HostModules.h"
#include "scripting/LuaScriptProxy.h"

namespace qrl {
namespace {

std::string resultOfScript(const std::string& name) {
  luaScriptProxy proxy(openHostModules);
  if (proxy.initialize(name, std::string(QRL_LUA_TESTS_DIR) + "/" + name, {}, {}, "", "", "") != 0) {
    return "(not initialized)";
  }
  proxy.runScript(-1);
  if (!proxy.waitFinished(std::chrono::seconds(60))) return "(still running)";
  return proxy.getResult();
}

TEST(LuaScripts, Convert) {
  EXPECT_EQ(resultOfScript("convert.lua"), "ok");
}

TEST(LuaScripts, InfoTablesAndDataShapes) {
  EXPECT_EQ(resultOfScript("infotable.lua"), "ok");
}

}  // namespace
}  // namespace qrl
