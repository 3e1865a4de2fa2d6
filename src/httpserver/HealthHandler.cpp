/*
 * Answers health probes with JSON carrying status, version, uptime since this handler was
 * constructed, and a count of scripts per status, switching to 503 once the script registry
 * reports stopping.
 */
#include "httpserver/HealthHandler.h"

#include "httpserver/RequestRecord.h"
#include "httpserver/ResponseFormats.h"

namespace qrl {

HealthHandler::HealthHandler(ScriptRegistry& registry, std::string version)
    : registry_(registry), version_(std::move(version)) {}

Responded HealthHandler::callback(request_rec& request) {
  if (request.method != request_rec::kGet && request.method != request_rec::kHead)
    return request.methodNotAllowed("GET, HEAD");
  const bool stopping = registry_.stopping();
  std::map<std::string, int> counts;
  KeyedTextList statuses;
  // Scripts are counted only while the registry is not stopping and only when its list call
  // returns 200; otherwise the counts map stays empty.
  if (!stopping && registry_.getScriptList(statuses) == 200) {
    for (const auto& entry : statuses) ++counts[entry.second];
  }
  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started_);
  const std::string body = formatHealth(stopping ? "stopping" : "ok", version_, uptime.count(), counts);
  if (stopping) return request.respond(503, "Service Unavailable", "application/json", body);
  return request.respond(200, "OK", "application/json", body);
}

}  // namespace qrl
