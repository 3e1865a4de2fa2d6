/*
 * Builds an HTTP client for the edge server from the rap_* fields of the global p_data table and
 * posts Lua arguments to it as a form. readSettings copies every setting into a RapSettings while
 * the interpreter lock is held, so the later steps touch no Lua values. Password decryption and
 * the network call then run with the lock released. newRapClient returns either a configured
 * client or the reason there is none, and postToRap turns that reason into status 0.
 */
#include "bindings/RapClient.h"

#include <climits>
#include <optional>
#include <utility>

#include "config/EncryptedValue.h"
#include "config/KeyStore.h"
#include "httpclient/HttpRequests.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kClientOrigin = "luaBindings:newRapClient";
constexpr const char* kPostOrigin = "luaBindings::postToRap";

// What a call needs from p_data, read in one pass under the lock.
struct RapSettings {
  std::string host;
  // Stays 0 until a port from p_data passes the range check.
  long port = 0;
  // 0 keeps the client's own time-out.
  int timeout = 0;
  bool ssl = false;
  bool denySelfSigned = false;
  bool validate = true;
  std::string certFile;
  std::string user;
  // Still the stored form; clear text exists only in newRapClient's local password.
  std::string storedPassword;
};

// Field `name` of the table on top as a number, numeric text included.
std::optional<lua_Number> numberField(lua_State* L, const char* name) {
  lua::pushField(L, -1, name);
  std::optional<lua_Number> number;
  // lua_isnumber also accepts numeric text, so a rap_port of "8080" reads as 8080; anything else
  // gives no value.
  if (lua_isnumber(L, -1) != 0) number = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return number;
}

// Field `name` of the table on top: true or false, or the text "true" or
// "false"; anything else gives `fallback`.
bool flagField(lua_State* L, const char* name, bool fallback) {
  lua::pushField(L, -1, name);
  bool on = fallback;
  if (lua_type(L, -1) == LUA_TBOOLEAN) {
    on = lua_toboolean(L, -1) != 0;
  } else if (lua_type(L, -1) == LUA_TSTRING) {
    const std::string_view text = lua::argumentText(L, -1);
    // Only the text opposite to the fallback changes the result: with fallback true, "false" gives
    // false, while "False" or "no" keep true.
    if (text == (fallback ? "false" : "true")) on = !fallback;
  }
  lua_pop(L, 1);
  return on;
}

std::string stringField(lua_State* L, const char* name) {
  lua::pushField(L, -1, name);
  // Only a real string counts: a numeric field gives empty text, so a rap_host set as a number
  // counts as missing.
  std::string text = lua_type(L, -1) == LUA_TSTRING ? std::string(lua::argumentText(L, -1)) : std::string();
  lua_pop(L, 1);
  return text;
}

// False when p_data names no usable host and port.
bool readSettings(lua_State* L, RapSettings& settings) {
  lua::StackGuard guard(L);
  lua::pushGlobal(L, "p_data");
  // A missing p_data, or one that is not a table, leaves no client.
  if (!lua_istable(L, -1)) return false;
  settings.host = stringField(L, "rap_host");
  const std::optional<lua_Number> port = numberField(L, "rap_port");
  // The negated range test also rejects NaN, and the cast comparison rejects fractions: 8080
  // passes, while 80.5 and 70000 fail. The cast to long runs only after the range test has passed.
  if (settings.host.empty() || !port || !(*port >= 1 && *port <= 65535) || *port != static_cast<long>(*port)) {
    return false;
  }
  settings.port = static_cast<long>(*port);
  logMsg(kTrace, kClientOrigin, "Found RAP at %s:%ld", settings.host.c_str(), settings.port);
  // A missing or non-positive rap_timeout becomes 0, which newRapClient does not apply.
  settings.timeout = timeoutMilliseconds(numberField(L, "rap_timeout").value_or(0));
  logMsg(kTrace, kClientOrigin, "Got RAP timeout: %d", settings.timeout);

  settings.ssl = flagField(L, "rap_ssl", false);
  if (settings.ssl) logMsg(kTrace, "luaBindings", "Using SSL for RAP connection");
  settings.denySelfSigned = flagField(L, "rap_deny_selfsigned", false);
  logMsg(kTrace, "luaBindings",
         settings.denySelfSigned ? "Denying Self Signed certs for RAP connection"
                                 : "Self Signed certificates are enabled for the RAP connection.");
  settings.validate = flagField(L, "rap_validate", true);
  logMsg(kTrace, "luaBindings",
         settings.validate ? "Certificate validation is enabled for the RAP connection"
                           : "Certificate validation is disabled for the RAP connection.");
  settings.certFile = stringField(L, "rap_cert_file");
  if (!settings.certFile.empty()) {
    logMsg(kTrace, "luaRapBindings", "Using Certificate file: %s", settings.certFile.c_str());
  }
  // User and password are read only with authentication on; otherwise both stay empty.
  if (flagField(L, "rap_server_authenticate", false)) {
    logMsg(kTrace, "luaRapBindings", "Using Authentication for RAP connection");
    settings.user = stringField(L, "rap_userid");
    logMsg(kTrace, "luaRapBindings", "Using username/pwd to access RAP.  User: %s", settings.user.c_str());
    settings.storedPassword = stringField(L, "rap_password");
  }
  return true;
}

}  // namespace

int timeoutMilliseconds(lua_Number milliseconds) {
  // The negated test sends NaN, negatives and 0 to 0. Fractions are truncated, so 1500.7 gives
  // 1500, and 1e12 gives INT_MAX.
  if (!(milliseconds > 0)) return 0;
  return milliseconds >= static_cast<lua_Number>(INT_MAX) ? INT_MAX : static_cast<int>(milliseconds);
}

RapClient newRapClient(lua_State* L) {
  RapClient rap;
  RapSettings settings;
  // On every failure client stays null and error says why.
  if (!readSettings(L, settings)) {
    rap.error = kNoRapClient;
    return rap;
  }
  std::string password;
  if (!settings.storedPassword.empty()) {
    // Declared outside the block so the result outlives the unlocked scope, which takes the lock
    // back before the logging and error text that follow.
    int code = kBlobOk;
    {
      UnlockedScope unlocked(L);  // the key store is read from disk
      code = decryptText(settings.storedPassword, password);
    }
    if (code != kBlobOk) {
      logMsg(kWarn, "luaRapBindings", "Unable to decrypt password - %s", errorText(code));
      rap.error = std::string("Unable to decrypt rap_password - ") + errorText(code);
      return rap;
    }
  }
  // The port fits the 16-bit type because readSettings accepted only 1 to 65535; the decrypted
  // password is moved into the client.
  rap.client = std::make_unique<HttpClient>(settings.host, static_cast<std::uint16_t>(settings.port),
                                            settings.ssl ? "https" : "http", settings.user, std::move(password),
                                            std::string(), 3128);
  if (settings.timeout != 0) rap.client->setTimeout(settings.timeout);
  // Self-signed certificates stay allowed unless rap_deny_selfsigned is on.
  rap.client->setSelfSignedAllowed(!settings.denySelfSigned);
  rap.client->setValidateCertificate(settings.validate);
  if (!settings.certFile.empty()) rap.client->setCertificateFile(settings.certFile);
  return rap;
}

int postToRap(lua_State* L, std::string_view path, std::span<const char* const> names, std::string& text,
              int timeoutMs) {
  // Reads p_data while the lock is still held; nothing after the unlock below touches Lua.
  RapClient rap = newRapClient(L);
  if (!rap.client) {
    logMsg(kError, kPostOrigin, "Error allocating HTTP Client");
    text = rap.error;
    return 0;
  }
  HeaderMap fields;
  const int arguments = lua_gettop(L);
  // Arguments beyond the number of field names are ignored. A skipped argument, such as nil or a
  // table, leaves its own name out without shifting the later ones.
  for (int index = 1; index <= arguments && index <= static_cast<int>(names.size()); ++index) {
    switch (lua_type(L, index)) {
      case LUA_TSTRING:
      case LUA_TNUMBER:
        lua_pushvalue(L, index);  // converts a copy, never the caller's number
        fields.set(names[index - 1], formEncode(lua::argumentText(L, -1)));
        lua_pop(L, 1);
        break;
      case LUA_TBOOLEAN: fields.set(names[index - 1], lua_toboolean(L, index) != 0 ? "true" : "false"); break;
      default: break;
    }
  }
  HttpClient& client = *rap.client;
  // Overrides rap_timeout for this call only, since the client is discarded afterwards.
  if (timeoutMs > 0) client.setTimeout(timeoutMs);
  HeaderMap headers;
  headers.set("content-type", "application/x-www-form-urlencoded");
  client.setDefaultHeaders(headers);
  if (const LuaUniverse* universe = LuaUniverse::of(L)) {
    // The request is abandoned when the script is asked to halt; without a universe it runs to the
    // end.
    client.setAbortCheck([universe] { return universe->haltRequested(); });
  }

  // Stays released until the function returns, covering both the post and the body read.
  UnlockedScope unlocked(L);
  const std::unique_ptr<HttpResponse> response = client.postForm(path, fields);
  if (!response) {
    logMsg(kError, kPostOrigin, "Error POSTing to HTTP Client at %s%.*s", client.host().c_str(),
           static_cast<int>(path.size()), path.data());
    text = "Error attempting HTTP POST - timeout?";
    return 500;
  }
  // The body read has its own limit, kBodyTimeoutMs. A body over the client's size limit turns the
  // answer into 500 with the client's reason.
  text = response->getBody(kBodyTimeoutMs);
  if (response->bodyTooLarge()) {
    text = "Error attempting HTTP POST - " + response->bodyFailure();
    return 500;
  }
  return response->statusCode();
}

}  // namespace qrl
