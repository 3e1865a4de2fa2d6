/*
 * Turns a request body into form variables and supplies the small plain-text answers that the REST
 * handlers share. readFormVariables first lets parse_form_vars fill formVars. Then, only when the
 * request has a positive content length and a JSON content type, it parses the "content" form
 * variable with cJSON and replaces it with one variable per member of the object. A body that is
 * malformed, is not an object, or has a member that is not a string, finite number or boolean
 * stops the request with a 400 whose text names the problem.
 */
#include "httpserver/RestSupport.h"

#include <cjson/cJSON.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "httpserver/HttpStatus.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// The deleter lets a unique_ptr free the whole parsed cJSON tree on every return path of
// jsonMembers.
struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};

bool isJsonBody(const request_rec& request) {
  if (request.contentLength <= 0) return false;  // no body of its own (the query's content, for one)
  const std::string_view type = request.contentType;
  // Parameters after ';' are cut off and the rest is trimmed before the case-insensitive compare,
  // so "application/json; charset=utf-8" still counts as JSON.
  return equalsIgnoreCase(trimControl(type.substr(0, type.find(';'))), "application/json");
}

// A number as Lua writes it ("%.14g").
std::string numberText(double value) {
  char text[32];
  // %.14g keeps 14 significant digits and drops trailing zeros: 3.0 gives "3", 0.5 gives "0.5" and
  // 1e20 gives "1e+20".
  std::snprintf(text, sizeof text, "%.14g", value);
  return text;
}

// The members of the JSON object `body` as form variables; false (with
// `error`) for anything else.
bool jsonMembers(const std::string& body, HeaderMap& out, std::string& error) {
  const std::unique_ptr<cJSON, JsonDelete> root(cJSON_ParseWithLength(body.data(), body.size()));
  if (!root) {
    error = "Bad Request - the body is not valid JSON";
    return false;
  }
  if (!cJSON_IsObject(root.get())) {
    error = "Bad Request - a JSON body must be an object";
    return false;
  }
  // Members are visited in document order. The first rejected member ends the walk, and `out` may
  // already hold the earlier members, so on false the caller must discard it.
  for (const cJSON* member = root->child; member != nullptr; member = member->next) {
    // The empty-name fallback only guards a null key pointer.
    const std::string name = member->string != nullptr ? member->string : "";
    if (cJSON_IsString(member)) {
      out.set(name, member->valuestring);
    } else if (cJSON_IsNumber(member) && std::isfinite(member->valuedouble)) {
      out.set(name, numberText(member->valuedouble));
    } else if (cJSON_IsBool(member)) {
      out.set(name, cJSON_IsTrue(member) ? "true" : "false");
    } else {
      error = "Bad Request - the JSON member \"" + name + "\" must be a string, a number or a boolean";
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<Responded> readFormVariables(request_rec& request) {
  // A refusal from parse_form_vars is passed back unchanged, before the body is looked at.
  if (std::optional<Responded> refused = request.parse_form_vars()) return refused;
  if (!isJsonBody(request)) return std::nullopt;
  // The JSON text is read from the "content" form variable.
  const std::string body = request.formVars.get("content");
  HeaderMap members;
  std::string error;
  if (!jsonMembers(body, members, error)) return respondText(request, 400, error);
  // "content" is removed before the members are copied, so a JSON member that is itself named
  // "content" is kept.
  request.formVars.remove("content");
  for (auto& [name, value] : members) request.formVars.set(name, value);
  return std::nullopt;
}

KeyedTextList toKeyedTextList(const HeaderMap& map) {
  KeyedTextList list;
  for (const auto& [name, value] : map) list.emplace(name, value);
  return list;
}

// The reason phrase comes from reasonPhrase, so a registry or script code gets its matching
// phrase.
Responded respondText(request_rec& request, int code, std::string_view body) {
  return request.respond(code, reasonPhrase(code), "text/plain", body);
}

Responded refuseDisabledOperation(request_rec& request) {
  return request.respond(405, "Method Not Allowed", "text/plain", "");
}

}  // namespace qrl
