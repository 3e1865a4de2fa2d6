#include "httpserver/RestSupport.h"

#include "httpserver/HttpStatus.h"

namespace qrl {

KeyedTextList toKeyedTextList(const HeaderMap& map) {
  KeyedTextList list;
  for (const auto& [name, value] : map) list.emplace(name, value);
  return list;
}

Responded respondText(request_rec& request, int code, std::string_view body) {
  return request.respond(code, reasonPhrase(code), "text/plain", body);
}

Responded refuseDisabledOperation(request_rec& request) {
  return request.respond(405, "Method Not Allowed", "text/plain", "");
}

}  // namespace qrl
