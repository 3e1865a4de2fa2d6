// The Lua test scripts in tests/bindings/lua, each run as a real script of
// the host (standard libraries, host modules, p_data). A script returns
// "ok" or a description of what went wrong.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "TestSupport.h"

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

TEST(LuaScripts, DirectoriesAndArchives) {
  test::TempDir root;
  ::setenv("QRL_DIR_TEST_ROOT", root.path().c_str(), 1);
  EXPECT_EQ(resultOfScript("directory.lua"), "ok");
}

}  // namespace
}  // namespace qrl
