// HealthHandler: the host's health at "/health", for probes.
//
//   GET /health   200 {"status": "ok", "version", "uptime" (seconds),
//                 "scripts": {<status>: <count>, ...}}; 503 with
//                 "status": "stopping" once the registry is stopping.
//
// Other methods are answered 405. Whether the path needs a login is the
// server's choice (ServerContext::publicPaths).
#pragma once

#include <chrono>
#include <string>

#include "httpserver/HttpHandler.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {

class HealthHandler : public HttpHandler {
 public:
  HealthHandler(ScriptRegistry& registry, std::string version);

  Responded callback(request_rec& request) override;

 private:
  ScriptRegistry& registry_;
  const std::string version_;
  const std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

}  // namespace qrl
