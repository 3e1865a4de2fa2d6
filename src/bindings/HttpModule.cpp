/*
 * Registers the ps_http functions. registerCallback lets a script route host HTTP paths to one of
 * its global functions. get, post, put and delete each build an HttpClient from the host and port
 * arguments, plus connection settings from the global p_data table, and hand the remaining
 * arguments to the shared helpers in HttpCalls. newHttpClient removes the host and port from the
 * stack, so readHttpCall then finds the path in slot 1. Failures are logged under fixed origin
 * texts and raised as Lua errors.
 */
#include "bindings/HttpModule.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "bindings/HttpCalls.h"
#include "httpclient/HttpClient.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "platform/Text.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "luaHttpBinding::l_registerCallback";

// The script's name from p_data.name ("" when there is none).
std::string scriptName(lua_State* L) {
  // The stack is left as it was found: both the field and the global are popped. A p_data that is
  // not a table, or a name that is not a string, gives "".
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

// Only real strings count, and numbers are not coerced. A numeric path or function name therefore
// reads as empty and is rejected below.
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
  // A state with no universe and a universe without a registry end in the same error.
  ScriptRegistry* registry = universe != nullptr ? universe->registry() : nullptr;
  if (registry == nullptr) {
    logMsg(kError, kOrigin, "Error getting scriptResource instance");
    return "Error getting script resource instance";
  }
  const std::string path = stringArgument(L, 1);
  const std::string function = stringArgument(L, 2);
  int result = -1;
  // If either text is empty the registry is not asked and result stays -1, so this falls into the
  // same error as a failed registration.
  if (!path.empty() && !function.empty()) {
    // The lock is given up only around the registry call, after both texts were copied into
    // std::string.
    UnlockedScope unlocked(L);
    result = registry->registerScriptCallback(name, path, function);
  }
  // Any nonzero result from the registry counts as a failure.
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
  // The error texts are string literals, so they stay valid after the stack is cleared below.
  const char* error = registerCallback(L);
  // Clearing the arguments makes the two success results the only values returned.
  lua_settop(L, 0);
  // luaL_error does not return; it raises the message as a Lua error.
  if (error != nullptr) return luaL_error(L, "%s", error);
  lua_pushliteral(L, "Success");
  lua_pushinteger(L, 0);
  return 2;
}

// True when field `name` of the table on top holds true or the text "true".
bool flagField(lua_State* L, const char* name) {
  // A boolean, or exactly the text "true", turns the flag on. "TRUE", 1 or "yes" all leave it off.
  lua::pushField(L, -1, name);
  const bool on = lua_type(L, -1) == LUA_TBOOLEAN
                      ? lua_toboolean(L, -1) != 0
                      : lua_type(L, -1) == LUA_TSTRING && lua::argumentText(L, -1) == "true";
  lua_pop(L, 1);
  return on;
}

// The string in field `name` of the table on top, or nothing.
bool stringField(lua_State* L, const char* name, std::string& out) {
  lua::pushField(L, -1, name);
  const bool found = lua_type(L, -1) == LUA_TSTRING;
  if (found) out = std::string(lua::argumentText(L, -1));
  lua_pop(L, 1);
  return found;
}

// A client for the host and the port of arguments 1 and 2, which it takes
// off the stack, with the settings of the script's p_data; none when host
// or port are unusable.
std::unique_ptr<HttpClient> newHttpClient(lua_State* L) {
  constexpr const char* kClientOrigin = "luaHttpBindings::newHttpClient";
  // The host is removed from the stack even when it is unusable, so the port moves into slot 1.
  const std::string host = lua::isText(L, 1) ? std::string(lua::argumentText(L, 1)) : std::string();
  lua_remove(L, 1);
  if (host.empty()) {
    logMsg(kError, kClientOrigin, "Invalid host");
    return nullptr;
  }
  long port = 0;
  // The port is parsed from a copy, so a number argument is not turned into a string in place. A
  // missing or non-text port keeps 0, and a text that does not parse, or exceeds 65535, becomes
  // -1; both fail the check below. For example, "8080" gives 8080 and 70000 gives -1.
  if (lua::isText(L, 1)) {
    lua_pushvalue(L, 1);
    const std::optional<std::uint32_t> number = parseUint32(lua::argumentText(L, -1));
    lua_pop(L, 1);
    // 65535 is the highest value that the uint16_t cast at client construction keeps exactly.
    port = number && *number <= 65535 ? static_cast<long>(*number) : -1;
    lua_remove(L, 1);
  }
  if (port <= 0) {
    logMsg(kError, kClientOrigin, "Invalid port");
    return nullptr;
  }

  int timeout = 0;
  bool ssl = false;
  bool denySelfSigned = false;
  std::string certFile;
  std::string user;
  std::string password;
  // Settings are read only when p_data is a table. Each missing or mistyped field keeps its
  // default: no timeout override, plain http, self-signed certificates allowed, no certificate
  // file, no user.
  lua::pushGlobal(L, "p_data");
  if (lua_istable(L, -1)) {
    lua::pushField(L, -1, "http_timeout");
    if (lua_type(L, -1) == LUA_TNUMBER) {
      // Only a Lua number counts as a timeout; a numeric string is ignored.
      timeout = static_cast<int>(lua_tointeger(L, -1));
      logMsg(kDebug, kClientOrigin, "Got timeout for p_data: %d", timeout);
    }
    lua_pop(L, 1);
    ssl = flagField(L, "ssl");
    if (ssl) logMsg(kTrace, kClientOrigin, "Using SSL for conneciton");
    denySelfSigned = flagField(L, "deny_selfsigned");
    if (denySelfSigned) logMsg(kTrace, kClientOrigin, "Denying Self Signed certs for conneciton");
    if (stringField(L, "cert_file", certFile))
      logMsg(kTrace, kClientOrigin, "Using Certificate file: %s", certFile.c_str());
    if (stringField(L, "userid", user)) {
      logMsg(kTrace, kClientOrigin, "Using username/pwd to access Server.  User: %s", user.c_str());
    }
    // The password is read without being logged, unlike the other settings.
    stringField(L, "password", password);
  }
  // This pops whatever the p_data global held, so the stack again holds only the request
  // arguments.
  lua_pop(L, 1);

  // The scheme text follows the ssl flag. The range check above makes the narrowing port cast
  // exact.
  auto client = std::make_unique<HttpClient>(host, static_cast<std::uint16_t>(port), ssl ? "https" : "http", user,
                                             password, std::string(), 3128);
  // A timeout of 0, including an absent one, leaves the client's own default in place.
  if (timeout != 0) client->setTimeout(timeout);
  // deny_selfsigned is inverted here: unless it is set, self-signed certificates are accepted.
  client->setSelfSignedAllowed(!denySelfSigned);
  if (!certFile.empty()) client->setCertificateFile(certFile);
  return client;
}

// get, post, put and delete: arguments 1 and 2 name the server, the rest
// the request.
int httpRequest(lua_State* L, HttpMethod method, int maximum, const char* origin) {
  // Host and port are always required, and the maximum counts them. get, post and put therefore
  // allow three more arguments, and delete allows two.
  lua::validateParameterCount(L, 2, maximum);
  // allocated carries the result out of the inner block, so the block's locals are destroyed
  // before luaL_error, which does not return normally.
  bool allocated = false;
  {
    std::unique_ptr<HttpClient> client = newHttpClient(L);
    if (client) {
      allocated = true;
      // readHttpCall starts at slot 1 because newHttpClient already removed the host and port,
      // leaving the path first.
      HttpOutcome outcome = runHttpCall(L, std::move(client), readHttpCall(L, method, 1));
      // The outcome holds its own copies of the results, so the arguments can be cleared before
      // the three results are pushed.
      lua_settop(L, 0);
      pushHttpOutcome(L, outcome);
    }
  }
  // Only an unusable host or port reaches this error; a request that fails on the network comes
  // back through the status and text instead.
  if (!allocated) {
    logMsg(kError, origin, "Error allocating HTTP Client");
    return luaL_error(L, "Error allocating HTTP Client");
  }
  return 3;
}

int l_get(lua_State* L) {
  return httpRequest(L, HttpMethod::get, 5, "luaBindings::httpGet");
}

int l_post(lua_State* L) {
  return httpRequest(L, HttpMethod::post, 5, "luaBindings::httpPost");
}

int l_put(lua_State* L) {
  return httpRequest(L, HttpMethod::put, 5, "luaBindings::httpPut");
}

int l_delete(lua_State* L) {
  // delete takes no data and no query, hence a maximum of 4.
  return httpRequest(L, HttpMethod::del, 4, "luaBindings::httpDelete");
}

constexpr luaL_Reg kFunctions[] = {
    {"registerCallback", l_registerCallback},
    {"get", l_get},
    {"post", l_post},
    {"delete", l_delete},
    {"put", l_put},
    {nullptr, nullptr},
};

}  // namespace

void openHttpModule(lua_State* L) {
  lua::registerModule(L, "ps_http", kFunctions, "cv_http");
}

}  // namespace qrl
