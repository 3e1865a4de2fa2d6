// The persisted-data file of the Lua configuration: p_data.scripts between runs.
#include <sys/stat.h>

#include "config/LuaConfigurator.h"
#include "files/AtomicFile.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaValueText.h"

namespace qrl {
namespace {

// Any line that starts with these letters counts, "scripts=" as well as "scriptsX=".
constexpr std::string_view kScriptsLinePrefix = "scripts";

// Splits the file into its last line starting with "scripts" and all other lines; every line
// keeps (or gets) its line end.
void splitPersistedLines(std::string_view content, std::string* scriptsLine, std::string& otherLines) {
  // Only the last such line survives, because each one overwrites the one before; with a null
  // scriptsLine they are dropped. A last line with no line end gets one, so "a\nscripts={}" splits
  // into "a\n" and "scripts={}\n".
  otherLines.clear();
  while (!content.empty()) {
    const std::size_t end = content.find('\n');
    std::string line(content.substr(0, end));
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    line += '\n';
    if (!line.starts_with(kScriptsLinePrefix)) {
      otherLines += line;
    } else if (scriptsLine != nullptr) {
      *scriptsLine = std::move(line);
    }
  }
}

}  // namespace

std::int64_t luaConfigurator::persistedDataModified() const {
  struct stat info {};
  // Nanoseconds since the epoch; 0 when stat fails, so a missing file never reads as newer.
  if (::stat(persistedDataPath_.c_str(), &info) != 0) return 0;
  return static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

void luaConfigurator::resetPersistedTable(lua_State* L) {
  lua_newtable(L);
  lua_pushstring(L, "scripts");
  lua_newtable(L);
  lua_rawset(L, -3);
  lua::setGlobal(L, "p_data");
}

void luaConfigurator::readPersistedData() {
  constexpr const char* kOrigin = "luaConfigurator::initialize";
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  // Starts from an empty p_data.scripts, so a missing, unreadable or malformed file leaves that
  // empty table in place.
  resetPersistedTable(L);
  persistedScriptsLine_.clear();
  persistedOtherLines_.clear();
  const char* file = persistedDataPath_.c_str();
  std::string content;
  std::string error;
  if (!readFileContent(persistedDataPath_, content, error)) {
    logMsg(kDebug, kOrigin, "Error reading p_data file: %s, Error = %s", file, error.c_str());
    return;
  }
  persistedModified_ = persistedDataModified();
  splitPersistedLines(content, &persistedScriptsLine_, persistedOtherLines_);
  if (persistedScriptsLine_.empty()) return;

  // The stored line has the form scripts={...}; braces around it make the constructor
  // {scripts={...}}, whose field scripts is then checked to be a table.
  if (!deserializeValue(L, "{" + persistedScriptsLine_ + "}", error)) {
    logMsg(kError, kOrigin, "Error while loading p_data file %s. msg: %s", file, error.c_str());
    return;
  }
  lua::pushField(L, -1, "scripts");
  const bool holdsScripts = lua_istable(L, -1);
  lua_pop(L, 1);
  if (!holdsScripts) {
    logMsg(kError, kOrigin, "Error executing p_data file %s, Error = %s", file, "scripts is not a table");
    return;
  }
  // Pops the checked table into the global p_data; the guard then restores the stack top.
  lua::setGlobal(L, "p_data");
}

int luaConfigurator::persistData() {
  std::lock_guard lock(lock_);
  if (!state_) return -1;
  return doPersistData();
}

int luaConfigurator::doPersistData() {
  constexpr const char* kOrigin = "luaConfigurator::persistData";
  lua_State* L = state_.get();
  const lua::StackGuard guard(L);
  lua::pushGlobal(L, "p_data");
  if (!lua_istable(L, -1)) {
    logMsg(kError, kOrigin, "No pdata table found");
    return -1;
  }
  lua_pushstring(L, "scripts");
  lua_rawget(L, -2);
  if (!lua_istable(L, -1)) {
    logMsg(kError, kOrigin, "No pdata.scripts found");
    return -1;
  }
  std::string text;
  if (serialize_lua(L, text) != 0 || text.empty()) {
    logMsg(kError, kOrigin, "Error serializing persisted table to string");
    return -1;
  }
  std::string scriptsLine = "scripts=" + text + "\n";
  // The write is skipped when the text equals the line last read or written, so unchanged data
  // never touches the file.
  if (scriptsLine == persistedScriptsLine_) return 0;

  std::string error;
  // When the file changed on disk since it was last read or written, its other lines are read
  // again so they are kept; its scripts line is dropped because this one replaces it. If that read
  // fails, the lines held from before are written.
  if (persistedDataModified() > persistedModified_) {
    std::string content;
    if (readFileContent(persistedDataPath_, content, error))
      splitPersistedLines(content, nullptr, persistedOtherLines_);
  }
  persistFailed_ = !replaceFileContent(persistedDataPath_, persistedOtherLines_ + scriptsLine, error);
  if (persistFailed_) {
    logMsg(kError, kOrigin, "Error opening file: %s, Error = %s", persistedDataPath_.c_str(), error.c_str());
    return -1;
  }
  // The remembered line changes only after a successful write, so after a failure the next call
  // writes again.
  persistedScriptsLine_ = std::move(scriptsLine);
  persistedModified_ = persistedDataModified();
  return 0;
}

}  // namespace qrl
