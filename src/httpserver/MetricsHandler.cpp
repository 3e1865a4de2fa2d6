/*
 * Renders the server's figures in the Prometheus text format: callback fills one MetricsText
 * buffer in a fixed order, first the request counters, then per-script callback histograms, script
 * status gauges and restart counters, then the lock, log and process figures, and returns the text
 * whole. Request counts come from the shared RequestCounts, script figures from a single
 * scriptMetrics() call on the registry.
 */
#include "httpserver/MetricsHandler.h"

#include <charconv>
#include <map>
#include <string>

#include "httpserver/RequestRecord.h"
#include "logging/Logger.h"
#include "logging/ScriptLog.h"
#include "lua/InterpreterLock.h"
#include "platform/ProcessStats.h"

namespace qrl {
namespace {

// Builds the text: families with their HELP and TYPE lines, then samples.
class MetricsText {
 public:
  // Each family writes its HELP and TYPE lines once; its samples must follow before the next
  // family begins.
  void family(std::string_view name, std::string_view type, std::string_view help) {
    text_.append("# HELP ").append(name).append(" ").append(help).append("\n");
    text_.append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }
  // `labels` is "" or the finished label list without braces.
  void sample(std::string_view name, std::string_view labels, double value) {
    text_.append(name);
    if (!labels.empty()) text_.append("{").append(labels).append("}");
    char number[32];
    // If conversion fails, the end falls back to the buffer's start and nothing follows the space;
    // 32 bytes hold any shortest-form double.
    const auto [end, error] = std::to_chars(number, number + sizeof number, value);
    text_.append(" ").append(number, error == std::errc() ? end : number).append("\n");
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// name="value" with the value escaped as the format asks.
std::string label(std::string_view name, std::string_view value) {
  std::string out(name);
  out.append("=\"");
  // Only backslash, double quote and newline are escaped; a newline becomes the two characters
  // backslash and n.
  for (const char c : value) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out.append("\\n");
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

void requestFamilies(MetricsText& out, const RequestCounts& requests) {
  out.family("quorlane_http_requests_total", "counter", "Answered HTTP requests by handler and status class.");
  // Every handler gets every status class from 1 to kClasses, zero counts included, so each series
  // appears on every scrape; class 4 yields the label code="4xx".
  for (std::size_t handler = 0; handler < RequestCounts::kHandlers.size(); ++handler) {
    for (int statusClass = 1; statusClass <= RequestCounts::kClasses; ++statusClass) {
      const std::string labels =
          label("handler", RequestCounts::kHandlers[handler]) + "," + label("code", std::to_string(statusClass) + "xx");
      out.sample("quorlane_http_requests_total", labels, static_cast<double>(requests.count(handler, statusClass)));
    }
  }
}

void scriptFamilies(MetricsText& out, const std::vector<ScriptMetrics>& scripts) {
  out.family("quorlane_callback_duration_seconds", "histogram", "Run time of the scripts' HTTP callbacks.");
  for (const ScriptMetrics& script : scripts) {
    const std::string name = label("script", script.name);
    const LatencyHistogram::Snapshot& callbacks = script.callbacks;
    for (std::size_t i = 0; i < LatencyHistogram::kBounds.size(); ++i) {
      char bound[32];
      // The bound is printed with to_chars so the le label holds the shortest text form of the
      // double.
      const auto [end, error] = std::to_chars(bound, bound + sizeof bound, LatencyHistogram::kBounds[i]);
      out.sample("quorlane_callback_duration_seconds_bucket",
                 name + "," + label("le", std::string_view(bound, end - bound)),
                 static_cast<double>(callbacks.cumulative[i]));
    }
    // The +Inf bucket equals the total count, since cumulative buckets end with every observation.
    out.sample("quorlane_callback_duration_seconds_bucket", name + ",le=\"+Inf\"",
               static_cast<double>(callbacks.count));
    out.sample("quorlane_callback_duration_seconds_sum", name, callbacks.sumSeconds);
    out.sample("quorlane_callback_duration_seconds_count", name, static_cast<double>(callbacks.count));
  }
  // Running and Finished start at 0 so both gauges are emitted even when no script has that
  // status; any other status appears only once seen.
  std::map<std::string, int> byStatus = {{"Running", 0}, {"Finished", 0}};
  for (const ScriptMetrics& script : scripts) ++byStatus[script.status];
  out.family("quorlane_scripts", "gauge", "Scripts by status.");
  // std::map yields the statuses in alphabetical order, so the output order is stable from scrape
  // to scrape.
  for (const auto& [status, count] : byStatus) out.sample("quorlane_scripts", label("status", status), count);
  out.family("quorlane_script_restarts_total", "counter", "Restarts of each script by its restart policy.");
  for (const ScriptMetrics& script : scripts) {
    out.sample("quorlane_script_restarts_total", label("script", script.name), static_cast<double>(script.restarts));
  }
}

void hostFamilies(MetricsText& out) {
  out.family("quorlane_interpreter_lock_wait_seconds_total", "counter",
             "Time threads spent waiting for a script's interpreter lock.");
  out.sample("quorlane_interpreter_lock_wait_seconds_total", "",
             static_cast<double>(InterpreterLock::waitNanosecondsTotal()) / 1e9);
  const logger* log = logger::instance();
  out.family("quorlane_log_records_written_total", "counter",
             "Log records written to the host's log and to the scripts' logs.");
  // Without a logger instance the host count reads 0 rather than being left out.
  out.sample("quorlane_log_records_written_total", "log=\"host\"",
             log != nullptr ? static_cast<double>(log->recordsWritten()) : 0);
  out.sample("quorlane_log_records_written_total", "log=\"script\"", static_cast<double>(ScriptLog::appendedTotal()));
  out.family("quorlane_log_records_dropped_total", "counter", "Log records pushed out of a full script log.");
  out.sample("quorlane_log_records_dropped_total", "log=\"script\"", static_cast<double>(ScriptLog::droppedTotal()));
  // Each process figure, family and sample alike, is emitted only when the platform call yields a
  // value; otherwise the family is absent.
  if (const auto resident = residentMemoryBytes()) {
    out.family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    out.sample("process_resident_memory_bytes", "", static_cast<double>(*resident));
  }
  if (const auto descriptors = openDescriptorCount()) {
    out.family("process_open_fds", "gauge", "Number of open file descriptors.");
    out.sample("process_open_fds", "", static_cast<double>(*descriptors));
  }
}

}  // namespace

MetricsHandler::MetricsHandler(ScriptRegistry& registry, const RequestCounts& requests)
    : registry_(registry), requests_(requests) {}

Responded MetricsHandler::callback(request_rec& request) {
  if (request.method != request_rec::kGet && request.method != request_rec::kHead)
    return request.methodNotAllowed("GET, HEAD");
  MetricsText out;
  requestFamilies(out, requests_);
  scriptFamilies(out, registry_.scriptMetrics());
  hostFamilies(out);
  // HEAD builds the same text as GET; the content type names the 0.0.4 text format.
  return request.respond(200, "OK", "text/plain; version=0.0.4; charset=utf-8", out.text());
}

}  // namespace qrl
