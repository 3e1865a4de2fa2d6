// ScriptHandler: script management and script callbacks at "/scripts".
//
//   GET    /scripts                          list (REST switch)
//   GET    /scripts/newscript                the new-script page (REST switch)
//   GET    /scripts/<name>/status|result     formatted value
//   GET    /scripts/<name>/source            the script's file, text/plain
//   GET    /scripts/<name>/log[?since=<t>]   the script's newest log records,
//                                            text or JSON; `t` is an ISO time
//                                            or milliseconds since 1970
//   GET    /scripts/<name>/properties[/<p>]  formatted properties
//   POST   /scripts                          add (REST switch)
//   POST   /scripts/<name>                   update (REST switch)
//   POST   /scripts/<name>/properties        set properties (REST switch)
//   DELETE /scripts/<name>[?delete=true]     remove (REST switch)
//   GET|POST|PUT|DELETE /scripts/<name>/...  the script's callback (DELETE
//                                            needs the REST switch)
//
// "format" (or an Accept header) chooses text, XML, HTML or JSON
// (ResponseFormats.h); the source is text/plain unless JSON is asked for.
// The bodies of adding, updating and setting properties may be JSON objects
// (RestSupport.h). Registry failures are answered with the registry's code
// and message as text/plain; a callback's code, headers and body go back as
// it gave them, and a code of 0 serves the file whose path the callback
// returned.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "httpserver/BuiltInPages.h"
#include "httpserver/HttpHandler.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {

class ScriptHandler : public HttpHandler {
 public:
  ScriptHandler(ScriptRegistry& registry, bool restEnabled, std::shared_ptr<const PageTexts> pages);

  Responded callback(request_rec& request) override;

  // The script whose source fills the new-script page's content field.
  void setTemplateScript(const std::string& name);
  std::string templateScript() const;

 private:
  Responded handleGet(request_rec& request);
  Responded handlePost(request_rec& request);
  Responded handleDelete(request_rec& request);
  Responded handlePut(request_rec& request);

  Responded listScripts(request_rec& request);
  Responded newScriptPage(request_rec& request);
  Responded scriptValue(request_rec& request, const std::string& name, const std::string& what);
  Responded scriptSource(request_rec& request, const std::string& name);
  Responded scriptLog(request_rec& request, const std::string& name);
  Responded scriptProperties(request_rec& request, const std::string& name);
  Responded scriptProperty(request_rec& request, const std::string& name, const std::string& property);
  Responded addScript(request_rec& request);
  Responded updateScript(request_rec& request, const std::string& name);
  Responded setProperties(request_rec& request, const std::string& name);
  Responded removeScript(request_rec& request, const std::string& name);
  Responded forward(request_rec& request, const std::string& name, const char* method);
  Responded forwardPlain(request_rec& request, const std::string& name, const char* method);

  ScriptRegistry& registry_;
  const bool restEnabled_;
  std::shared_ptr<const PageTexts> pages_;
  mutable std::mutex templateLock_;
  std::string templateScript_;  // guarded by templateLock_
};

}  // namespace qrl
