/*
 * Serves configuration items over HTTP through one shared ConfigEngine pointer. callback checks
 * the method and the engine, then sends a POST to setProperties, a bare path to listProperties and
 * a path with a second segment to getProperty. Values of secret items pass through maskSecret
 * before they are logged or returned, and secret items are written with setEncryptedItem. The
 * output format of reads comes from chooseFormat, given the "format" query variable and the Accept
 * header.
 */
#include "httpserver/PropertyHandler.h"

#include "httpserver/RequestRecord.h"
#include "httpserver/ResponseFormats.h"
#include "httpserver/RestSupport.h"
#include "logging/Logger.h"
#include "lua/LuaValueText.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "PropertyHandler::Callback";
constexpr const char* kVersionItem = "script_resource_version";

}  // namespace

PropertyHandler::PropertyHandler(ConfigEngine* cfg, std::string version) : cfg_(cfg), version_(std::move(version)) {}

Responded PropertyHandler::callback(request_rec& request) {
  // Only GET and POST are served; any other method gets 405 naming both.
  if (request.method != request_rec::kGet && request.method != request_rec::kPost) {
    return request.methodNotAllowed("GET POST");
  }
  if (cfg_ == nullptr) {
    logMsg(kError, kOrigin, "NULL Configurator pointer found m_cfg = %d\n", 0);
    return request.respond(500, "Internal Server Error", "text/plain", "NULL Configurator pointer found");
  }
  // POST is tested before the path, so a POST to "/properties/x" sets the posted items rather than
  // reading x.
  if (request.method == request_rec::kPost) return setProperties(request);
  // Segment 0 is the handler's own: "/properties" has one segment and lists everything, while
  // "/properties/port" has two and reads "port".
  if (request.pathSegments.size() < 2) return listProperties(request);
  return getProperty(request, request.pathSegments[1]);
}

Responded PropertyHandler::setProperties(request_rec& request) {
  // readFormVariables hands back a finished response when the body is refused, and nothing
  // otherwise.
  if (std::optional<Responded> refused = readFormVariables(request)) return *refused;
  // Every posted value is checked before any is written, so one function dump refuses the whole
  // POST with no item changed.
  for (const auto& [name, value] : request.formVars) {
    if (!isFunctionDumpText(value)) continue;
    logMsg(kError, kOrigin, "Refusing property %s: function dumps are only read from persisted data", name.c_str());
    return request.respond(400, "Bad Request", "text/plain", "Bad Request - function dumps are not accepted: " + name);
  }
  // Setting goes on past a failure, so the other items are still written; failure keeps only the
  // last failing name, and any failure makes the answer 500.
  std::string failure;
  for (const auto& [name, value] : request.formVars) {
    const std::string shown = maskSecret(name, value);
    logMsg(kDebug, kOrigin, "Setting property %s to %s\n", name.c_str(), shown.c_str());
    const int result = isSecretKey(name) ? cfg_->setEncryptedItem(name, value, true) : cfg_->setItem(name, value, true);
    if (result != 0) {
      logMsg(kError, kOrigin, "Error Setting property %s to %s\n", name.c_str(), shown.c_str());
      failure = "Error setting property " + name;
    }
  }
  if (!failure.empty()) return request.respond(500, "Internal Server Error", "text/plain", failure);
  return request.respond(200, "OK", "text/plain", "");
}

Responded PropertyHandler::listProperties(request_rec& request) {
  KeyedTextList items;
  cfg_->getFilteredConfigData(items, "_GLOBAL_");
  KeyedTextList shown;
  for (const auto& [name, value] : items) {
    // Names containing ":" are left out of the list, so "a:b" is never shown here.
    if (name.find(':') == std::string::npos) shown.emplace(name, maskSecret(name, value));
  }
  // Assigned after the loop, so version_ replaces any stored item of the same name.
  shown[kVersionItem] = version_;
  const OutputFormat format = chooseFormat(request.queryVars.get("format"), request.headers.get("accept"));
  return request.respond(200, "OK", contentTypeOf(format), formatValueList(format, "property", shown));
}

Responded PropertyHandler::getProperty(request_rec& request, const std::string& name) {
  logMsg(kDebug, kOrigin, "Getting Property. Prop=%s\n", name.c_str());
  // An empty value counts as not found, so an item stored as "" also answers 404.
  std::string value = name == kVersionItem ? version_ : cfg_->getItem(name);
  if (value.empty()) {
    logMsg(kError, kOrigin, "Error getting Property. Prop=%s\n", name.c_str());
    return request.respond(404, "Not Found", "text/plain", "Error getting Property: " + name + " Property not found");
  }
  value = maskSecret(name, value);
  const std::string& formatVariable = request.queryVars.get("format");
  const OutputFormat format = chooseFormat(formatVariable, request.headers.get("accept"));
  // Bare text unless the format is JSON or "format" names something without "plain": with no
  // "format" and an Accept header choosing XML the value is still plain, while "format=xml" gets
  // it formatted.
  if (format != OutputFormat::kJson &&
      (formatVariable.empty() || formatVariable.find("plain") != std::string::npos)) {
    return request.respond(200, "OK", "text/plain", value);
  }
  return request.respond(200, "OK", contentTypeOf(format), formatSingleValue(format, "property", name, value));
}

}  // namespace qrl
