// The edge server's REST interface (the RAP) as the calling script reaches
// it: one fresh client per call, built from the rap_* settings in the
// script's p_data, and the form posts that most of cv_rap's functions make.
//
//   RapClient rap = newRapClient(L);          // needs the lock
//   if (!rap.client) return fail(rap.error);
//
//   std::string text;
//   int status = postToRap(L, "/messages", kMessageFields, text, 0);
//
// Settings (missing ones take the default): rap_host (text) and rap_port (a
// number from 1 to 65535, or its text as Lua converts it) are required;
// rap_timeout (ms, 0 keeps the client's 30000), rap_ssl, rap_deny_selfsigned,
// rap_server_authenticate (each on only for true or "true"), rap_validate
// (off only for false or "false"), rap_cert_file, and with authentication
// rap_userid and rap_password, a "DP:" value that is decrypted for the
// request and never logged or stored in clear. A password that cannot be
// decrypted leaves no client: the stored form is no password.
#pragma once

#include <lua.hpp>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "httpclient/HttpClient.h"

namespace qrl {

inline constexpr const char* kNoRapClient = "Error allocating HTTP Client";

struct RapClient {
  std::unique_ptr<HttpClient> client;
  // Why there is no client: kNoRapClient without a usable host and port,
  // else the password's decryption failure.
  std::string error;
};

RapClient newRapClient(lua_State* L);

// A Lua number of milliseconds as a client's time-out: 0 (none) unless
// positive, at most INT_MAX.
int timeoutMilliseconds(lua_Number milliseconds);

// Posts Lua arguments 1, 2, ... as the form fields `names` in turn (a
// string or number gives its form-escaped text, a boolean "true" or
// "false", anything else, nil included, no field) to `path`, with the
// lock given up. The fields go out in case-insensitive name order. Returns
// the response's status with `text` its body; 0 with the reason when there
// is no client, 500 and "Error attempting HTTP POST - timeout?" when no
// response came. A `timeoutMs` above 0 overrides rap_timeout.
int postToRap(lua_State* L, std::string_view path, std::span<const char* const> names, std::string& text,
              int timeoutMs);

}  // namespace qrl
