// PropertyHandler: the configuration items at "/properties".
//
//   GET  /properties            the global items (names without ":") and
//                               script_resource_version, formatted
//   GET  /properties/<p>        one item: the bare value as text/plain, or
//                               formatted when "format" asks for XML or HTML
//   POST /properties            sets the posted name=value pairs, persisted
//
// Values of secret items (names containing "password" or "passphrase") are
// shown masked and stored encrypted. A POST holding a function dump
// ("<functionDump>...") is refused whole with 400: binary chunks are only
// read from the host's own persisted data.
#pragma once

#include <string>

#include "config/ConfigEngine.h"
#include "httpserver/HttpHandler.h"

namespace qrl {

class PropertyHandler : public HttpHandler {
 public:
  // `version` is the program's version, shown as script_resource_version.
  PropertyHandler(ConfigEngine* cfg, std::string version);

  Responded callback(request_rec& request) override;

 private:
  Responded setProperties(request_rec& request);
  Responded listProperties(request_rec& request);
  Responded getProperty(request_rec& request, const std::string& name);

  ConfigEngine* cfg_;
  const std::string version_;
};

}  // namespace qrl
