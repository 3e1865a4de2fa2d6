// http_test_server: the HTTP server with small built-in handlers, for tests
// with real clients and for benchmarks.
//
//   http_test_server PORT [MAX_CLIENTS [LOG_LEVEL]]   (no log lines without a level)
//
// Listens on 127.0.0.1 (requests name it in their Host header), prints
// "listening on PORT" once bound and runs until its standard input ends.
// Handlers:
//   /ping   200 text/plain "ok"
//   /echo   reads the body and answers what it saw of the request, one
//           "name=value" line each (method, version, segments, query.*,
//           form.*, header.*, user)
//   /       the server's status report
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "httpserver/HttpServer.h"
#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"

namespace {

using namespace qrl;

class PingHandler : public HttpHandler {
 public:
  Responded callback(request_rec& request) override { return request.respond(200, "OK", "text/plain", "ok"); }
};

class EchoHandler : public HttpHandler {
 public:
  Responded callback(request_rec& request) override {
    if (std::optional<Responded> refused = request.parse_form_vars()) return *refused;
    std::string body = "method=" + std::string(request_rec::methodText(request.method)) + "\n";
    body += "version=" + std::to_string(request.version) + "\nsegments=";
    for (const std::string& segment : request.pathSegments) body += "/" + segment;
    body += "\n";
    const auto list = [&body](const char* prefix, const HeaderMap& map) {
      for (const auto& [name, value] : map) body += prefix + name + "=" + value + "\n";
    };
    list("query.", request.queryVars);
    list("form.", request.formVars);
    list("header.", request.headers);
    body += "user=" + request.user + "\n";
    return request.respond(200, "OK", "text/plain", body);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [MAX_CLIENTS [LOG_LEVEL]]\n", argv[0]);
    return 2;
  }
  logger* log = logger::getInstance();
  log->setConsoleLevel(argc > 3 ? levelFromString(argv[3]) : kForce + 1);

  PingHandler ping;
  EchoHandler echo;
  HttpHandler status;
  HttpServer server;
  const auto maxClients = static_cast<std::uint16_t>(argc > 2 ? std::atoi(argv[2]) : 8);
  if (server.initialize(static_cast<std::uint32_t>(std::atoi(argv[1])), "127.0.0.1", 0, maxClients, false, 10) != 0) {
    return 1;
  }
  server.addHandler("/", &status);
  server.addHandler("/ping", &ping);
  server.addHandler("/echo", &echo);
  if (server.run() != 0) return 1;
  while (server.boundPort() == 0 && !server.isFinished()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  if (server.boundPort() == 0) return 1;
  std::printf("listening on %d\n", server.boundPort());
  std::fflush(stdout);

  char ignored[256];
  while (::read(0, ignored, sizeof ignored) > 0) {
  }
  server.stop();
  logger::destroyInstance();
  return 0;
}
