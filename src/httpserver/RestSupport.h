// What the REST handlers share.
#pragma once

#include <optional>
#include <string_view>

#include "httpserver/RequestRecord.h"
#include "platform/KeyedTextList.h"

namespace qrl {

// Form, query and header maps as the script registry takes them.
KeyedTextList toKeyedTextList(const HeaderMap& map);

// Reads the body into the form variables (request_rec::parse_form_vars).
// A body sent as application/json must be one object whose members are
// strings, numbers or booleans: they become the form variables (numbers as
// Lua writes them, booleans as "true" and "false"). Any other JSON is
// answered 400 with a text that says what is wrong. Returns the answer when
// the request was refused, nothing when the variables are ready.
std::optional<Responded> readFormVariables(request_rec& request);

// Answers `code` with its reason phrase, text/plain and `body`.
Responded respondText(request_rec& request, int code, std::string_view body);

// The answer to an operation that the REST switch turns off: 405 "Method
// Not Allowed", text/plain, no body.
Responded refuseDisabledOperation(request_rec& request);

}  // namespace qrl
