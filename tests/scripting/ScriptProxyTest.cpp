// Real scripts run by luaScriptProxy: results, stops, properties,
// callbacks, the application lock and the sandbox.
#include "scripting/LuaScriptProxy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "lua/LuaValueText.h"
#include "scripting/Sandbox.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

// The dump of a Lua function, as the persisted data keeps it.
std::string dumpOf(const char* functionSource) {
  // A bare state with no libraries is enough here: the chunk only builds and returns the function,
  // which functionDumpText then reads from the top of the stack before the state is closed.
  lua_State* L = luaL_newstate();
  luaL_dostring(L, (std::string("return ") + functionSource).c_str());
  std::string dump = functionDumpText(L, -1);
  lua_close(L);
  return dump;
}

// Every test gets its own temporary directory. `scripts` numbers the files written there, and
// `initialized` holds the outcome of the most recent load.
class ScriptProxyTest : public ::testing::Test {
 protected:
  // A proxy for `source`, initialized (check `initialized`) but not started.
  std::unique_ptr<luaScriptProxy> load(const std::string& source, const KeyedTextList& persisted = {},
                                       const KeyedTextList& global = {}, const std::string& sandbox = "") {
    // The counter gives script1.lua, script2.lua and so on, so a later load in the same test never
    // overwrites the file of a proxy that is still alive.
    const std::string file = directory.file("script" + std::to_string(++scripts) + ".lua");
    test::writeFile(file, source);
    auto proxy = std::make_unique<luaScriptProxy>(openHostModules);
    // initialize returns 0 on success and -1 for a missing file. The proxy is returned either way,
    // so a test can still read its status after a failed load.
    initialized = proxy->initialize("test", file, persisted, global, "", "", sandbox) == 0;
    return proxy;
  }

  // Runs `source` to its end and returns its result text.
  std::string resultOf(const std::string& source, const KeyedTextList& persisted = {},
                       const KeyedTextList& global = {}, const std::string& sandbox = "") {
    auto proxy = load(source, persisted, global, sandbox);
    if (!initialized) return "(not initialized)";
    // Unlike the 100 passed in MonitorStopsAScriptThatRunsTooLong, -1 is not expected to end the
    // script, so the script must finish by itself.
    proxy->runScript(-1);
    // The bounded wait makes a script that never ends fail the expectation after 10 seconds
    // instead of hanging the test run.
    EXPECT_TRUE(proxy->waitFinished(10s));
    EXPECT_EQ(proxy->getStatus(), "Finished");
    return proxy->getResult();
  }

  // Waits until the script has set p_data.ready.
  static void waitUntilReady(luaScriptProxy& proxy) {
    while (proxy.getProperty("ready").empty()) std::this_thread::sleep_for(1ms);
  }

  test::TempDir directory;
  int scripts = 0;
  bool initialized = false;
};

TEST_F(ScriptProxyTest, ResultListsReturnValuesLastFirst) {
  // The result lists the returned values from last to first, joined by commas. Values with no text
  // form (true, nil, a table) leave an empty slot: "return 1, 'a', true" reverses to true,'a',1
  // and gives ",a,1". A raised error gives "Error: " followed by the message, which is empty when
  // the error value is a table.
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"return 1, 'a', true", ",a,1"},
      {"return", ""},
      {"return nil, 2", "2,"},
      {"return 1.5, {}, 'x'", "x,,1.5"},
      {"error('boom', 0)", "Error: boom"},
      {"error({})", "Error: "},
  };
  for (const auto& c : cases) EXPECT_EQ(resultOf(c.source), c.result) << c.source;
}

// "return (" does not compile, so initialize does not return 0 and the status stays
// "Uninitialized". A proxy that was never initialized answers every request with 500 and a fixed
// text.
TEST_F(ScriptProxyTest, BrokenScriptsFailToInitialize) {
  auto proxy = load("return (");
  EXPECT_FALSE(initialized);
  EXPECT_EQ(proxy->getStatus(), "Uninitialized");
  proxy = std::make_unique<luaScriptProxy>();
  EXPECT_EQ(proxy->initialize("x", directory.file("missing.lua"), {}, {}, "", "", ""), -1);
  HeaderMap headers;
  std::string body;
  EXPECT_EQ(proxy->executeScriptRequest("f", headers, "GET", {}, {}, {}, body), 500);
  EXPECT_EQ(body, "luaScriptProxy is not initialized");
}

// Each call to f passes through string.gsub's C callback, so the recursion grows the C stack and
// not only the Lua stack. Lua's "C stack overflow" error then ends the script and comes back as
// its result text.
TEST_F(ScriptProxyTest, DeepNativeRecursionEndsWithAnErrorNotACrash) {
  const std::string result =
      resultOf("local function f() return (string.gsub('x', 'x', function() return f() end)) end return f()");
  EXPECT_NE(result.find("C stack overflow"), std::string::npos) << result;
}

// stopScript returns with the status already "Finished" and the script's own return value as the
// result. This shows the loop saw p_data.run turn false and ended normally, not through the hook.
TEST_F(ScriptProxyTest, StopScriptEndsAScriptThatWatchesTheRunFlag) {
  auto proxy = load("while p_data.run do cv_utils.psleep(60000) end return 'stopped'");
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  EXPECT_EQ(proxy->getStatus(), "Running");
  proxy->stopScript();
  EXPECT_EQ(proxy->getStatus(), "Finished");
  EXPECT_EQ(proxy->getResult(), "stopped");
}

TEST_F(ScriptProxyTest, HookEndsAScriptThatIgnoresTheRunFlagAfterTheGrace) {
  // All three loops ignore p_data.run: a bare loop, one that re-enters a loop through pcall, and
  // one that only sleeps briefly. completeStop takes the grace deadline (50 ms) and then the final
  // one (10 s). After the grace, the hook raises the shutdown error, and pcall does not catch it.
  for (const char* source : {"while true do end", "while true do pcall(function() while true do end end) end",
                             "while true do cv_utils.psleep(10) end"}) {
    auto proxy = load(source);
    ASSERT_TRUE(initialized);
    proxy->runScript(-1);
    proxy->requestStop();
    const auto now = std::chrono::steady_clock::now();
    EXPECT_TRUE(proxy->completeStop(now + 50ms, now + 10s)) << source;
    EXPECT_EQ(proxy->getResult(), "Error: HookRoutine: Shutdown requested!") << source;
  }
}

TEST_F(ScriptProxyTest, MonitorStopsAScriptThatRunsTooLong) {
  // With the limit of 100 given to runScript, the monitor clears p_data.run. The script, which
  // checks the flag between its short sleeps, then returns 'timed out' normally instead of being
  // halted.
  auto proxy = load("while p_data.run do cv_utils.psleep(20) end return 'timed out'");
  ASSERT_TRUE(initialized);
  proxy->runScript(100);
  ASSERT_TRUE(proxy->waitFinished(10s));
  EXPECT_EQ(proxy->getResult(), "timed out");
}

TEST_F(ScriptProxyTest, PropertiesBecomeValuesOfPData) {
  // Property texts become Lua values. Text starting with "function" is compiled (f(21) gives 42)
  // and a table constructor becomes a table. Other text is kept verbatim, spaces included, and
  // "malfunction" stays text because it only contains the word. Texts that fail to load (broken,
  // badf, baddump) leave nil.
  KeyedTextList persisted = {
      {"f", "function (x) return x*2 end"},
      {"t", "{ a=1, }"},
      {"s", "  text "},
      {"word", "malfunction"},
      {"broken", "{ a= "},
      {"badf", "function ("},
      {"baddump", "<functionDump>1B4C75</functionDump>"},
  };
  const KeyedTextList global = {{"g", "G"}};
  // Global properties (g) land in p_data beside the persisted ones. p_data.name holds the name
  // given to initialize ("test"), and run is true while the script runs.
  const std::string result = resultOf(
      "return table.concat({p_data.f(21), p_data.t.a, p_data.s, p_data.word, tostring(p_data.broken),"
      " tostring(p_data.badf), tostring(p_data.baddump), p_data.g, p_data.name, tostring(p_data.run),"
      " tostring(temp)}, '|')",
      persisted, global);
  EXPECT_EQ(result, "42|1|  text |malfunction|nil|nil|nil|G|test|true|nil");
}

TEST_F(ScriptProxyTest, PropertiesTravelBackAsText) {
  const std::string dump = dumpOf("function () return 7 end");
  // The property x set below is exactly this leading part in functionDump tags with nothing after
  // it, and it does not come back from getProperties.
  ASSERT_TRUE(dump.starts_with("<functionDump>1B4C7561")) << dump;

  const KeyedTextList persisted = {{"f", "function (x) return x*2 end"}, {"t", "{ 1, 2 }"}, {"d", dump}};
  auto proxy = load("while p_data.run do cv_utils.psleep(60000) end return p_data.d()", persisted, {{"g", "G"}});
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  // setProperties succeeds as a whole with 0 even though x is dropped. h, given with a leading
  // space, is stored without it.
  EXPECT_EQ(proxy->setProperties({{"n", "5"},
                                  {"h", " function () return 1 end"},
                                  {"u", "{ b=true, }"},
                                  {"x", "<functionDump>1B4C7561</functionDump>"}}),
            0);
  KeyedTextList properties;
  ASSERT_EQ(proxy->getProperties(properties), 0);
  // The list is in key order. It holds the persisted and newly set properties, with t rewritten in
  // normalized constructor form. The global g is left out, yet getProperty still finds it, and an
  // unknown key reads as empty.
  const KeyedTextList expected = {{"d", dump},
                                  {"f", "function (x) return x*2 end"},
                                  {"h", "function () return 1 end"},
                                  {"n", "5"},
                                  {"t", "{ [1]=1, [2]=2, }"},
                                  {"u", "{ b=true, }"}};
  EXPECT_EQ(properties, expected);
  EXPECT_EQ(proxy->getProperty("g"), "G");
  EXPECT_EQ(proxy->getProperty("missing"), "");
  proxy->stopScript();
  // The dumped function survived as a callable value, so p_data.d() returns 7 as the result.
  EXPECT_EQ(proxy->getResult(), "7");
}

// A script that serves callbacks until it is stopped.
constexpr const char* kCallbackScript = R"(
function notFound() return 404 end
function plain() return 200, { ["Content-Type"] = "text/plain" }, "ok" end
function fails() error("callback failed", 0) end
function texts() return "a", "b", "c", "d" end
function odd() return 1e300, true, 5 end
function echo(method, segments, headers, query, post)
  return 200, nil, method, #segments, segments[1], headers.Host, query.q, post.p
end
function slowEcho(method, segments) cv_utils.psleep(tonumber(segments[2])) return 200, nil, segments[1] end
function spin() p_data.spinning = "yes" while true do end end
function clearThreadGlobals() setfenv(0, {}) return 200 end
function threadGlobals() return 200, nil, tostring(loadstring("return cv_utils ~= nil")()) end
notAFunction = 1
p_data.ready = "yes"
while p_data.run do cv_utils.psleep(60000) end
)";

TEST_F(ScriptProxyTest, CallbacksAnswerWithCodeHeadersAndTexts) {
  auto proxy = load(kCallbackScript);
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  waitUntilReady(*proxy);
  const struct {
    const char* callback;
    int code;
    const char* body;
  } cases[] = {
      {"notFound", 404, ""},
      {"plain", 200, "ok"},
      {"fails", 500, "Error: callback failed"},
      {"texts", 500, "abc,d"},
      {"odd", 500, "5"},
      {"echo", 200, "GET,2,a,localhost,1,2"},
      {"notAFunction", 500, "Call back not a function"},
      {"missing", 500, "Call back not a function"},
      {"", 500, "No callback specifed"},
  };
  for (const auto& c : cases) {
    HeaderMap headers;
    headers.set("Host", "localhost");
    std::string body;
    // The script sees only the segments after the first two, so echo gets #segments 2 and
    // segments[1] "a", giving "GET,2,a,localhost,1,2". A first return value that is not a usable
    // code ("a", 1e300) gives 500.
    const int code = proxy->executeScriptRequest(c.callback, headers, "GET", {"scripts", "test", "a", "b"},
                                                 {{"q", "1"}}, {{"p", "2"}}, body);
    EXPECT_EQ(code, c.code) << c.callback;
    EXPECT_EQ(body, c.body) << c.callback;
    if (std::string(c.callback) == "plain") {
      // The script set "Content-Type", and the lookup here uses lower case, so header names are
      // matched without regard to case.
      EXPECT_EQ(headers.get("content-type"), "text/plain");
    }
  }
  proxy->stopScript();
}

TEST_F(ScriptProxyTest, CallbacksInFlightTogetherKeepTheirOwnState) {
  auto proxy = load(kCallbackScript);
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  waitUntilReady(*proxy);
  auto call = [&](const std::string& segment, const std::string& sleep, std::string& body) {
    HeaderMap headers;
    return proxy->executeScriptRequest("slowEcho", headers, "GET", {"scripts", "test", segment, sleep}, {}, {}, body);
  };
  // Many callbacks overlap, each sleeping with the interpreter lock given up
  // for a different time, so that they end in another order than they
  // began. Each must answer with its own argument.
  constexpr int kCallers = 12;
  constexpr int kRounds = 40;
  std::vector<std::thread> callers;
  std::vector<int> wrong(kCallers, 0);
  for (int caller = 0; caller < kCallers; ++caller) {
    callers.emplace_back([&, caller] {
      for (int round = 0; round < kRounds; ++round) {
        const std::string tag = std::to_string(caller) + "-" + std::to_string(round);
        std::string body;
        // The sleep varies per call so that overlapping calls finish out of order. For example,
        // caller 2 in round 1 sleeps (14 + 3) % 11 = 6, and the tag comes back as segments[1].
        const int code = call(tag, std::to_string((caller * 7 + round * 3) % 11), body);
        if (code != 200 || body != tag) ++wrong[caller];
      }
    });
  }
  for (auto& caller : callers) caller.join();
  for (int caller = 0; caller < kCallers; ++caller) EXPECT_EQ(wrong[caller], 0) << "caller " << caller;

  // A callback that replaces its thread's globals leaves the next one the
  // script's globals.
  std::string body;
  HeaderMap headers;
  // clearThreadGlobals sets the globals of its callback thread to an empty table. The following
  // threadGlobals still finds cv_utils through loadstring, so a callback does not inherit globals
  // replaced by an earlier one.
  EXPECT_EQ(proxy->executeScriptRequest("clearThreadGlobals", headers, "GET", {}, {}, {}, body), 200);
  EXPECT_EQ(proxy->executeScriptRequest("threadGlobals", headers, "GET", {}, {}, {}, body), 200);
  EXPECT_EQ(body, "true");
  proxy->stopScript();
}

TEST_F(ScriptProxyTest, StopHaltsCallbacksInFlightAfterTheGrace) {
  auto proxy = load(kCallbackScript);
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  waitUntilReady(*proxy);
  auto call = [&](const char* callback, std::string& body) {
    HeaderMap headers;
    return proxy->executeScriptRequest(callback, headers, "GET", {}, {}, {}, body);
  };
  std::string spinning;
  int code = 0;
  std::thread caller([&] { code = call("spin", spinning); });
  while (proxy->getProperty("spinning").empty()) std::this_thread::sleep_for(1ms);
  proxy->requestStop();
  const auto now = std::chrono::steady_clock::now();
  EXPECT_TRUE(proxy->completeStop(now + 50ms, now + 10s));
  caller.join();
  // The halted callback answers 503 with the stop message, and any call made after the stop is
  // refused with 503 too.
  EXPECT_EQ(code, 503);
  EXPECT_EQ(spinning, "Service Unavailable - script test has been stopped");
  std::string body;
  EXPECT_EQ(call("plain", body), 503);
}

TEST_F(ScriptProxyTest, AppMutexSerialisesTheScriptAgainstItsCallbacks) {
  // Each side adds 1 to `shared` 50 times, sleeping between reading and
  // writing (psleep gives the interpreter lock up); only the application
  // lock keeps the two from losing increments.
  constexpr const char* kSource = R"(
shared = 0
local function addSlowly()
  for i = 1, 50 do
    cv_mutex.lock()
    local value = shared
    cv_utils.psleep(1)
    shared = value + 1
    cv_mutex.unlock()
  end
end
function callback() addSlowly() return 200 end
p_data.ready = "yes"
addSlowly()
while p_data.run do cv_utils.psleep(60000) end
cv_mutex.unlock()
return shared
)";
  auto proxy = load(kSource);
  ASSERT_TRUE(initialized);
  proxy->runScript(-1);
  waitUntilReady(*proxy);
  std::thread caller([&] {
    HeaderMap headers;
    std::string body;
    EXPECT_EQ(proxy->executeScriptRequest("callback", headers, "GET", {}, {}, {}, body), 200);
  });
  // The callback's 50 increments are complete before the stop. Together with the script's own 50
  // this gives 100, but only if no read-sleep-write pair overlapped.
  caller.join();
  proxy->stopScript();
  EXPECT_EQ(proxy->getResult(), "100");
}

TEST_F(ScriptProxyTest, DefaultSandboxRemovesFileAndProcessAccess) {
  const char* source =
      "return table.concat({type(os.execute), type(io.open), type(io.write), type(os.time), type(debug),"
      " type(package), type(require), type(cv_utils)}, ',')";
  // kDefaultSandbox removes os.execute, io.open, debug and package, while io.write, os.time,
  // require and cv_utils stay. With an empty sandbox text, every one of them is present.
  EXPECT_EQ(resultOf(source, {}, {}, kDefaultSandbox), "nil,nil,function,function,nil,nil,function,table");
  EXPECT_EQ(resultOf(source), "function,function,function,function,table,table,function,table");
  // A sandbox text that is not valid Lua makes initialize fail.
  load("return 1", {}, {}, "this is not Lua");
  EXPECT_FALSE(initialized);
}

}  // namespace
}  // namespace qrl
