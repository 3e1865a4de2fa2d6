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

void ScriptControlHandler::callback(request_rec& request) {
  if (!restEnabled_) refuseDisabledOperation(request);
  if (request.method != request_rec::kPost) request.methodNotAllowed("POST");
  request.parse_form_vars();
  if (cfg_ == nullptr) {
    logMsg(kError, kOrigin, "NULL Configurator pointer or script resource");
    request.respond(500, "Internal Server Error", "text/plain", "NULL Configurator pointer or script resource found");
  }
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.size() < 2) {
    logMsg(kError, kOrigin, "Missing command");
    request.respond(400, "Bad Request", "text/plain", "Missing command");
  }
  const std::string& command = segments[1];
  if (command == "restart" && segments.size() == 3) restart(request, segments[2]);
  if (command == "cleanup") cleanup(request);
  logMsg(kError, kOrigin, "Bad command: %s", command.c_str());
  request.respond(400, "Bad Request", "text/plain", "Bad command: " + command);
}

void ScriptControlHandler::restart(request_rec& request, const std::string& name) {
  KeyedTextList configured;
  cfg_->getFilteredConfigData(configured, "script.");
  const auto file = configured.find(name);
  if (file == configured.end() || file->second.empty()) {
    request.respond(404, "Not Found", "text/plain", name + ": script nof found");
  }
  KeyedTextList properties;
  cfg_->getFilteredConfigData(properties, name + ".");
  KeyedTextList current;
  std::string message;
  registry_.getScriptProperties(name, current, message);
  for (auto& [key, value] : current) properties[key] = std::move(value);
  for (const auto& [key, value] : request.formVars) properties[key] = value;
  message.clear();
  if (registry_.restartScript(name, file->second, properties, message) != 200) {
    request.respond(500, "Internal Server Error", "text/plain", message);
  }
  request.seeOther("/scripts/" + name + "/status");
}

void ScriptControlHandler::cleanup(request_rec& request) {
  std::string message;
  const int code = registry_.cleanupFinishedScripts(message);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error cleaning up scripts.  Error: %d, %s", code, message.c_str());
    respondText(request, code, message);
  }
  request.seeOther("/scripts");
}

}  // namespace qrl
