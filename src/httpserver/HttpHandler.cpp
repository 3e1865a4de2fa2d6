/*
 * Gives every handler its creation time and a default callback that renders a plain status page
 * from the shared server context: the request serial counter and the time since the server
 * started.
 */
#include "httpserver/HttpHandler.h"

#include <cstdio>
#include <string>

#include "httpserver/RequestRecord.h"

namespace qrl {

HttpHandler::HttpHandler() : created_(currentDateTime()) {}

Responded HttpHandler::callback(request_rec& request) {
  const ServerContext& server = request.server();
  const DateTime started = server.serverStartTime.load();
  // Before the server's start time is set (0), uptime reads 0; otherwise the difference is divided
  // by 1000 to give whole seconds.
  const std::int64_t seconds = started > 0 ? (currentDateTime() - started) / 1000 : 0;
  const std::int64_t days = seconds / 86400;
  char running[48];
  const int hours = static_cast<int>(seconds / 3600 % 24);
  const int minutes = static_cast<int>(seconds / 60 % 60);
  // Example: 90061 seconds print as "1 01:01:01"; under one day only "HH:MM:SS" is printed.
  if (days > 0) {
    std::snprintf(running, sizeof running, "%lld %02d:%02d:%02d", static_cast<long long>(days), hours, minutes,
                  static_cast<int>(seconds % 60));
  } else {
    std::snprintf(running, sizeof running, "%02d:%02d:%02d", hours, minutes, static_cast<int>(seconds % 60));
  }
  const std::string body =
      "<pre>Http Server status report\n\n  Requests: " + std::to_string(server.clientSerial.load()) +
      "\n  Running: " + running + "\n\n  Client          Status Lifetime  Request\n<hr noshade size=1>\n";
  return request.respond(200, "OK", "text/html", body);
}

}  // namespace qrl
