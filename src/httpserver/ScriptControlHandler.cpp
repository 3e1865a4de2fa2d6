/*
 * Handles the POST commands at the script-control path: restarting one configured script, and
 * clearing finished scripts out of the registry. callback checks, in this order, the REST switch,
 * the method, form parsing and the configurator. It then picks a command from the second path
 * segment. restart merges the configured, current and posted properties before calling the
 * registry, and both commands answer success with a see-other redirect.
 */
#include "httpserver/ScriptControlHandler.h"

#include "httpserver/HttpStatus.h"
#include "httpserver/RequestRecord.h"
#include "httpserver/RestSupport.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "ScriptControlHandler::Callback";

}  // namespace

ScriptControlHandler::ScriptControlHandler(ConfigEngine* cfg, ScriptRegistry& registry, bool restEnabled)
    : cfg_(cfg), registry_(registry), restEnabled_(restEnabled) {}

Responded ScriptControlHandler::callback(request_rec& request) {
  // The REST switch is checked first, so a disabled handler gives the empty 405 whatever the
  // method.
  if (!restEnabled_) return refuseDisabledOperation(request);
  if (request.method != request_rec::kPost) return request.methodNotAllowed("POST");
  // Form variables are parsed before dispatch because restart copies them into the script's
  // properties.
  if (std::optional<Responded> refused = request.parse_form_vars()) return *refused;
  // Every command is refused when cfg_ is null, cleanup included, even though only restart reads
  // the configuration.
  if (cfg_ == nullptr) {
    logMsg(kError, kOrigin, "NULL Configurator pointer or script resource");
    return request.respond(500, "Internal Server Error", "text/plain",
                           "NULL Configurator pointer or script resource found");
  }
  const std::vector<std::string>& segments = request.pathSegments;
  // segments[0] is the handler's own segment, so /scriptcontrol/restart/foo gives three segments
  // and the command sits at index 1.
  if (segments.size() < 2) {
    logMsg(kError, kOrigin, "Missing command");
    return request.respond(400, "Bad Request", "text/plain", "Missing command");
  }
  const std::string& command = segments[1];
  // A restart without a name, or with extra segments, falls through to "Bad command: restart".
  if (command == "restart" && segments.size() == 3) return restart(request, segments[2]);
  if (command == "cleanup") return cleanup(request);
  logMsg(kError, kOrigin, "Bad command: %s", command.c_str());
  return request.respond(400, "Bad Request", "text/plain", "Bad command: " + command);
}

Responded ScriptControlHandler::restart(request_rec& request, const std::string& name) {
  KeyedTextList configured;
  cfg_->getFilteredConfigData(configured, "script.");
  const auto file = configured.find(name);
  // The script must be listed among the "script." configuration entries with a non-empty file;
  // otherwise the answer is 404.
  if (file == configured.end() || file->second.empty()) {
    return request.respond(404, "Not Found", "text/plain", name + ": script nof found");
  }
  KeyedTextList properties;
  cfg_->getFilteredConfigData(properties, name + ".");
  KeyedTextList current;
  std::string message;
  registry_.getScriptProperties(name, current, message);
  // Properties are layered so that later sources win: configured, then the registry's current
  // values, then the posted form. For example, configured interval=5, current 10 and posted 20
  // gives 20. The return code of getScriptProperties is not checked, so when `current` stays empty
  // only configured and posted values count.
  for (auto& [key, value] : current) properties[key] = std::move(value);
  for (const auto& [key, value] : request.formVars) properties[key] = value;
  // The message is cleared so that restartScript's text does not follow leftovers from
  // getScriptProperties.
  message.clear();
  // Any code other than 200 becomes a 500 that carries the registry's message.
  if (registry_.restartScript(name, file->second, properties, message) != 200) {
    return request.respond(500, "Internal Server Error", "text/plain", message);
  }
  return request.seeOther("/scripts/" + name + "/status");
}

Responded ScriptControlHandler::cleanup(request_rec& request) {
  std::string message;
  const int code = registry_.cleanupFinishedScripts(message);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error cleaning up scripts.  Error: %d, %s", code, message.c_str());
    // Unlike restart, the registry's own failure code is passed straight through.
    return respondText(request, code, message);
  }
  return request.seeOther("/scripts");
}

}  // namespace qrl
