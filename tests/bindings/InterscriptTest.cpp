// cv_script through a real registry: the scenarios of lua/interscript.lua
// run side by side in one registry, as scripts of a host do, each driving
// scripts of its own that manage and call one another.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "bindings/HostModules.h"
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

}  // namespace
}  // namespace qrl
