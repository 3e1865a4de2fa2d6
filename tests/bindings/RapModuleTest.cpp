// cv_rap against a scripted edge server on loopback: the requests it makes
// from a script's arguments and settings, and what it answers.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "config/EncryptedValue.h"
#include "config/KeyStore.h"
#include "httpclient/FakeServer.h"

namespace qrl {
namespace {

// Answers by request line; anything else is 404.
test::Reply edgeAnswer(const std::string& request) {
  // Wraps one scripted response into the Reply the fake server sends back for a matched request.
  const auto answer = [](int status, const std::string& body) {
    return test::Reply{{test::FakeServer::response(status, "", body)}};
  };
  // getId splits this body at the '@', which is why its case expects "agent7|edge.example".
  if (request.starts_with("GET /properties/agent/jid ")) return answer(200, "agent7@edge.example");
  if (request.starts_with("POST /tunnels ")) return answer(200, "<t><host>10.1.2.3</host><port>4100</port></t>");
  // On this 500, subscribeToFiles returns nil even though its request was sent.
  if (request.starts_with("POST /files/subscriptions ")) return answer(500, "full");
  if (request.starts_with("POST /messages ") || request.starts_with("DELETE ")) return answer(200, "");
  return answer(404, "no such resource");
}

// A script state whose p_data names the server.
lua_State* newScriptState(std::uint16_t port) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  openHostModules(L);
  // The port is stored as a Lua string. Two cases later set rap_port to nil or 0, so the test loop
  // restores it before every case.
  const std::string settings = "p_data = { rap_host = '127.0.0.1', rap_port = '" + std::to_string(port) + "' }";
  luaL_dostring(L, settings.c_str());
  return L;
}

// The values `source` returns joined by "|", or "error: " and the message
// without its position.
std::string run(lua_State* L, const std::string& source) {
  // Clearing the stack first leaves exactly the chunk's returned values at indices 1 to top.
  lua_settop(L, 0);
  if (luaL_loadstring(L, source.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
    const std::string message = lua_tostring(L, -1);
    // Lua prefixes errors from a string chunk with its name in brackets and the line number, so
    // everything up to "]:1: " is cut off.
    const std::size_t position = message.find("]:1: ");
    return "error: " + (position == std::string::npos ? message : message.substr(position + 5));
  }
  std::string joined;
  for (int i = 1; i <= lua_gettop(L); ++i) {
    if (i > 1) joined += '|';
    // Each pass pushes a formatter, then value i, calls the formatter and pops the result, so the
    // stack top stays at the count of returned values that bounds the loop.
    luaL_dostring(L, "return function(v) if type(v) == 'table' then return v.host .. ':' .. v.port end "
                     "return tostring(v) end");
    lua_pushvalue(L, i);
    lua_call(L, 1, 1);
    joined += lua_tostring(L, -1);
    lua_pop(L, 1);
  }
  return joined;
}

// The request line and the body of a recorded request.
std::string lineAndBody(const std::string& request) {
  // A request without a body therefore ends in a space, as the GET and DELETE cases expect.
  return request.substr(0, request.find("\r\n")) + " " + request.substr(request.find("\r\n\r\n") + 4);
}

TEST(RapModuleTest, CallsMakeTheirRequestsAndAnswerByStatus) {
  test::TempDir keys;
  // encryptText and the later decryption both use the key store under this fresh directory.
  setKeyStoreDirectory(keys.path());
  std::string stored;
  ASSERT_EQ(encryptText("pw", stored), kBlobOk);
  test::FakeServer edge(edgeAnswer);
  lua_State* L = newScriptState(edge.port());
  // In these cases a nil argument is left out of the form, and spaces become '+' in form values
  // but %20 in a path. The last five fail before any request is made: a '/' in the id, too many
  // arguments, no usable port (twice), and a password that does not decrypt.
  const struct {
    std::string source;
    std::string results;
    std::string request;  // "" when none may be made
  } cases[] = {
      {"return cv_rap.sendMessage('a b', 'x&y=z', nil, true)", "0", "POST /messages HTTP/1.1 body=x%26y%3dz&subject=true&to=a+b"},
      {"return cv_hvx.setPresence('away')", "404|no such resource", "POST /presence HTTP/1.1 type=away"},
      {"return cv_rap.subscribeToFiles('h', 1, '/p')", "nil",
       "POST /files/subscriptions HTTP/1.1 host=h&path=%2fp&port=1"},
      {"return cv_rap.startTunnel('j', 't')", "10.1.2.3:4100", "POST /tunnels HTTP/1.1 jid=j&tunnel=t"},
      {"return cv_rap.unsubscribeFromFiles('s 1')", "0", "DELETE /files/subscriptions/s%201 HTTP/1.1 "},
      {"return cv_rap.getId()", "agent7|edge.example", "GET /properties/agent/jid HTTP/1.1 "},
      {"return ps_rap.unsubscribeFromPresence('a/b')", "error: Invalid subscriptionId", ""},
      {"return cv_rap.sendMessage(1, 2, 3, 4, 5, 6, 7, 8)", "error: This functon only can handle 7 parameters", ""},
      {"p_data.rap_port = nil return cv_rap.sendMessage('a', 'b')", "0|Error allocating HTTP Client", ""},
      {"p_data.rap_port = 0 return cv_rap.getId()", "error: Error allocating HTTP Client", ""},
      {"p_data.rap_server_authenticate = true p_data.rap_password = 'DP:AAAA' return cv_rap.sendMessage('a', 'b')",
       "0|Unable to decrypt rap_password - Decoding Error", ""},
  };
  for (const auto& c : cases) {
    const std::size_t before = edge.requests().size();
    luaL_dostring(L, ("p_data.rap_port = '" + std::to_string(edge.port()) + "'").c_str());
    EXPECT_EQ(run(L, c.source), c.results) << c.source;
    const std::vector<std::string> requests = edge.requests();
    // An empty expected request means the call must add no request; otherwise it must add exactly
    // one.
    if (c.request.empty()) {
      EXPECT_EQ(requests.size(), before) << c.source;
    } else if (requests.size() == before + 1) {
      EXPECT_EQ(lineAndBody(requests.back()), c.request) << c.source;
    } else {
      ADD_FAILURE() << c.source << ": " << requests.size() - before << " requests";
    }
  }
  // The stored password is decrypted for the request: alice:pw.
  luaL_dostring(L, ("p_data.rap_server_authenticate = 'true' p_data.rap_userid = 'alice' p_data.rap_password = '" +
                    stored + "'")
                       .c_str());
  // rap_server_authenticate is now the string 'true' and the password a real encrypted value, so
  // the send succeeds and carries Basic credentials.
  EXPECT_EQ(run(L, "return cv_rap.sendMessage('a', 'b')"), "0");
  EXPECT_NE(edge.requests().back().find("Authorization: Basic YWxpY2U6cHc=\r\n"), std::string::npos);
  lua_close(L);
}

// Four threads each run their own script state and send 25 messages at once to one server, so all
// 4 x 25 = 100 requests must arrive and every call must return 0.
TEST(RapModuleTest, ScriptsSendAtOnceEachWithItsOwnClient) {
  test::FakeServer edge(edgeAnswer);
  std::atomic<int> failures{0};
  std::vector<std::thread> scripts;
  for (int script = 0; script < 4; ++script) {
    scripts.emplace_back([&, script] {
      lua_State* L = newScriptState(edge.port());
      for (int round = 0; round < 25; ++round) {
        const std::string call = "return cv_rap.sendMessage('s" + std::to_string(script) + "', 'r" +
                                 std::to_string(round) + "')";
        if (run(L, call) != "0") ++failures;
      }
      lua_close(L);
    });
  }
  for (std::thread& script : scripts) script.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(edge.requests().size(), 100u);
}

}  // namespace
}  // namespace qrl
