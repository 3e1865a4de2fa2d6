/*
 * Registers the cv_rap functions that talk to the edge server. The message, file, transfer,
 * subscription, tunnel and presence calls pass their Lua arguments by position to postToRap, which
 * takes the field names from the arrays below; several of them answer a lone 0 for status 200.
 * getId, the unsubscribe calls and the plain get, put, post and delete calls instead build an
 * HttpCall and run it through runHttpCall. Every call builds its own client from p_data, so a
 * change to the rap_* settings takes effect on the next call.
 */
#include "bindings/RapModule.h"

#include <climits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "bindings/HttpCalls.h"
#include "bindings/RapClient.h"
#include "bindings/UtilityCodecs.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// A name's position is the position of the Lua argument that fills it: sendMessage's first
// argument becomes "to", its second "body".
constexpr const char* kMessageFields[] = {"to", "body", "from", "subject", "thread", "type", "xmllang"};
constexpr const char* kFileFields[] = {"jid", "filename", "content", "encrypt", "restart", "dest"};
constexpr const char* kTransferFields[] = {"fromUri", "toUri", "filename", "encrypt", "restart"};
constexpr const char* kSubscriptionFields[] = {"host", "port", "path", "filter"};
constexpr const char* kTunnelFields[] = {"jid", "tunnel", "host", "port", "num_connects", "idle_timeout",
                                         "read_buf_size"};
constexpr const char* kPresenceFields[] = {"type", "status"};

// A transfer waits thirty days by default, which is longer than the
// client's longest time-out (INT_MAX ms, 24.8 days): it waits that long.
constexpr int kTransferTimeoutMs = INT_MAX;

struct Reply {
  int status = 0;
  std::string text;
};

Reply postForm(lua_State* L, std::string_view path, std::span<const char* const> names, int timeoutMs = 0) {
  Reply reply;
  reply.status = postToRap(L, path, names, reply.text, timeoutMs);
  return reply;
}

// 0 on status 200, else the status and the text.
int pushStatus(lua_State* L, const Reply& reply) {
  // Success is a single result, 0; anything else is two results. That includes status 0 when no
  // client could be built, which answers 0 and the reason.
  if (reply.status == 200) {
    lua_pushinteger(L, 0);
    return 1;
  }
  lua_pushinteger(L, reply.status);
  lua::pushText(L, reply.text);
  return 2;
}

// The number at `index` (numeric text included) as a time-out in ms.
std::optional<int> timeoutArgument(lua_State* L, int index) {
  // Numeric text counts, so "5000" gives 5000 ms; other values give nothing and the caller falls
  // back.
  if (lua_isnumber(L, index) == 0) return std::nullopt;
  return timeoutMilliseconds(lua_tonumber(L, index));
}

int l_sendMessage(lua_State* L) {
  lua::validateParameterCount(L, 2, 7);
  return pushStatus(L, postForm(L, "/messages", kMessageFields));
}

int l_sendFile(lua_State* L) {
  lua::validateParameterCount(L, 2, 7);
  int timeoutMs = 0;
  // The seventh argument is the time-out, not a field. It is cut off so that only the six file
  // fields reach postToRap, and a non-number there means rap_timeout.
  if (lua_gettop(L) > 6) {
    timeoutMs = timeoutArgument(L, 7).value_or(0);
    lua_settop(L, 6);
  }
  return pushStatus(L, postForm(L, "/files", kFileFields, timeoutMs));
}

void normaliseUri(lua_State* L, int index) {
  if (!lua::isText(L, index)) return;
  // The encoded text replaces the argument in place, so postToRap posts the encoded URI; arguments
  // that are not text stay as they are.
  lua::pushText(L, uriEncode(lua::argumentText(L, index)));
  lua_replace(L, index);
}

int l_transferFile(lua_State* L) {
  lua::validateParameterCount(L, 2, 6);
  normaliseUri(L, 1);
  normaliseUri(L, 2);
  // The two checks run in order. Three arguments get both encrypt and restart set to true, four
  // get only restart, and any other count gets neither.
  if (lua_gettop(L) == 3) lua_pushboolean(L, 1);  // encrypt
  if (lua_gettop(L) == 4) lua_pushboolean(L, 1);  // restart
  int timeoutMs = kTransferTimeoutMs;
  // Only a sixth argument sets the time-out; a non-number there keeps the INT_MAX default.
  if (lua_gettop(L) == 6) {
    timeoutMs = timeoutArgument(L, 6).value_or(kTransferTimeoutMs);
    lua_settop(L, 5);
  }
  const Reply reply = postForm(L, "/files/transfer", kTransferFields, timeoutMs);
  // Unlike pushStatus, success answers 200 and the text as well.
  lua_pushinteger(L, reply.status);
  lua::pushText(L, reply.text);
  return 2;
}

int l_subscribeToFiles(lua_State* L) {
  lua::validateParameterCount(L, 3, 4);
  const Reply reply = postForm(L, "/files/subscriptions", kSubscriptionFields);
  // Success answers the response body; any failure, a missing client included, gives nil alone.
  if (reply.status == 200) {
    lua::pushText(L, reply.text);
  } else {
    lua_pushnil(L);
  }
  return 1;
}

int l_subscribeToPresence(lua_State* L) {
  lua::validateParameterCount(L, 3, 4);
  const Reply reply = postForm(L, "presence/subscriptions", kSubscriptionFields);
  // Always two results: 0 or the failing status, then the body or the reason.
  lua_pushinteger(L, reply.status == 200 ? 0 : reply.status);
  lua::pushText(L, reply.text);
  return 2;
}

int l_setPresence(lua_State* L) {
  lua::validateParameterCount(L, 1, 2);
  return pushStatus(L, postForm(L, "/presence", kPresenceFields));
}

// The text between `open` and `close` in `xml`, or nothing.
std::optional<std::string_view> element(std::string_view xml, std::string_view open, std::string_view close) {
  // Uses the first open tag and the first close tag after it, so "<port>8080</port>" gives "8080";
  // a missing close tag gives nothing.
  const std::size_t start = xml.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + open.size();
  const std::size_t end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  return xml.substr(from, end - from);
}

int l_startTunnel(lua_State* L) {
  lua::validateParameterCount(L, 2, 7);
  const Reply reply = postForm(L, "/tunnels", kTunnelFields);
  // A failure answers the status alone, with no text.
  if (reply.status != 200) {
    lua_pushinteger(L, reply.status);
    return 1;
  }
  const std::optional<std::string_view> port = element(reply.text, "<port>", "</port>");
  // A port of -1 marks a missing or unparsable port element; host is empty when its element is
  // missing.
  const std::optional<std::uint32_t> number = port ? parseUint32(*port) : std::nullopt;
  lua_createtable(L, 0, 2);
  lua::pushText(L, element(reply.text, "<host>", "</host>").value_or(std::string_view()));
  lua_setfield(L, -2, "host");
  lua_pushnumber(L, number ? static_cast<lua_Number>(*number) : -1);
  lua_setfield(L, -2, "port");
  return 1;
}

// Asks the edge server with a client of its own: `readCall` builds the
// request from the arguments, `push` the results from the outcome. Without
// a client it logs `origin` and raises the reason.
template <typename ReadCall, typename Push>
int rapRequest(lua_State* L, const char* origin, ReadCall readCall, Push push) {
  // -1 marks the error path. The block below destroys the client and the outcome before lua_error
  // leaves by longjmp, which would skip their destructors.
  int results = -1;
  {
    RapClient rap = newRapClient(L);
    if (rap.client) {
      HttpOutcome outcome = runHttpCall(L, std::move(rap.client), readCall(L));
      // Drops the arguments, so push starts from an empty stack and its results are the only
      // values returned.
      lua_settop(L, 0);
      results = push(L, outcome);
    } else {
      logMsg(kError, origin, "Error allocating HTTP Client");
      // Pushed inside the block, so the reason is already a Lua copy when rap is destroyed.
      lua::pushText(L, rap.error);
    }
  }
  if (results < 0) return lua_error(L);
  return results;
}

// Whether the id stays one path segment. The client escapes every other
// byte that could leave it, but sends "/" as it is, takes "?" as the start
// of a query and escapes "%" again, so escaping here cannot keep those in.
bool validSubscriptionId(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find_first_of("/?") == std::string_view::npos;
}

int unsubscribe(lua_State* L, const char* prefix, const char* origin) {
  lua::validateParameterCount(L, 1, 1);
  // An argument that is not text counts as empty and is refused; the error is raised before any
  // C++ object exists in this frame.
  if (!validSubscriptionId(lua::isText(L, 1) ? lua::argumentText(L, 1) : std::string_view())) {
    logMsg(kError, origin, "Invalid subscriptionId");
    return luaL_error(L, "Invalid subscriptionId");
  }
  int results = 0;
  {
    // Without a client the status stays 0, so pushStatus answers 0 and the reason as two results,
    // unlike the lone 0 of success.
    RapClient rap = newRapClient(L);
    Reply reply;
    if (rap.client) {
      HttpCall call;
      call.method = HttpMethod::del;
      // The id is appended to the prefix, giving for example "/files/subscriptions/42";
      // validSubscriptionId has already ruled out a second segment.
      call.path = prefix + std::string(lua::argumentText(L, 1));
      HttpOutcome outcome = runHttpCall(L, std::move(rap.client), std::move(call));
      reply.status = outcome.status;
      reply.text = std::move(outcome.text);
    } else {
      logMsg(kError, origin, "Error allocating HTTP Client");
      reply.text = rap.error;
    }
    results = pushStatus(L, reply);
  }
  return results;
}

int l_unsubscribeFromFiles(lua_State* L) {
  return unsubscribe(L, "/files/subscriptions/", "luaBindings::unsubscribeFromFiles");
}

int l_unsubscribeFromPresence(lua_State* L) {
  return unsubscribe(L, "/presence/subscriptions/", "luaBindings::unsubscribeFromPresence");
}

int l_getId(lua_State* L) {
  const auto readCall = [](lua_State*) {
    HttpCall call;
    call.path = "/properties/agent/jid";
    return call;
  };
  const auto push = [](lua_State* state, const HttpOutcome& outcome) {
    // Splits at the first "@": "a@b/c" gives "a" and "b/c". No "@", a leading "@" or a status
    // other than 200 gives nil and the status.
    const std::size_t at = outcome.text.find('@');
    if (outcome.status != 200 || at == std::string::npos || at == 0) {
      lua_pushnil(state);
      lua_pushinteger(state, outcome.status);
      return 2;
    }
    lua::pushText(state, std::string_view(outcome.text).substr(0, at));
    lua::pushText(state, std::string_view(outcome.text).substr(at + 1));
    return 2;
  };
  return rapRequest(L, "luaBindings::getRapExtensionProperty", readCall, push);
}

template <HttpMethod method>
int request(lua_State* L, int maximum, const char* origin) {
  // There is no minimum: readHttpCall reads whatever arguments there are from index 1. get, put
  // and post take up to three, delete up to two.
  lua::validateParameterCount(L, 0, maximum);
  return rapRequest(
      L, origin, [](lua_State* state) { return readHttpCall(state, method, 1); }, pushHttpOutcome);
}

int l_get(lua_State* L) {
  return request<HttpMethod::get>(L, 3, "luaBindings::httpGet");
}

int l_put(lua_State* L) {
  return request<HttpMethod::put>(L, 3, "luaBindings::httpPut");
}

int l_post(lua_State* L) {
  return request<HttpMethod::post>(L, 3, "luaBindings::httpPost");
}

int l_delete(lua_State* L) {
  return request<HttpMethod::del>(L, 2, "luaBindings::httpDelete");
}

constexpr luaL_Reg kFunctions[] = {
    {"sendMessage", l_sendMessage},
    {"sendFile", l_sendFile},
    {"transferFile", l_transferFile},
    {"subscribeToFiles", l_subscribeToFiles},
    {"unsubscribeFromFiles", l_unsubscribeFromFiles},
    {"startTunnel", l_startTunnel},
    {"setPresence", l_setPresence},
    {"subscribeToPresence", l_subscribeToPresence},
    {"unsubscribeFromPresence", l_unsubscribeFromPresence},
    {"getId", l_getId},
    {"get", l_get},
    {"put", l_put},
    {"post", l_post},
    {"delete", l_delete},
    {nullptr, nullptr},
};

}  // namespace

void openRapModule(lua_State* L) {
  // ps_rap and cv_rap are registered together, and cv_hvx then names the same table.
  lua::registerModule(L, "ps_rap", kFunctions, "cv_rap");
  lua::pushGlobal(L, "ps_rap");
  lua::setGlobal(L, "cv_hvx");
}

}  // namespace qrl
