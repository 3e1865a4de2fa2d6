// AuditTarget: where the logger publishes AUDIT and FORCE records.
//
// Each record becomes one JSON object without blanks,
//   {"level":"AUDIT","timestamp":"...","origin":"...","content":"..."}
// (only the content is escaped), written as one line either to a file or,
// for an "http://host[:port][/path]" target, as the body of a POST to a
// collector over one kept-open TCP connection. Responses are read and
// discarded so that a chatty collector can never stall the logger thread.
//
// Not thread-safe: the logger serialises every use under its audit lock.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace qrl {

class AuditTarget {
 public:
  AuditTarget() = default;
  ~AuditTarget();
  AuditTarget(const AuditTarget&) = delete;
  AuditTarget& operator=(const AuditTarget&) = delete;

  enum class Change { Unchanged, Ready, Failed };
  // Replaces the target. An empty target or the current one changes
  // nothing. A plain path or "file://path" is a file whose earlier content
  // is replaced by the first record; "http://..." connects to the
  // collector. Failed: no output, `error` says why (empty for an
  // unsupported scheme).
  Change setTarget(std::string_view target, std::string& error);
  bool isActive() const { return kind_ != Kind::None; }

  // Publishes one record; an I/O failure loses the record (the connection
  // is made again for the next one).
  void publish(std::string_view level, std::string_view timestamp, std::string_view origin, std::string_view content,
               bool flush);

  // Parsed pieces of an http target, exposed for tests.
  struct HttpEndpoint {
    std::string host;
    int port = 80;
    std::string path = "/";
  };
  static HttpEndpoint parseHttpTarget(std::string_view withoutScheme);

 private:
  enum class Kind { None, File, Http };
  void close();
  bool connectCollector(std::string& error);
  bool sendAll(std::string_view data);
  void discardResponses();

  Kind kind_ = Kind::None;
  std::string target_;
  std::string filePath_;
  std::FILE* file_ = nullptr;
  HttpEndpoint endpoint_;
  std::string requestHead_;
  int socket_ = -1;
};

}  // namespace qrl
