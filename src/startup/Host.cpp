/*
 * Implements Host. The constructor gives the script registry the host's Lua module opener.
 * initialize() configures the HTTP server, creates and registers the REST handlers, picks a
 * template script and then starts the registry. stop() passes the host to the registry as the
 * request source, whose two private overrides stop the server's intake or drain it.
 */
#include "startup/Host.h"

#include "bindings/HostModules.h"
#include "httpserver/Authenticator.h"
#include "httpserver/BuiltInPages.h"
#include "httpserver/ServerSettings.h"
#include "platform/Text.h"
#include "startup/ProgramInfo.h"
#include "startup/RestSetup.h"

namespace qrl {

Host::Host(std::unique_ptr<ConfigEngine> config) : config_(std::move(config)), registry_(openHostModules) {}

Host::~Host() {
  // Stops a host that shutdownHost may already have stopped, which Host.h allows.
  stop();
}

int Host::initialize(const std::string& sandbox) {
  // The messages are the registry's, whose set-up this has always been.
  if (const int rc = configureHttpServer(httpServer_, *config_, "ScriptResource::initialize"); rc != 0) return rc;
  createHandlers();
  // Needs scriptHandler_, so it must follow createHandlers.
  handTemplateScript(*config_, *scriptHandler_);
  return registry_.initialize(config_.get(), sandbox);
}

// The REST interface: authentication in front of the URL handlers.
void Host::createHandlers() {
  ConfigEngine* cfg = config_.get();
  const bool restEnabled = cfg->getItem("script_resource_enable_rest_services") == "true";
  auto pages = std::make_shared<const PageTexts>(loadPageTexts(cfg));
  propertyHandler_ = std::make_unique<PropertyHandler>(cfg, kVersion);
  scriptHandler_ = std::make_unique<ScriptHandler>(registry_, restEnabled, pages);
  scriptControlHandler_ = std::make_unique<ScriptControlHandler>(cfg, registry_, restEnabled);
  defaultHandler_ = std::make_unique<DefaultHandler>(cfg, pages);
  healthHandler_ = std::make_unique<HealthHandler>(registry_, kVersion);
  metricsHandler_ = std::make_unique<MetricsHandler>(registry_, httpServer_.context().requestCounts);
  httpServer_.addHandler("/properties", propertyHandler_.get());
  httpServer_.addHandler("/scripts", scriptHandler_.get());
  httpServer_.addHandler("/scriptcontrol", scriptControlHandler_.get());
  httpServer_.addHandler("/", defaultHandler_.get());
  httpServer_.addHandler("/health", healthHandler_.get());
  httpServer_.addHandler("/metrics", metricsHandler_.get());
  // This check ignores case, unlike the REST switch above, which must be exactly "true".
  if (toLower(cfg->getItem("health_public")) == "true") httpServer_.addPublicPath("health");
  httpServer_.setRequestGuard(std::make_unique<Authenticator>(httpServer_.context()));
}

int Host::startHttpServer() {
  return httpServer_.run();
}

bool Host::stop() {
  return registry_.stop(this);
}

void Host::stopTakingRequests() {
  httpServer_.stop(std::chrono::milliseconds(0));
}

int Host::endRequests(std::chrono::milliseconds limit) {
  httpServer_.stop(limit);
  // Returns the server's count of connections still open after stopping with the given limit.
  return httpServer_.openConnections();
}

}  // namespace qrl
