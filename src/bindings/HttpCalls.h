// The Lua side of the modules' HTTP requests (cv_http, and the edge
// server's module): reading a request's arguments, running it on a client
// with the script's lock given up, and pushing its three results.
//
//   HttpCall call = readHttpCall(L, HttpMethod::post, 1);  // path, data, headers
//   HttpOutcome outcome = runHttpCall(L, std::move(client), std::move(call));
//   return pushHttpOutcome(L, outcome);                     // text, status, headers
//
// Arguments from `first` on: get (path, headers, query), post and put
// (path, data, headers), delete (path, headers). A missing or empty path is
// "/"; headers count only as a table, their names and values (strings,
// numbers, booleans) taken as text; data is a string body or a table of form
// fields whose names and values are form-encoded.
//
// None of these raises a Lua error but for memory; readHttpCall and
// pushHttpOutcome need the lock, runHttpCall gives it up while the request
// runs, so that other scripts and this script's callbacks go on meanwhile.
#pragma once

#include <lua.hpp>
#include <memory>
#include <string>

#include "httpclient/HttpClient.h"
#include "platform/KeyedTextList.h"

namespace qrl {

enum class HttpMethod { get, post, put, del };

struct HttpCall {
  HttpMethod method = HttpMethod::get;
  std::string path = "/";
  HeaderMap headers;
  HeaderMap fields;
  std::string body;
  std::string query;
};

struct HttpOutcome {
  std::string text;
  int status = 0;
  HeaderMap headers;
};

HttpCall readHttpCall(lua_State* L, HttpMethod method, int first);
// A script being halted ends the wait for the server as a time-out would.
HttpOutcome runHttpCall(lua_State* L, std::unique_ptr<HttpClient> client, HttpCall call);
// Pushes the text, the status and a new table of the headers; returns 3.
int pushHttpOutcome(lua_State* L, const HttpOutcome& outcome);

}  // namespace qrl
