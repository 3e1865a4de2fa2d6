// HttpClient: one HTTP/1.1 request at a time to one server, over http or
// https, answered by an HttpResponse whose headers have arrived.
//
//   HttpClient client("example.org", 443, "https", user, password);
//   std::unique_ptr<HttpResponse> response = client.get("/a b/c", "k=v");
//   if (response) body = response->getBody(30000);
//
// The request text is built here: the target percent-encoded with
// urlEncode(), then the default headers (Host without a port, Basic
// credentials when a user is set, the CSRF token for POST, PUT and DELETE)
// and the extra headers in case-insensitive name order, "Connection: close"
// and "Content-Length" always. Every request connects anew.
//
// Follow-ups, at most one per request: a redirect (301, 302, 303, 307; 302
// and 303 turn into GET) is re-issued through a second client for the
// Location, which may be relative to this server. That client keeps this
// client's time-out and TLS settings, and carries the credentials only when
// scheme, host and port stay the same. A Basic challenge (401) is answered
// once with the credentials. Anything else, and a follow-up not taken, is
// returned as it came.
//
// Failures are logged and give no response; nothing is raised. A response
// holds its connection, so it stays readable after its client is gone; a
// second request on a client fails while an earlier response still lives.
// One thread at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "httpclient/HttpResponse.h"
#include "platform/KeyedTextList.h"
#include "transport/TlsStream.h"

namespace qrl {

class HttpClient {
 public:
  static constexpr int kDefaultTimeout = 30000;

  // `scheme` "https" (any case) gives https, anything else http. The proxy
  // settings are kept but not used: requests always go to the server.
  HttpClient(std::string host, std::uint16_t port, std::string_view scheme, std::string user, std::string password,
             std::string proxyHost = {}, std::uint16_t proxyPort = 0, std::string proxyUser = {},
             std::string proxyPassword = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Puts the credentials into the default headers and prepares the session
  // (not yet connected); false without a host.
  bool initialize();

  void setTimeout(int milliseconds) { timeout_ = milliseconds; }
  int timeout() const { return timeout_; }
  // Replaces the default headers by `headers`, keeping Host as it is and
  // adding Basic credentials unless `headers` has an Authorization.
  void setDefaultHeaders(const HeaderMap& headers);
  // TLS settings of an https session (ignored for http).
  void setSelfSignedAllowed(bool on);
  void setValidateCertificate(bool on);
  void setCertificateFile(const std::string& file);
  // Bodies longer than this are refused (0: no limit); the default is the
  // process's, see setDefaultMaxBodySize().
  void setMaxBodySize(std::uint64_t bytes) { maxBodySize_ = bytes; }
  // Asked while waiting for the server; true ends the wait as a time-out.
  void setAbortCheck(std::function<bool()> check) { abortCheck_ = std::move(check); }

  std::unique_ptr<HttpResponse> get(std::string_view path, std::string_view query);
  std::unique_ptr<HttpResponse> del(std::string_view path);
  std::unique_ptr<HttpResponse> post(std::string_view path, std::string_view body);
  std::unique_ptr<HttpResponse> postForm(std::string_view path, const HeaderMap& fields);
  std::unique_ptr<HttpResponse> put(std::string_view path, std::string_view body);
  std::unique_ptr<HttpResponse> putForm(std::string_view path, const HeaderMap& fields, const HeaderMap& extraHeaders);

  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }
  const std::string& protocol() const { return protocol_; }
  // The status of the last response (0 before one arrived) and a copy of its
  // headers.
  int lastStatus() const { return lastStatus_; }
  const HeaderMap& responseHeaders() const { return responseHeaders_; }

  // "name=value" for every entry in map order, joined by "&"; nothing escaped.
  static std::string formEncode(const HeaderMap& fields);
  // Every byte 0x00-0x20, 0x7F-0xFF and of % : @ ? # ; \ < > + " ' as "%XX".
  static std::string urlEncode(std::string_view text);
  // Splits "scheme://host:port/path?query" (scheme, port and path optional;
  // defaults http, 80 or 443 for https, "/"). False for an empty URL, user
  // information ("@") or a port that is not a positive decimal number.
  static bool urlCrack(std::string_view url, std::string& scheme, std::string& host, std::uint16_t& port,
                       std::string& path);

  // The body size limit new clients start with (64 MiB unless changed).
  static void setDefaultMaxBodySize(std::uint64_t bytes);

 private:
  std::unique_ptr<HttpResponse> processReq(std::string_view method, std::string_view path, std::string_view query,
                                           const HeaderMap& extraHeaders, std::string_view body);
  // Writes the request with `target` (already encoded) and reads the
  // response headers, then takes a follow-up when one is due.
  std::unique_ptr<HttpResponse> send(std::string_view method, const std::string& target, std::string_view path,
                                     std::string_view query, const HeaderMap& extraHeaders, std::string_view body);
  std::unique_ptr<HttpResponse> followRedirect(std::unique_ptr<HttpResponse> response, std::string_view method,
                                               std::string_view query, const HeaderMap& extraHeaders,
                                               std::string_view body, const std::string& target);
  std::unique_ptr<HttpResponse> answerChallenge(std::unique_ptr<HttpResponse> response, std::string_view method,
                                                std::string_view path, std::string_view query,
                                                const HeaderMap& extraHeaders, std::string_view body);
  bool openSession();
  void setBasicAuthorization();
  // "scheme://host:port", the key of the CSRF token store.
  std::string serverName() const;

  std::string protocol_;
  int timeout_ = kDefaultTimeout;
  std::string host_;
  std::uint16_t port_;
  std::string user_;
  std::string password_;
  std::string proxyHost_;
  std::uint16_t proxyPort_;
  std::string proxyUser_;
  std::string proxyPassword_;
  HeaderMap defaultHeaders_;
  bool keepAlive_ = false;
  int followUpsLeft_ = 2;
  std::mutex requestLock_;
  int lastStatus_ = 0;
  HeaderMap responseHeaders_;
  // Shared with the responses read from it.
  std::shared_ptr<TlsStream> session_;
  TlsSettings tlsSettings_;
  std::uint64_t maxBodySize_;
  std::function<bool()> abortCheck_;

  static std::atomic<std::uint64_t> defaultMaxBodySize_;
};

}  // namespace qrl
