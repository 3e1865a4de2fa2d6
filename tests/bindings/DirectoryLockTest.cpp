// The directory module gives the interpreter lock up while it works on
// files, so a script's callbacks and property reads are not held up by a
// long digest or archive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "lua/LuaUniverse.h"

namespace qrl {
namespace {

using namespace std::chrono_literals;

TEST(DirectoryModule, DigestOfAFileThatBlocksLeavesTheLockFree) {
  test::TempDir dir;
  const std::string fifo = dir.file("slow");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  LuaUniverse universe;
  {
    std::lock_guard guard(universe);
    std::string error;
    ASSERT_EQ(universe.protectedCall(
                  [](lua_State* L) {
                    LuaUniverse::openStandardLibraries(L);
                    openHostModules(L);
                  },
                  error),
              0)
        << error;
  }
  std::string digest;
  std::thread script([&] {
    universe.enterScriptThread();
    std::lock_guard guard(universe);
    std::string error;
    const std::string source = "return cv_dir.calculateMD5('" + fifo + "')";
    universe.protectedCall(
        [&](lua_State* L) {
          if (luaL_loadstring(L, source.c_str()) != 0) lua_error(L);
          lua_call(L, 0, 1);
          digest = lua_isstring(L, -1) ? lua_tostring(L, -1) : "(no digest)";
        },
        error);
    universe.leaveScriptThread();
  });
  // The writer's end opens once the script has the FIFO open in
  // calculateMD5, which then waits for data. No Lua code runs there, so
  // only the module's release of the lock lets this thread in.
  int writer = -1;
  for (int tries = 0; tries < 10000 && writer < 0; ++tries) {
    writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer < 0) std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(writer, 0) << "the script never opened the FIFO";
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(universe.lockUntil(std::chrono::steady_clock::now() + 2s)) << "round " << round;
    universe.unlock();
  }
  ASSERT_EQ(::write(writer, "abc", 3), 3);
  ::close(writer);
  script.join();
  EXPECT_EQ(digest, "900150983cd24fb0d6963f7d28e17f72");
}

}  // namespace
}  // namespace qrl
