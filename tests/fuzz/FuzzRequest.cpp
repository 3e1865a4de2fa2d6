// Feeds arbitrary bytes through the HTTP request layer as one connection:
// every request on it is parsed, dispatched to small handlers (which read
// bodies, fail, or answer the status report) and answered, until the
// connection ends. Sanitizers catch what goes wrong.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "httpserver/HttpHandler.h"
#include "httpserver/MemoryStream.h"
#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"

namespace {

using namespace qrl;

class FormHandler : public HttpHandler {
 public:
  Responded callback(request_rec& request) override {
    if (std::optional<Responded> refused = request.parse_form_vars()) return *refused;
    if (request.formVars.empty()) return request.notModified();
    request.headers.set("X-Form", request.formVars.begin()->second);  // may hold a line break
    return request.respond(200, "OK", "text/plain", -1, request.formVars.begin()->first);
  }
};

// Fails with an exception, after writing part of its response when the
// query asks for it.
class FailingHandler : public HttpHandler {
 public:
  Responded callback(request_rec& request) override {
    if (!request.queryVars.get("partial").empty()) {
      request.beginResponse(200, "OK");
      request.writeBody("part");
    }
    throw std::runtime_error("failed");
  }
};

ServerContext& context() {
  static ServerContext* shared = [] {
    // A logger that queues nothing: the access-log line is still prepared.
    logger* log = logger::getInstance();
    log->setConsoleLevel(kForce + 1);
    log->setFileLevel(kForce + 1);
    auto* made = new ServerContext;
    made->host = "localhost";
    made->maxBodySize = 64 * 1024;
    static HttpHandler status;
    static FormHandler form;
    static FailingHandler failing;
    made->handlers.add("/", &status);
    made->handlers.add("/form", &form);
    made->handlers.add("/a/fail", &failing);
    return made;
  }();
  return *shared;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  test::MemoryStream stream(std::string(reinterpret_cast<const char*>(data), size));
  request_rec request(stream, "127.0.0.1", context(), 1);
  while (request.answer()) request.reset();
  return 0;
}
