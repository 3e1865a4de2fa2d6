/*
 * Gives Lua a module, registered as ps_script with cv_script also passed to registerModule, for
 * adding, updating, removing and querying other scripts and for sending them request-style
 * callbacks through the calling universe's ScriptRegistry. Each exported l_ function first checks
 * its argument count, then calls a work function. The work function reads its arguments into C++
 * objects and calls the registry without the calling script's lock. It then either pushes results
 * or leaves one error message, which its wrapper raises after the work has returned. Most registry
 * answers count as success only at code 200, and nested callbacks on one thread are cut off at a
 * fixed depth.
 */
#include "bindings/InterscriptModule.h"

#include <string>
#include <string_view>
#include <vector>

#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "lua/LuaValueText.h"
#include "platform/KeyedTextList.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {
namespace {

// Error texts shared by the work functions; kNoRegistry is raised after registryOf has logged its
// own line.
constexpr const char* kNoName = "Could not get script name";
constexpr const char* kNoRegistry = "Error getting script resource instance";
constexpr const char* kNotATable = "Properties must be a table";

// A module function's work returns the number of results it pushed, or
// kRaise when it left an error message alone on the stack; the function's
// entry raises that message once the work's C++ objects are gone.
constexpr int kRaise = -1;

// Every l_ function returns through here, so lua_error runs only after the work function's frame
// has ended.
int finish(lua_State* L, int results) {
  return results == kRaise ? lua_error(L) : results;
}

// Clearing the stack first leaves the message as the only value, and lua_error takes it from the
// top.
int raise(lua_State* L, std::string_view message) {
  lua_settop(L, 0);
  lua::pushText(L, message);
  return kRaise;
}

int logAndRaise(lua_State* L, const char* origin, const char* message) {
  logMsg(kError, origin, "%s", message);
  return raise(L, message);
}

// The answer helpers clear the arguments so that the pushed result is the only value left.
int answerInteger(lua_State* L, lua_Integer value) {
  lua_settop(L, 0);
  lua_pushinteger(L, value);
  return 1;
}

int answerText(lua_State* L, std::string_view text) {
  lua_settop(L, 0);
  lua::pushText(L, text);
  return 1;
}

int answerTable(lua_State* L, const KeyedTextList& entries) {
  lua_settop(L, 0);
  lua::pushTextTable(L, entries);
  return 1;
}

// The script name: the first argument as text; empty (and logged) when
// there is none.
std::string scriptName(lua_State* L) {
  // An empty first argument counts as missing; callers turn the empty result into a raised
  // kNoName.
  std::string name(lua::argumentText(L, 1));
  if (name.empty()) logMsg(kError, "luaInterscriptBinding::getScriptName", "%s", kNoName);
  return name;
}

ScriptRegistry* registryOf(lua_State* L, const char* origin) {
  // The registry is reached through the LuaUniverse of this Lua state; if either link is missing,
  // this logs and gives null.
  const LuaUniverse* universe = LuaUniverse::of(L);
  ScriptRegistry* registry = universe != nullptr ? universe->registry() : nullptr;
  if (registry == nullptr) logMsg(kError, origin, "Error getting scriptResource instance");
  return registry;
}

// Runs `call` without the calling script's lock: the registry, and the
// scripts it drives, may need the calling script meanwhile (its callbacks,
// its properties).
template <typename Call>
int unlocked(lua_State* L, Call&& call) {
  // The lambdas passed here only call the registry; all Lua stack work happens before or after
  // this call, outside the scope.
  UnlockedScope scope(L);
  return call();
}

// The path segments of a request for `path` below the script `name`:
// "scripts", the name, then the path split at every "/", where one leading
// and one trailing "/" are dropped and empty segments kept.
std::vector<std::string> callbackSegments(const std::string& name, std::string_view path) {
  // For example, name "a" and path "/x//y/" give scripts, a, x, "", y. The paths "/" and "//" give
  // only scripts, a, because both trims leave them empty.
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::vector<std::string> segments{"scripts", name};
  if (path.empty()) return segments;
  for (std::size_t start = 0;;) {
    const std::size_t end = path.find('/', start);
    // When no further "/" is found, end is npos and substr takes the rest of the path as the last
    // segment.
    segments.emplace_back(path.substr(start, end - start));
    if (end == std::string_view::npos) return segments;
    start = end + 1;
  }
}

enum class Change { kAdd, kUpdate };

int changeScript(lua_State* L, Change change, const char* origin) {
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, origin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  // Argument 2 is the file, 3 the content, 4 the max run time and 5 extra properties; either file
  // or content may be missing, but not both.
  const std::string file(lua::argumentText(L, 2));
  const std::string content(lua::argumentText(L, 3));
  if (file.empty() && content.empty()) return logAndRaise(L, origin, "At least file or content must be provided");

  KeyedTextList properties;
  // A persisted script keeps it as a property, and an update's content
  // runs at most this long.
  if (change == Change::kUpdate || !file.empty()) properties["max_run_time"] = "20";
  // An add with content only gets no default run time. A fourth argument that is not nil overrides
  // the default: empty text removes the property and other text replaces it.
  if (!lua_isnoneornil(L, 4)) {
    const std::string_view runTime = lua::argumentText(L, 4);
    if (runTime.empty()) {
      properties.erase("max_run_time");
    } else {
      properties["max_run_time"] = runTime;
    }
  }
  // Extra properties are read after the run time, into the same list; a fifth argument that is not
  // a table raises.
  if (!lua_isnoneornil(L, 5)) {
    if (!lua_istable(L, 5)) return logAndRaise(L, origin, kNotATable);
    lua::readTextPairs(L, 5, properties);
  }

  std::string message;
  const int code = unlocked(L, [&] {
    return change == Change::kAdd ? registry->addScript(name, file, properties, message, content)
                                  : registry->updateScript(name, file, properties, message, content);
  });
  // Success is 200 or 202, and for an add also 409. Any other code is logged and raised, with the
  // same text for add and update.
  const bool accepted = code == 200 || code == 202 || (change == Change::kAdd && code == 409);
  if (!accepted) {
    logMsg(kError, origin, change == Change::kAdd ? "Error spinning off new script '%s'" : "Error updating script '%s'",
           name.c_str());
    return raise(L, "Error creating new script");
  }
  return answerInteger(L, 0);
}

int removeScript(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_removeScript";
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, kOrigin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  // The file is deleted unless the second argument is the boolean false; an absent, nil or
  // non-boolean argument means true.
  const bool deleteFile = lua_type(L, 2) != LUA_TBOOLEAN || lua_toboolean(L, 2) != 0;
  std::string message;
  const int code = unlocked(L, [&] { return registry->removeScript(name, message, deleteFile); });
  if (code != 200) {
    logMsg(kError, kOrigin, "Error removing script '%s'", name.c_str());
    return raise(L, "Error removing script");
  }
  return answerInteger(L, 0);
}

// The text `query` gets from the registry for the script named by the
// first argument. `failure` is the error raised when the registry refuses
// (nullptr: the registry's answer).
template <typename Query>
int queryText(lua_State* L, const char* origin, const char* failure, Query&& query) {
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, origin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  std::string text;
  const int code = unlocked(L, [&] { return query(*registry, name, text); });
  // When failure is null, the registry's own text becomes both the log line and the raised
  // message, as in getProperty.
  if (code != 200) return logAndRaise(L, origin, failure != nullptr ? failure : text.c_str());
  return answerText(L, text);
}

// getStatus, getResult and getFilename differ only in the registry call and the error text.
int getStatus(lua_State* L) {
  return queryText(L, "luaInterscriptBinding::l_getStatus", "Error getting script status",
                   [](ScriptRegistry& registry, const std::string& name, std::string& out) {
                     return registry.getScriptStatus(name, out);
                   });
}

int getResult(lua_State* L) {
  return queryText(L, "luaInterscriptBinding::l_getResult", "Error getting script status",
                   [](ScriptRegistry& registry, const std::string& name, std::string& out) {
                     return registry.getScriptResult(name, out);
                   });
}

int getFilename(lua_State* L) {
  return queryText(L, "luaInterscriptBinding::l_getFilename", "Error getting script filename",
                   [](ScriptRegistry& registry, const std::string& name, std::string& out) {
                     return registry.getScriptFilename(name, out, false);
                   });
}

int getProperty(lua_State* L) {
  // The property name is read before queryText, which looks only at the first argument, and the
  // lambda captures it by reference.
  const std::string property(lua::argumentText(L, 2));
  return queryText(L, "luaInterscriptBinding::l_getProperty", nullptr,
                   [&property](ScriptRegistry& registry, const std::string& name, std::string& out) {
                     return registry.getScriptProperty(name, property, out);
                   });
}

int getProperties(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_getProperties";
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, kOrigin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  KeyedTextList properties;
  std::string message;
  const int code = unlocked(L, [&] { return registry->getScriptProperties(name, properties, message); });
  // A failure raises the registry's message; success answers a table of the properties.
  if (code != 200) return logAndRaise(L, kOrigin, message.c_str());
  return answerTable(L, properties);
}

// Takes no arguments and answers the registry's script list as a table; only 200 counts as
// success.
int getScriptList(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_getScriptList";
  ScriptRegistry* registry = registryOf(L, kOrigin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  KeyedTextList scripts;
  const int code = unlocked(L, [&] { return registry->getScriptList(scripts); });
  if (code != 200) return logAndRaise(L, kOrigin, "Error getting script list");
  return answerTable(L, scripts);
}

// The properties table at `index` as texts: tables in their text form,
// other values that are not texts left out. False (logged) when a table
// has no text form.
bool propertyTexts(lua_State* L, int index, const char* origin, KeyedTextList& out) {
  // index must be absolute, because the loop pushes above the table. An early false return leaves
  // the current key and value on the stack; setProperties then clears them through answerInteger.
  std::string key;
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    // Keys that are not texts are skipped together with their values.
    if (lua::isText(L, -2)) {
      lua_pushvalue(L, -2);  // converting the key itself would disturb lua_next
      key = lua::argumentText(L, -1);
      lua_pop(L, 1);
      if (lua::isText(L, -1)) {
        out[key] = lua::argumentText(L, -1);
      } else if (lua_istable(L, -1)) {
        lua_pushvalue(L, -1);
        std::string text;
        if (serialize_lua(L, text) != 0) {
          logMsg(kError, origin, "Error serializing table '%s'", key.c_str());
          return false;
        }
        out[key] = std::move(text);
      }
    }
    // Pops the value and keeps the key for the next lua_next step.
    lua_pop(L, 1);
  }
  return true;
}

int setProperties(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_setProperties";
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, kOrigin);
  // A missing registry, or a table with no text form, answers -1 instead of raising. A second
  // argument that is not a table, and a registry refusal, raise; success answers 0.
  if (registry == nullptr) return answerInteger(L, -1);
  if (!lua_istable(L, 2)) return logAndRaise(L, kOrigin, kNotATable);
  KeyedTextList properties;
  if (!propertyTexts(L, 2, kOrigin, properties)) return answerInteger(L, -1);
  std::string message;
  const int code = unlocked(L, [&] { return registry->setScriptProperties(name, properties, message); });
  if (code != 200) {
    logMsg(kError, kOrigin, "Error setting script properties '%s'", name.c_str());
    return raise(L, "Error setting script properties");
  }
  return answerInteger(L, 0);
}

// A callback called from a callback runs on its caller's thread, a few
// kilobytes further down that thread's stack, so calls that go round without
// end are refused here rather than at the end of the stack.
constexpr int kMaxNestedCallbacks = 32;
// The code answered in place of a request that would nest too deep, with the body explaining why.
constexpr int kLoopDetected = 508;
// Kept per thread, so callbacks running on other threads do not add to this depth.
thread_local int nestedCallbacks = 0;

int callCallback(ScriptRegistry& registry, const std::string& name, const std::string& method, HeaderMap& headers,
                 const std::vector<std::string>& segments, const KeyedTextList& query, const KeyedTextList& post,
                 std::string& body) {
  // For example, with 32 callbacks already under way on this thread, the 33rd sees 32 >= 32 and
  // gets 508 without reaching the registry.
  if (nestedCallbacks >= kMaxNestedCallbacks) {
    body = "Loop Detected - callbacks nested more than " + std::to_string(kMaxNestedCallbacks) + " deep";
    return kLoopDetected;
  }
  ++nestedCallbacks;
  const int code = registry.executeScriptRequest(name, method, headers, segments, query, post, body);
  // Decremented after the request returns, so the count again covers only the callbacks still
  // running.
  --nestedCallbacks;
  return code;
}

int executeCallback(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_executeCallback";
  const std::string name = scriptName(L);
  if (name.empty()) return raise(L, kNoName);
  ScriptRegistry* registry = registryOf(L, kOrigin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  // The method is required. The path defaults to "/" and, when given, must be a Lua string, so a
  // number is refused.
  const std::string method(lua::argumentText(L, 2));
  if (method.empty()) return logAndRaise(L, kOrigin, "Could not get method from stack");
  std::string path = "/";
  if (!lua_isnoneornil(L, 3)) {
    if (lua_type(L, 3) != LUA_TSTRING) return logAndRaise(L, kOrigin, "Path must be a string");
    path = lua::argumentText(L, 3);
  }
  HeaderMap headers;
  KeyedTextList query;
  KeyedTextList post;
  // Headers, query and post pairs are read only from tables; any other value in those places is
  // ignored.
  if (lua_istable(L, 4)) lua::readTextPairs(L, 4, headers);
  if (lua_istable(L, 5)) lua::readTextPairs(L, 5, query);
  if (lua_istable(L, 6)) lua::readTextPairs(L, 6, post);

  // For example, path "/status" reaches the registry as scripts, name, status.
  const std::vector<std::string> segments = callbackSegments(name, path);
  std::string body;
  const int code =
      unlocked(L, [&] { return callCallback(*registry, name, method, headers, segments, query, post, body); });
  // A code other than 200 is logged but not raised. Lua gets three results: the code, the body,
  // and the header map as executeScriptRequest left it, since it takes the map by reference.
  if (code != 200) {
    logMsg(kError, kOrigin, "Error executing callback '%s/%s' \nReturned: %d %s", name.c_str(), path.c_str(), code,
           body.c_str());
  }
  lua_settop(L, 0);
  lua_pushinteger(L, code);
  lua::pushText(L, body);
  lua::pushTextTable(L, headers);
  return 3;
}

int cleanupFinishedScripts(lua_State* L) {
  constexpr const char* kOrigin = "luaInterscriptBinding::l_cleanupFinishedScripts";
  ScriptRegistry* registry = registryOf(L, kOrigin);
  if (registry == nullptr) return raise(L, kNoRegistry);
  std::string message;
  const int code = unlocked(L, [&] { return registry->cleanupFinishedScripts(message); });
  if (code != 200) return logAndRaise(L, kOrigin, "Error cleaning up finished scripts");
  // Success answers the registry's message text.
  return answerText(L, message);
}

int l_addScript(lua_State* L) {
  // The count is checked before the work function makes any C++ object, so an error raised there
  // skips no destructor.
  lua::validateParameterCount(L, 2, 5);
  return finish(L, changeScript(L, Change::kAdd, "luaInterscriptBinding::l_addScript"));
}

int l_removeScript(lua_State* L) {
  lua::validateParameterCount(L, 1, 2);
  return finish(L, removeScript(L));
}

int l_updateScript(lua_State* L) {
  lua::validateParameterCount(L, 2, 5);
  return finish(L, changeScript(L, Change::kUpdate, "luaInterscriptBinding::l_updateScript"));
}

int l_getScriptList(lua_State* L) {
  lua::validateParameterCount(L, 0, 0);
  return finish(L, getScriptList(L));
}

int l_getStatus(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  return finish(L, getStatus(L));
}

int l_getResult(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  return finish(L, getResult(L));
}

int l_getFilename(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  return finish(L, getFilename(L));
}

int l_getProperties(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  return finish(L, getProperties(L));
}

int l_getProperty(lua_State* L) {
  lua::validateParameterCount(L, 2, 2);
  return finish(L, getProperty(L));
}

int l_setProperties(lua_State* L) {
  lua::validateParameterCount(L, 2, 2);
  return finish(L, setProperties(L));
}

int l_executeCallback(lua_State* L) {
  lua::validateParameterCount(L, 2, 6);
  return finish(L, executeCallback(L));
}

int l_cleanupFinishedScripts(lua_State* L) {
  lua::validateParameterCount(L, 0, 0);
  return finish(L, cleanupFinishedScripts(L));
}

// The names Lua sees; each points at a wrapper that checks the argument count and raises through
// finish.
constexpr luaL_Reg kFunctions[] = {
    {"addScript", l_addScript},
    {"removeScript", l_removeScript},
    {"updateScript", l_updateScript},
    {"getScriptList", l_getScriptList},
    {"getStatus", l_getStatus},
    {"getResult", l_getResult},
    {"getFilename", l_getFilename},
    {"getProperties", l_getProperties},
    {"getProperty", l_getProperty},
    {"setProperties", l_setProperties},
    {"executeCallback", l_executeCallback},
    {"cleanupFinishedScripts", l_cleanupFinishedScripts},
    {nullptr, nullptr},
};

}  // namespace

void openInterscriptModule(lua_State* L) {
  lua::registerModule(L, "ps_script", kFunctions, "cv_script");
}

}  // namespace qrl
