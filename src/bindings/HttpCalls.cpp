/*
 * Turns a Lua call's arguments into an HttpCall, runs that call on an HttpClient with the
 * interpreter lock given up, and pushes the reply back onto the stack. readHttpCall picks the
 * argument slots by method: post and put put their data right after the path and the headers after
 * the data, while get and delete put the headers right after the path. runHttpCall moves the
 * request headers into the outcome and passes that same map to the request function.
 * pushHttpOutcome then pushes whatever the map holds, so what the call leaves in it is what the
 * script sees.
 */
#include "bindings/HttpCalls.h"

#include <utility>

#include "httpclient/HttpRequests.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// The value at `index` as text: strings, numbers, and booleans as "true" or
// "false"; nothing for other types. Numbers are converted on a copy, so a
// table key being traversed stays as it is.
bool valueText(lua_State* L, int index, std::string& out) {
  switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: out = lua_toboolean(L, index) != 0 ? "true" : "false"; return true;
    case LUA_TSTRING:
    case LUA_TNUMBER:
      lua_pushvalue(L, index);
      out = std::string(lua::argumentText(L, -1));
      lua_pop(L, 1);
      return true;
    default: return false;
  }
}

// Every text pair of the table at `index`, names and values passed through
// `encode`.
template <typename Encode>
HeaderMap readPairs(lua_State* L, int index, Encode encode) {
  HeaderMap pairs;
  if (!lua_istable(L, index)) return pairs;
  // The index is made absolute because the nil key and each key/value pair pushed below shift the
  // top. For example, -1 with 3 values on the stack becomes 3.
  index = index < 0 ? lua_gettop(L) + index + 1 : index;
  // Each lua_next pushes a key and a value; popping only the value keeps the key for the next
  // step. A pair whose key or value is a table, function or other non-text type is left out
  // without notice.
  lua_pushnil(L);
  while (lua_next(L, index) != 0) {
    std::string name;
    std::string value;
    if (valueText(L, -2, name) && valueText(L, -1, value)) pairs.set(encode(name), encode(value));
    lua_pop(L, 1);
  }
  return pairs;
}

// Header names and values pass through unchanged, while form fields go through formEncode. Both
// are plain functions, so readPairs can take either one.
std::string asIs(const std::string& text) {
  return text;
}

std::string formValue(const std::string& text) {
  return formEncode(text);
}

}  // namespace

HttpCall readHttpCall(lua_State* L, HttpMethod method, int first) {
  HttpCall call;
  call.method = method;
  // An empty or missing path keeps the "/" that HttpCall starts with, rather than sending an empty
  // path.
  if (lua::isText(L, first) && !lua::argumentText(L, first).empty()) {
    call.path = std::string(lua::argumentText(L, first));
  }
  // Headers sit one slot later for post and put, because their data argument comes first. With
  // first = 1, post and put read headers from slot 3, while get and delete read them from slot 2.
  const int headersAt = method == HttpMethod::post || method == HttpMethod::put ? first + 2 : first + 1;
  call.headers = readPairs(L, headersAt, asIs);
  if (method == HttpMethod::post || method == HttpMethod::put) {
    // A table at the data slot becomes form fields and a text becomes the body; anything else
    // leaves both empty.
    if (lua_istable(L, first + 1)) {
      call.fields = readPairs(L, first + 1, formValue);
    } else if (lua::isText(L, first + 1)) {
      call.body = std::string(lua::argumentText(L, first + 1));
    }
  }
  // Only get reads a query, from the slot after its headers; that slot is first + 2 for get.
  if (method == HttpMethod::get && lua::isText(L, first + 2)) call.query = std::string(lua::argumentText(L, first + 2));
  return call;
}

HttpOutcome runHttpCall(lua_State* L, std::unique_ptr<HttpClient> client, HttpCall call) {
  // The abort check captures the universe pointer. When the state has no universe, no check is set
  // and halting the script does not cut the request short.
  if (const LuaUniverse* universe = LuaUniverse::of(L)) {
    client->setAbortCheck([universe] { return universe->haltRequested(); });
  }
  HttpOutcome outcome;
  outcome.headers = std::move(call.headers);
  // Everything the request needs was copied out of the Lua stack before this point, because the
  // stack must not be touched while the lock is given up for the rest of this function.
  UnlockedScope unlocked(L);
  switch (call.method) {
    case HttpMethod::get:
      outcome.status = httpGet(std::move(client), outcome.text, call.path, outcome.headers, call.query);
      break;
    case HttpMethod::post:
      outcome.status = httpPost(std::move(client), outcome.text, call.path, call.fields, outcome.headers, call.body);
      break;
    case HttpMethod::put:
      outcome.status = httpPut(std::move(client), outcome.text, call.path, call.fields, outcome.headers, call.body);
      break;
    case HttpMethod::del:
      outcome.status = httpDelete(std::move(client), outcome.text, call.path, outcome.headers);
      break;
  }
  return outcome;
}

int pushHttpOutcome(lua_State* L, const HttpOutcome& outcome) {
  // The results are pushed as text, status, headers, matching the count of 3 returned.
  lua::pushText(L, outcome.text);
  lua_pushinteger(L, outcome.status);
  lua::pushTextTable(L, outcome.headers);
  return 3;
}

}  // namespace qrl
