#include "httpserver/RestSupport.h"

#include "httpserver/HttpStatus.h"

namespace qrl {

KeyedTextList toKeyedTextList(const HeaderMap& map) {
  KeyedTextList list;
  for (const auto& [name, value] : map) list.emplace(name, value);
  return list;
}

void respondText(request_rec& request, int code, std::string_view body) {
  request.respond(code, reasonPhrase(code), "text/plain", body);
}

void refuseDisabledOperation(request_rec& request) {
  request.respond(405, "Method Not Allowed", "text/plain", "");
}

}  // namespace qrl
