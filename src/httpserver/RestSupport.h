// What the REST handlers share.
#pragma once

#include <string_view>

#include "httpserver/RequestRecord.h"
#include "platform/KeyedTextList.h"

namespace qrl {

// Form, query and header maps as the script registry takes them.
KeyedTextList toKeyedTextList(const HeaderMap& map);

// Answers `code` with its reason phrase, text/plain and `body`.
Responded respondText(request_rec& request, int code, std::string_view body);

// The answer to an operation that the REST switch turns off: 405 "Method
// Not Allowed", text/plain, no body.
Responded refuseDisabledOperation(request_rec& request);

}  // namespace qrl
