// The script registry with real scripts and a flat configuration file.
#include "scripting/ScriptResource.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "config/Configurator.h"
#include "lua/LuaUniverse.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

// AScriptCanRemoveItself sets this before its script starts. registryTestRemoveSelf reads it,
// since a function registered with Lua receives only the lua_State.
ScriptResource* gRegistry = nullptr;

}  // namespace
}  // namespace qrl

// Lua: removeSelf() removes the calling script through the registry, as a
// module function does it (without the interpreter lock). Scripts load it
// from the test's helper library with package.loadlib.
extern "C" int registryTestRemoveSelf(lua_State* L) {
  // The name comes from p_data.name, which holds the name the script was added under.
  lua_getglobal(L, "p_data");
  lua_getfield(L, -1, "name");
  const std::string name = lua_tostring(L, -1);
  int code = 0;
  {
    // The interpreter lock is given back for the call and taken again when the scope ends, before
    // the code is pushed onto the Lua stack.
    qrl::UnlockedScope unlocked(L);
    std::string message;
    // This passes false, unlike the removal in PersistedScriptsAndPropertiesSurviveARestart, which
    // passes true and sees the script file deleted.
    code = qrl::gRegistry->removeScript(name, message, false);
  }
  lua_pushinteger(L, code);
  return 1;
}

namespace qrl {
namespace {

// Keeps a script "Running" until a stop clears p_data.run. Any text appended after it runs only
// while the script is ending.
constexpr const char* kServeUntilStopped = "while p_data.run do cv_utils.psleep(60000) end\n";

class ScriptResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // script_directory points to scripts/ inside the temporary directory, where writeScript puts
    // its files. Script files are named relative to it.
    test::writeFile(directory.file("host.cfg"),
                    "script_directory = " + directory.file("scripts") + "\nconfig_file_path = " + directory.path() +
                        "\nscript_resource_host = localhost\nscript_resource_port = 8001\n"
                        "script_resource_ssl = false\nscript_resource_authenticate = false\n");
    start();
  }

  // A registry (again) on the configuration file as it is now.
  void start() {
    // The registry was initialized with config.get(), so it is destroyed first, before the
    // Configurator it points to is replaced.
    registry.reset();
    config = std::make_unique<Configurator>(directory.file("host.cfg"));
    ASSERT_EQ(config->initialize(), 0);
    registry = std::make_unique<ScriptResource>(openHostModules);
    ASSERT_EQ(registry->initialize(config.get(), ""), 0);
  }

  void writeScript(const std::string& file, const std::string& source) {
    test::writeFile(directory.file("scripts/" + file), source);
  }

  std::string statusOf(const std::string& name) {
    std::string status;
    // The return code is ignored. A name the registry does not know reads as "Not Found".
    registry->getScriptStatus(name, status);
    return status;
  }

  test::TempDir directory;
  std::unique_ptr<Configurator> config;
  std::unique_ptr<ScriptResource> registry;
  std::string message;
};

TEST_F(ScriptResourceTest, ShortContentScriptsRunWhileTheCallerWaits) {
  // A content script with max_run_time 5 runs within the call: it answers 200 with its result "2",
  // is not kept, and its temporary file Script_calc.tmp is gone. With max_run_time 1 the endless
  // loop gives 500 "Script timed out".
  EXPECT_EQ(registry->addScript("calc", "", {{"max_run_time", "5"}}, message, "return 1 + 1"), 200);
  EXPECT_EQ(message, "2");
  EXPECT_EQ(statusOf("calc"), "Not Found");
  EXPECT_FALSE(std::filesystem::exists(directory.file("scripts/Script_calc.tmp")));

  EXPECT_EQ(registry->addScript("slow", "", {{"max_run_time", "1"}}, message,
                                "while p_data.run do cv_utils.psleep(10) end"),
            500);
  EXPECT_EQ(message, "Script timed out");
  EXPECT_EQ(statusOf("slow"), "Not Found");
}

TEST_F(ScriptResourceTest, LongContentScriptsRunInTheBackgroundUntilCleanedUp) {
  // With max_run_time 60 the same kind of call answers 202 and leaves the script running. Cleanup
  // removes only finished scripts, so the first pass removes 0.
  EXPECT_EQ(registry->addScript("bg", "", {{"max_run_time", "60"}}, message,
                                "while not p_data.done do cv_utils.psleep(5) end return 5"),
            202);
  EXPECT_EQ(message, "Accepted - Script Status: Running");
  EXPECT_EQ(registry->cleanupFinishedScripts(message), 200);
  EXPECT_EQ(message, "Removed 0 scripts.");
  // Setting done ends the loop, so the script finishes with result "5". It stays registered until
  // cleanupFinishedScripts removes it, and after that its result is 404 "Not Found".
  EXPECT_EQ(registry->setScriptProperties("bg", {{"done", "yes"}}, message), 200);
  while (statusOf("bg") != "Finished") std::this_thread::sleep_for(1ms);
  std::string result;
  EXPECT_EQ(registry->getScriptResult("bg", result), 200);
  EXPECT_EQ(result, "5");
  EXPECT_EQ(registry->removeScript("bg", message, true), 404);
  EXPECT_EQ(registry->cleanupFinishedScripts(message), 200);
  EXPECT_EQ(message, "Removed 1 scripts.");
  EXPECT_EQ(registry->getScriptResult("bg", result), 404);
  EXPECT_EQ(result, "Not Found");
}

TEST_F(ScriptResourceTest, FailedScriptsAreToldFromSuccessfulOnes) {
  writeScript("ok.lua", "return 'fine'");
  writeScript("bad.lua", "local x = 1\nerror('broke here')\n");
  writeScript("syntax.lua", "local x = 1\nx = = 2\n");
  ASSERT_EQ(registry->addScript("ok", "ok.lua", {}, message, ""), 200);
  ASSERT_EQ(registry->addScript("bad", "bad.lua", {}, message, ""), 200);
  while (statusOf("ok") != "Finished" || statusOf("bad") != "Finished") std::this_thread::sleep_for(1ms);

  ScriptSummary ok;
  ASSERT_EQ(registry->describeScript("ok", ok), 200);
  EXPECT_EQ(ok.result, "fine");
  EXPECT_EQ(ok.file, "ok.lua");
  // A script added from a file is persisted, and a successful run leaves failure empty.
  EXPECT_TRUE(ok.persisted);
  EXPECT_FALSE(ok.failure);
  ScriptSummary bad;
  ASSERT_EQ(registry->describeScript("bad", bad), 200);
  EXPECT_EQ(bad.status, "Finished");
  ASSERT_TRUE(bad.failure);
  EXPECT_EQ(bad.failure->message, "broke here");
  EXPECT_EQ(bad.failure->file, "bad.lua");
  EXPECT_EQ(bad.failure->line, 2);
  EXPECT_EQ(registry->describeScript("nobody", bad), 404);

  // A file that does not compile is refused with Lua's message; a content
  // script's temporary file goes with it.
  EXPECT_EQ(registry->addScript("syntax", "syntax.lua", {}, message, ""), 400);
  EXPECT_EQ(message, "syntax.lua:2: unexpected symbol near '='");
  EXPECT_EQ(registry->addScript("inline", "", {}, message, "return ("), 400);
  // A content script is compiled from a file named Script_<name>.tmp, which is why that name
  // appears in the message. A refused add deletes the file and does not register the name.
  EXPECT_EQ(message, "Script_inline.tmp:1: unexpected symbol near '<eof>'");
  EXPECT_FALSE(std::filesystem::exists(directory.file("scripts/Script_inline.tmp")));
  EXPECT_EQ(statusOf("inline"), "Not Found");
}

TEST(DescribeLuaError, TakesTheLocationApart) {
  const std::string path = "/srv/scripts/pump.lua";
  const struct {
    std::string message;
    std::string text;
    std::string file;
    int line;
  } cases[] = {
      {path + ":3: boom", "boom", path, 3},
      {path + ":12: a: 5: b", "a: 5: b", path, 12},
      {"...ripts/pump.lua:7: shortened", "shortened", path, 7},
      {"/srv/lib/util.lua:40: from a module", "from a module", "/srv/lib/util.lua", 40},
      {"HookRoutine: Shutdown requested!", "HookRoutine: Shutdown requested!", "", 0},
      {"", "", "", 0},
      {"no location at all", "no location at all", "", 0},
  };
  for (const auto& c : cases) {
    // The location prefix "file:line: " is taken off the front once, so later colons stay in the
    // text ("a: 5: b"). A shortened "..." path is matched against the known path and given back in
    // full. Another file is kept as it is. With no location, file is empty and line is 0.
    const ScriptError error = describeLuaError(c.message, path);
    EXPECT_EQ(error.message, c.text) << c.message;
    EXPECT_EQ(error.file, c.file) << c.message;
    EXPECT_EQ(error.line, c.line) << c.message;
  }
}

TEST_F(ScriptResourceTest, RejectsBadNamesFilesAndDuplicates) {
  writeScript("keep.lua", kServeUntilStopped);
  ASSERT_EQ(registry->addScript("keep", "keep.lua", {}, message, ""), 200);
  const struct {
    const char* name;
    const char* file;
    const char* content;
    int code;
  } cases[] = {
      {"", "x.lua", "", 400},         {"x", "", "", 400},          {"..", "", "return 1", 400},
      {"a/b", "", "return 1", 400},   {"a\nb", "", "return 1", 400}, {"x", "../x.lua", "return 1", 400},
      {"x", "/tmp/x.lua", "return 1", 400}, {"x", "a/../../x.lua", "return 1", 400},
      {"keep", "", "return 1", 409},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry->addScript(c.name, c.file, {}, message, c.content), c.code) << c.name << " " << c.file;
  }
  // message comes from the last case, the duplicate "keep".
  EXPECT_EQ(message, "Conflict - script keep already exists");
  EXPECT_FALSE(std::filesystem::exists(directory.file("x.lua")));
  EXPECT_EQ(registry->removeScript("nothing", message, false), 404);
  EXPECT_EQ(message, "Script nothing not found");

  ScriptResource uninitialized;
  // A registry that was never initialized refuses with 500.
  EXPECT_EQ(uninitialized.addScript("a", "a.lua", {}, message, ""), 500);
  EXPECT_EQ(message, "Server Error - ScriptResource not initalized");
}

TEST_F(ScriptResourceTest, PersistedScriptsAndPropertiesSurviveARestart) {
  writeScript("counter.lua", std::string(kServeUntilStopped) + "p_data.count = p_data.count .. '+'\n");
  EXPECT_EQ(registry->addScript("counter", "counter.lua", {{"count", "1"}}, message, ""), 200);
  EXPECT_EQ(message, "Running");
  // The configuration stores script.<name> = file and <name>.<key> = value for each property.
  EXPECT_EQ(config->getItem("script.counter"), "counter.lua");
  EXPECT_EQ(config->getItem("counter.count"), "1");
  std::string file;
  EXPECT_EQ(registry->getScriptFilename("counter", file, false), 200);
  EXPECT_EQ(file, "counter.lua");
  EXPECT_EQ(registry->getScriptFilename("counter", file, true), 200);
  // Passing false gives the file as added; passing true gives the full path inside the script
  // directory.
  EXPECT_EQ(file, directory.file("scripts/counter.lua"));

  // Stopping ends the loop, after which the script appends '+'. The value "1+" written then is
  // what the next registry loads.
  registry->stop();  // the value the script stores while ending is kept
  EXPECT_EQ(config->getItem("counter.count"), "1+");
  start();
  std::string count;
  EXPECT_EQ(registry->getScriptProperty("counter", "count", count), 200);
  EXPECT_EQ(count, "1+");

  // Removal with true deletes both the configuration entry and the script file.
  EXPECT_EQ(registry->removeScript("counter", message, true), 200);
  EXPECT_EQ(config->getItem("script.counter"), "");
  EXPECT_FALSE(std::filesystem::exists(directory.file("scripts/counter.lua")));
}

TEST_F(ScriptResourceTest, UpdateReplacesTheScriptAndPropertiesComeBackAsText) {
  writeScript("u.lua", kServeUntilStopped);
  ASSERT_EQ(registry->addScript("u", "u.lua", {}, message, ""), 200);
  EXPECT_EQ(registry->setScriptProperties("u", {{"t", "{ 1, }"}, {"d", "<functionDump>1B4C7561</functionDump>"}},
                                          message),
            200);
  KeyedTextList properties;
  EXPECT_EQ(registry->getScriptProperties("u", properties, message), 200);
  // d does not load as a function dump and is dropped. It is neither returned nor written to the
  // configuration, and t comes back in normalized form.
  EXPECT_EQ(properties, (KeyedTextList{{"t", "{ [1]=1, }"}}));
  EXPECT_EQ(config->getItem("u.d"), "");

  // With content given, updateScript writes it over the script file before replacing the running
  // script.
  EXPECT_EQ(registry->updateScript("u", "u.lua", {}, message, std::string(kServeUntilStopped) + "return 2"), 200);
  EXPECT_EQ(test::readFile(directory.file("scripts/u.lua")), std::string(kServeUntilStopped) + "return 2");
  EXPECT_EQ(registry->restartScript("u", "u.lua", {}, message), 200);
  EXPECT_EQ(statusOf("u"), "Running");
}

TEST_F(ScriptResourceTest, ARefusedUpdateOrRestartLeavesTheScriptRunning) {
  writeScript("u.lua", kServeUntilStopped);
  ASSERT_EQ(registry->addScript("u", "u.lua", {{"colour", "red"}}, message, ""), 200);
  const struct {
    const char* file;
    const char* content;
    int code;
  } cases[] = {
      {"../u.lua", "", 400},
      {"missing.lua", "", 500},
      {"u.lua", "return (", 400},
  };
  for (const auto& c : cases) {
    // Each refusal (a path outside the directory 400, a missing file 500, content that does not
    // compile 400) leaves the old script running, its properties unchanged and its file untouched.
    EXPECT_EQ(registry->updateScript("u", c.file, {{"colour", "blue"}}, message, c.content), c.code) << c.file;
    EXPECT_EQ(statusOf("u"), "Running") << c.file;
    EXPECT_EQ(config->getItem("u.colour"), "red") << c.file;
  }
  EXPECT_EQ(test::readFile(directory.file("scripts/u.lua")), kServeUntilStopped);
  EXPECT_EQ(registry->restartScript("u", "missing.lua", {}, message), 500);
  EXPECT_EQ(message, "Internal Server Error - failed initalizing ScriptProxy");
  EXPECT_EQ(statusOf("u"), "Running");
}

TEST_F(ScriptResourceTest, RequestsGoToTheCallbackOfTheDeepestRegisteredPrefix) {
  writeScript("cb.lua", "function a() return 200, nil, 'a' end function ab() return 200, nil, 'ab' end\n" +
                            std::string(kServeUntilStopped));
  ASSERT_EQ(registry->addScript("cb", "cb.lua", {}, message, ""), 200);
  // The leading slash does not matter. After the two leading segments, a request goes to the
  // longest registered prefix: a/b/c goes to ab, a/x goes to a, and z matches nothing and gives
  // 404.
  EXPECT_EQ(registry->registerScriptCallback("cb", "/a", "a"), 0);
  EXPECT_EQ(registry->registerScriptCallback("cb", "a/b", "ab"), 0);
  EXPECT_EQ(registry->registerScriptCallback("", "x", "x"), -1);
  // The functions are defined once the chunk has started.
  while (statusOf("cb") != "Running") std::this_thread::sleep_for(1ms);
  const struct {
    std::vector<std::string> segments;
    int code;
    const char* body;
  } cases[] = {
      {{"scripts", "cb", "a", "b", "c"}, 200, "ab"},
      {{"scripts", "cb", "a", "x"}, 200, "a"},
      {{"scripts", "cb", "z"}, 404, "/scripts/cb/z/ not found"},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    std::string body;
    int code = 0;
    // "Running" can be reported before the chunk has defined its functions, so the request is
    // retried while the callback is not yet a function.
    do {
      code = registry->executeScriptRequest("cb", "GET", headers, c.segments, {}, {}, body);
    } while (code == 500 && body == "Call back not a function");
    EXPECT_EQ(code, c.code) << c.body;
    EXPECT_EQ(body, c.body);
  }
  HeaderMap headers;
  std::string body;
  EXPECT_EQ(registry->executeScriptRequest("none", "GET", headers, {"scripts", "none"}, {}, {}, body), 404);
  EXPECT_EQ(body, "Script not found");
}

TEST_F(ScriptResourceTest, ThePeriodicSaveWritesWhatScriptsChangeWhileTheyRun) {
  // persist_interval is added and the registry restarted, so that it saves running scripts'
  // properties on its own.
  test::writeFile(directory.file("host.cfg"), test::readFile(directory.file("host.cfg")) + "persist_interval = 1\n");
  start();
  writeScript("tick.lua", "local n = 0 while p_data.run do n = n + 1 p_data.count = n cv_utils.psleep(5) end");
  ASSERT_EQ(registry->addScript("tick", "tick.lua", {{"count", "0"}}, message, ""), 200);
  const auto saved = [&] {
    Configurator reader(directory.file("host.cfg"));
    reader.initialize();
    return reader.getItem("tick.count");
  };
  // A fresh Configurator reads the file each time. The loop polls up to 500 × 20 ms = 10 s for the
  // saved count to leave "0".
  for (int i = 0; i < 500 && saved() == "0"; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(saved(), "0");
}

TEST_F(ScriptResourceTest, SavingNeverPutsAnOlderValueOverOneSetThroughTheRegistry) {
  writeScript("busy.lua", "local n = 0 while p_data.run do n = n + 1 p_data.own = n cv_utils.psleep(1) end");
  KeyedTextList properties = {{"own", "0"}};
  constexpr int kWriters = 4;
  constexpr int kRounds = 100;
  for (int w = 0; w < kWriters; ++w) properties["w" + std::to_string(w)] = "0";
  ASSERT_EQ(registry->addScript("busy", "busy.lua", properties, message, ""), 200);

  // Counts writers still running. The saver keeps saving until it reaches zero, so saves overlap
  // every write.
  std::atomic<int> writing{kWriters};
  std::thread saver([&] {
    while (writing > 0) registry->savePersistedProperties();
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, key = "w" + std::to_string(w)] {
      std::string text;
      for (int round = 1; round <= kRounds; ++round) {
        // Before each set, the configuration must still hold the previous round's value. A save
        // that wrote back a value read before an earlier set would show up here as an older
        // number.
        EXPECT_EQ(config->getItem("busy." + key), std::to_string(round - 1)) << "an older value came back";
        EXPECT_EQ(registry->setScriptProperties("busy", {{key, std::to_string(round)}}, text), 200);
      }
      --writing;
    });
  }
  for (auto& writer : writers) writer.join();
  saver.join();
  // After all rounds, each writer's key holds its last value, 100.
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(config->getItem("busy.w" + std::to_string(w)), std::to_string(kRounds));
}

TEST_F(ScriptResourceTest, AScriptCanRemoveItself) {
  // registryTestRemoveSelf finds the registry here. The macro names the helper library built from
  // RegistryTestModule.c, which registers removeSelf.
  gRegistry = registry.get();
  writeScript("self.lua",
              "package.loadlib('" QRL_REGISTRY_TEST_MODULE "', 'luaopen_registrytest')()\n"
              "p_data.code = removeSelf()\n"
              "while true do end\n");
  ASSERT_EQ(registry->addScript("self", "self.lua", {}, message, ""), 200);
  while (statusOf("self") != "Not Found") std::this_thread::sleep_for(1ms);
  // The script removed itself from the registry and from the configuration while spinning in an
  // endless loop.
  EXPECT_EQ(config->getItem("script.self"), "");
  // The removed script ended with the halt; its proxy goes with the next
  // registry change.
  writeScript("other.lua", kServeUntilStopped);
  // The next change to the registry lets it finish with the removed script's proxy.
  EXPECT_EQ(registry->addScript("other", "other.lua", {}, message, ""), 200);
  registry->stop();
}

// Restarts by policy while other threads read the script's status, log and
// figures, and a removal that ends the restarts.
TEST_F(ScriptResourceTest, FailingScriptsAreRestartedByPolicyWhileInUse) {
  writeScript("flaky.lua", "log.info('flaky', 'run') error('down')\n");
  // Each run logs a line and then fails, so the on-failure policy keeps restarting it. Meanwhile
  // the readers below read its summary, log and metrics in parallel.
  ASSERT_EQ(registry->addScript("flaky", "flaky.lua", {{"restart", "on-failure"}}, message, ""), 200) << message;
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        ScriptSummary summary;
        registry->describeScript("flaky", summary);
        if (const auto log = registry->scriptLog("flaky")) log->records();
        registry->scriptMetrics();
      }
    });
  }
  ScriptSummary summary;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    // The loop polls for up to 10 s until at least two restarts have been counted.
    if (registry->describeScript("flaky", summary) == 200 && summary.restarts >= 2) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(summary.restarts, 2u);
  ASSERT_EQ(registry->removeScript("flaky", message, false), 200) << message;
  // The 1.5 s wait gives a pending restart time to happen. After removal, the script and its log
  // must stay gone.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(registry->describeScript("flaky", summary), 404) << "a removed script is not started again";
  EXPECT_EQ(registry->scriptLog("flaky"), nullptr);
  done = true;
  for (std::thread& reader : readers) reader.join();

  // Added again without a policy, it stays down; with one, it is restarted.
  ASSERT_EQ(registry->addScript("flaky", "flaky.lua", {}, message, ""), 200) << message;
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(registry->describeScript("flaky", summary), 200);
  // With no restart property the failed script is not started again, so its count stays at 0. With
  // "always" it is restarted.
  EXPECT_EQ(summary.restarts, 0u);
  ASSERT_EQ(registry->removeScript("flaky", message, false), 200) << message;
  ASSERT_EQ(registry->addScript("flaky", "flaky.lua", {{"restart", "always"}}, message, ""), 200) << message;
  const auto again = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < again) {
    if (registry->describeScript("flaky", summary) == 200 && summary.restarts >= 1) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_GE(summary.restarts, 1u);
}

}  // namespace
}  // namespace qrl
