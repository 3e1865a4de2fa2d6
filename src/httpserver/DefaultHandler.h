// DefaultHandler: the index and help pages, at "/" and every path that no
// other handler claims.
//
// Only GET (405 otherwise). The raw request URI "/help", "/help/" or
// "/help.html" answers the help page, every other URI the index page; both
// 200 text/html.
#pragma once

#include <memory>

#include "config/ConfigEngine.h"
#include "httpserver/BuiltInPages.h"
#include "httpserver/HttpHandler.h"

namespace qrl {

class DefaultHandler : public HttpHandler {
 public:
  DefaultHandler(ConfigEngine* cfg, std::shared_ptr<const PageTexts> pages);

  Responded callback(request_rec& request) override;

 private:
  ConfigEngine* cfg_;
  std::shared_ptr<const PageTexts> pages_;
};

}  // namespace qrl
