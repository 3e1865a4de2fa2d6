// ScriptControlHandler: script restarts and clean-up at "/scriptcontrol".
//
//   POST /scriptcontrol/restart/<name>   restarts a configured script with
//                                        its configured and current
//                                        properties, overridden by the posted
//                                        ones; 303 to its status
//   POST /scriptcontrol/cleanup          removes the finished scripts that
//                                        are not persisted; 303 to /scripts
//
// Everything here needs the REST switch (405 with no body otherwise); only
// POST (405 with "POST" otherwise); other commands are 400.
#pragma once

#include "config/ConfigEngine.h"
#include "httpserver/HttpHandler.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {

class ScriptControlHandler : public HttpHandler {
 public:
  ScriptControlHandler(ConfigEngine* cfg, ScriptRegistry& registry, bool restEnabled);

  Responded callback(request_rec& request) override;

 private:
  Responded restart(request_rec& request, const std::string& name);
  Responded cleanup(request_rec& request);

  ConfigEngine* cfg_;
  ScriptRegistry& registry_;
  bool restEnabled_;
};

}  // namespace qrl
