/*
 * Answers GET with the help or index page, refusing other methods with 405 and answering 500 when
 * the configurator or pages are missing.
 */
#include "httpserver/DefaultHandler.h"

#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"

namespace qrl {

DefaultHandler::DefaultHandler(ConfigEngine* cfg, std::shared_ptr<const PageTexts> pages)
    : cfg_(cfg), pages_(std::move(pages)) {}

Responded DefaultHandler::callback(request_rec& request) {
  if (request.method != request_rec::kGet) return request.methodNotAllowed("GET");
  if (cfg_ == nullptr || !pages_) {
    logMsg(kError, "DefaultHandler::Callback", "NULL Configurator pointer found\n");
    return request.respond(500, "Internal Server Error", "text/plain", "NULL Configurator pointer found");
  }
  const std::string& uri = request.uri;
  // An exact match on the raw URI, so any other spelling, such as "/HELP", gets the index page.
  const bool help = uri == "/help" || uri == "/help/" || uri == "/help.html";
  return request.respond(200, "OK", "text/html", help ? pages_->help : pages_->index);
}

}  // namespace qrl
