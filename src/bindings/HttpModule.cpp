#include "bindings/HttpModule.h"

#include <string>

#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "luaHttpBinding::l_registerCallback";

// The script's name from p_data.name ("" when there is none).
std::string scriptName(lua_State* L) {
  lua_getglobal(L, "p_data");
  std::string name;
  if (lua_istable(L, -1)) {
    lua_getfield(L, -1, "name");
    if (lua_type(L, -1) == LUA_TSTRING) name = lua::argumentText(L, -1);
    lua_pop(L, 1);
  }
  lua_pop(L, 1);
  return name;
}

std::string stringArgument(lua_State* L, int index) {
  return lua_type(L, index) == LUA_TSTRING ? std::string(lua::argumentText(L, index)) : std::string();
}

// Registers the callback; nullptr on success, else the Lua error to raise.
const char* registerCallback(lua_State* L) {
  const std::string name = scriptName(L);
  if (name.empty()) {
    logMsg(kError, kOrigin, "Could not get script name");
    return "Could not get script name";
  }
  const LuaUniverse* universe = LuaUniverse::of(L);
  ScriptRegistry* registry = universe != nullptr ? universe->registry() : nullptr;
  if (registry == nullptr) {
    logMsg(kError, kOrigin, "Error getting scriptResource instance");
    return "Error getting script resource instance";
  }
  const std::string path = stringArgument(L, 1);
  const std::string function = stringArgument(L, 2);
  int result = -1;
  if (!path.empty() && !function.empty()) {
    UnlockedScope unlocked(L);
    result = registry->registerScriptCallback(name, path, function);
  }
  if (result != 0) {
    logMsg(kError, kOrigin, "Error getting path '%s' or function '%s'", path.c_str(), function.c_str());
    return "Error in path or function";
  }
  logMsg(kDebug, kOrigin, "Registered path '%s' with callback '%s' for script '%s'", path.c_str(), function.c_str(),
         name.c_str());
  return nullptr;
}

int l_registerCallback(lua_State* L) {
  lua::validateParameterCount(L, 2, 2);
  const char* error = registerCallback(L);
  lua_settop(L, 0);
  if (error != nullptr) return luaL_error(L, "%s", error);
  lua_pushliteral(L, "Success");
  lua_pushinteger(L, 0);
  return 2;
}

constexpr luaL_Reg kFunctions[] = {
    {"registerCallback", l_registerCallback},
    {nullptr, nullptr},
};

}  // namespace

void openHttpModule(lua_State* L) {
  lua::registerModule(L, "ps_http", kFunctions, "cv_http");
}

}  // namespace qrl
