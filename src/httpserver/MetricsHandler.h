// MetricsHandler: the host's figures at "/metrics" in the Prometheus text
// format (version 0.0.4), for scrapers; behind the server's login.
//
//   quorlane_http_requests_total{handler, code}       answered requests, code "2xx" ...
//   quorlane_callback_duration_seconds{script}        histogram of callback run times
//   quorlane_scripts{status}                          scripts by status
//   quorlane_script_restarts_total{script}            restarts by restart policy
//   quorlane_interpreter_lock_wait_seconds_total      time spent waiting for a script's lock
//   quorlane_log_records_written_total{log}           "host": the log; "script": the scripts' logs
//   quorlane_log_records_dropped_total{log}           "script": pushed out of a full script log
//   process_resident_memory_bytes, process_open_fds
//
// Other methods than GET and HEAD are answered 405.
#pragma once

#include "httpserver/HttpHandler.h"
#include "httpserver/RequestCounts.h"
#include "scripting/ScriptRegistry.h"

namespace qrl {

class MetricsHandler : public HttpHandler {
 public:
  MetricsHandler(ScriptRegistry& registry, const RequestCounts& requests);

  Responded callback(request_rec& request) override;

 private:
  ScriptRegistry& registry_;
  const RequestCounts& requests_;
};

}  // namespace qrl
