// The persisted-data file of the Lua configuration, read at start and written
// back. Input: the file's text.
//
// No file stops the configuration from starting. The data it reads are those of
// the file's last scripts line, or none when that line holds no table
// `scripts`; what it writes reads again as those data written and read once,
// on the first start and on the next. Writing keeps every line that does not
// start with "scripts", in order, and puts one scripts line last; a file whose
// data read as they are written is left alone. Data that cannot be written
// (nested too deep) fail to persist and leave the file.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "LuaCompare.h"
#include "TestSupport.h"
#include "config/LuaConfigurator.h"
#include "lua/LuaValueText.h"

namespace {

using namespace qrl;

const std::string& configFile() {
  static const std::string path = [] {
    const std::string file = fuzz::scratchDirectory() + "/config.lua";
    test::writeFile(file, "scripts = { rap_host = 'localhost', configured = { file = 'configured.lua' } }\n");
    return file;
  }();
  return path;
}

struct Lines {
  std::string scripts;  // the last line starting with "scripts", with a line end
  std::string others;   // every other line, each with a line end
  int scriptsLines = 0;
  bool scriptsLast = false;
};

Lines linesOf(std::string_view text) {
  Lines lines;
  for (std::string_view line; fuzz::takeLine(text, line);) {
    lines.scriptsLast = line.starts_with("scripts");
    if (lines.scriptsLast) {
      lines.scripts = std::string(line) + '\n';
      ++lines.scriptsLines;
    } else {
      lines.others += std::string(line) + '\n';
    }
  }
  return lines;
}

// Pushes the table `scripts` of a scripts line, or nothing when the line holds none.
bool pushScripts(lua_State* L, const std::string& scriptsLine) {
  std::string error;
  if (!deserializeValue(L, "{" + scriptsLine + "}", error)) return false;
  lua_getfield(L, -1, "scripts");
  lua_remove(L, -2);
  if (lua_istable(L, -1)) return true;
  lua_pop(L, 1);
  return false;
}

// Pushes the data a configuration holds after reading `scriptsLine`, as they
// read again once written; false (nothing pushed) when they cannot be written.
bool pushWrittenOnce(lua_State* L, const std::string& scriptsLine) {
  if (!pushScripts(L, scriptsLine)) lua_newtable(L);
  std::string text;
  if (serialize_lua(L, text) != 0) return false;
  std::string error;
  if (!deserializeValue(L, text, error)) std::abort();
  return true;
}

// Starts a configuration on the persisted-data file as it stands and writes
// its data back; gives the file's lines afterwards.
Lines startAndPersist(const std::string& dataFile, bool writable) {
  const std::string before = test::readFile(dataFile);
  luaConfigurator config(configFile());
  if (config.initialize() != 0 || config.persistData() != (writable ? 0 : -1)) std::abort();
  const std::string after = test::readFile(dataFile);
  const Lines written = linesOf(after);
  if (after != before && (!writable || written.scriptsLines != 1 || !written.scriptsLast)) std::abort();
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  lua_State* L = luaL_newstate();
  const std::string dataFile = configFile() + ".p_data";
  const std::string original(reinterpret_cast<const char*>(data), size);
  test::writeFile(dataFile, original);
  const Lines lines = linesOf(original);

  const bool writable = pushWrittenOnce(L, lines.scripts);
  const Lines first = startAndPersist(dataFile, writable);
  if (first.others != lines.others) std::abort();
  if (writable) {
    if (!pushScripts(L, first.scripts) || !fuzz::sameLuaValue(L, 1, 2)) std::abort();
    if (!pushWrittenOnce(L, first.scripts)) std::abort();
    const Lines second = startAndPersist(dataFile, true);
    if (second.others != first.others || !pushScripts(L, second.scripts) || !fuzz::sameLuaValue(L, 3, 4)) std::abort();
  }
  lua_close(L);
  return 0;
}
