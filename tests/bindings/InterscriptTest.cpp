// cv_script: the scenarios of lua/interscript.lua run side by side in one
// real registry, as scripts of a host do, each driving scripts of its own
// that manage and call one another; and the module in a state that has no
// registry.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "lua/LuaUniverse.h"
#include "config/Configurator.h"
#include "scripting/ScriptResource.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

constexpr const char* kScenarios[] = {"manage", "content", "callbacks", "crossfire", "removal"};

TEST(Interscript, ScenariosRunSideBySide) {
  test::TempDir directory;
  const std::string scripts = directory.file("scripts");
  std::filesystem::create_directory(scripts);
  std::filesystem::copy_file(std::string(QRL_LUA_TESTS_DIR) + "/interscript.lua", scripts + "/interscript.lua");
  test::writeFile(directory.file("host.cfg"), "script_directory = " + scripts + "\nconfig_file_path = " +
                                                  directory.path() +
                                                  "\nscript_resource_host = localhost\nscript_resource_port = 8001\n");
  Configurator config(directory.file("host.cfg"));
  ASSERT_EQ(config.initialize(), 0);
  ScriptResource registry(openHostModules);
  ASSERT_EQ(registry.initialize(&config, ""), 0);

  for (const char* scenario : kScenarios) {
    std::string message;
    ASSERT_EQ(registry.addScript(scenario, "interscript.lua", {{"scenario", scenario}}, message, ""), 200) << message;
  }
  for (const char* scenario : kScenarios) {
    std::string status;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (registry.getScriptStatus(scenario, status) == 200 && status != "Finished" &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    std::string result;
    registry.getScriptResult(scenario, result);
    EXPECT_EQ(result, "ok") << scenario << " (" << status << ")";
  }
}

// A state that belongs to no registry (as in a tool that runs scripts on
// their own): every function says so, setProperties by its answer.
TEST(Interscript, WithoutARegistry) {
  LuaUniverse universe;
  std::lock_guard lock(universe);
  std::string result;
  const int status = universe.protectedCall(
      [&result](lua_State* L) {
        luaL_openlibs(L);
        openHostModules(L);
        const char* source = R"(
          local answers = { tostring(ps_script == cv_script) }
          for _, call in ipairs({
            function() return cv_script.getScriptList() end,
            function() return cv_script.addScript("a", "a.lua") end,
            function() return cv_script.executeCallback("a", "GET") end,
            function() return cv_script.getStatus("") end,
            function() return cv_script.setProperties("a", {}) end,
          }) do
            answers[#answers + 1] = select(2, pcall(call))
          end
          return table.concat(answers, "|"))";
        if (luaL_dostring(L, source) != 0) lua_error(L);
        result = lua_tostring(L, -1);
      },
      result);
  ASSERT_EQ(status, 0) << result;
  EXPECT_EQ(result,
            "true|Error getting script resource instance|Error getting script resource instance|"
            "Error getting script resource instance|Could not get script name|-1");
}

}  // namespace
}  // namespace qrl
