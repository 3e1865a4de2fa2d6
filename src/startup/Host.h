// Host: the program wired together. It owns the configuration engine, the
// script registry, whose scripts get the host's Lua modules, and the HTTP
// server with authentication in front of the REST handlers, which call the
// registry.
//
//   Host host(createConfigEngine(file));
//   host.config().initialize();  ...  // the start-up settles the settings
//   host.initialize(sandbox);         // server set up, scripts started
//   host.startHttpServer();
//   ...
//   host.stop();
//
// stop() may run on another thread than the rest (a service's stop) and
// more than once; the destructor stops what still runs.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "config/ConfigEngine.h"
#include "httpserver/DefaultHandler.h"
#include "httpserver/HealthHandler.h"
#include "httpserver/HttpServer.h"
#include "httpserver/MetricsHandler.h"
#include "httpserver/PropertyHandler.h"
#include "httpserver/ScriptControlHandler.h"
#include "httpserver/ScriptHandler.h"
#include "scripting/ScriptResource.h"

namespace qrl {

class Host : private RequestSource {
 public:
  explicit Host(std::unique_ptr<ConfigEngine> config);
  ~Host() override;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  ConfigEngine& config() { return *config_; }

  // Sets the HTTP server up from the configuration (httpserver/ServerSettings.h)
  // with its handlers, then the registry, which starts the configured
  // scripts. `sandbox` (empty for none) runs in every new script state. 0;
  // -1 on failure (no script runs); kInsecureConfiguration (8) when the
  // server's TLS or authentication settings are missing or unsafe.
  int initialize(const std::string& sandbox);
  // Starts accepting connections: 0, or -1 when the server is not set up.
  int startHttpServer();
  // Stops the HTTP server and the scripts (ScriptResource::stop()). False
  // when threads that could not be stopped may still use the host, which
  // must then not be destroyed.
  bool stop();

 private:
  void stopTakingRequests() override;
  int endRequests(std::chrono::milliseconds limit) override;
  void createHandlers();

  std::unique_ptr<ConfigEngine> config_;
  ScriptResource registry_;
  // The handlers outlive the server that calls them.
  std::unique_ptr<PropertyHandler> propertyHandler_;
  std::unique_ptr<ScriptHandler> scriptHandler_;
  std::unique_ptr<ScriptControlHandler> scriptControlHandler_;
  std::unique_ptr<DefaultHandler> defaultHandler_;
  std::unique_ptr<HealthHandler> healthHandler_;
  std::unique_ptr<MetricsHandler> metricsHandler_;
  HttpServer httpServer_;
};

}  // namespace qrl
