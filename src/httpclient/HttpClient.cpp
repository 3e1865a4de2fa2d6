/*
 * Builds, sends and follows up HTTP/1.1 requests for HttpClient. processReq percent-encodes path
 * and query into a request target, and send writes the request line, default and extra headers and
 * body onto the session and reads the response headers into an HttpResponse that shares that
 * session. A redirect goes on to followRedirect, which re-issues the request through a second
 * HttpClient for the Location's server, and a 401 goes on to answerChallenge, which re-enters
 * processReq with Basic credentials; setting followUpsLeft_ to 0 on those paths keeps either from
 * happening twice. CSRF tokens come from the process-wide CsrfTokenStore, keyed by serverName()
 * and the user.
 */
#include "httpclient/HttpClient.h"

#include <utility>

#include "httpclient/CsrfTokenStore.h"
#include "logging/Logger.h"
#include "platform/Base64.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kProcessOrigin = "HttpClient::processReq";
constexpr const char* kHeaderOrigin = "httpClient::processReq";
// Tokens longer than 20 characters are logged as 19 stars plus their last 6 characters, so a
// 32-character token shows as 25 characters.
constexpr std::size_t kShownTokenLength = 20;
constexpr std::size_t kShownTokenTail = 6;

// Only these four statuses are followed; any other 3xx response is returned as it came.
bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307;
}

// A header value as the TRACE lines show it: credentials hidden, long CSRF
// tokens reduced to their tail, secrets masked.
std::string shownHeaderValue(const std::string& name, const std::string& value) {
  // Credentials are replaced by a fixed run of 23 stars, so their length does not show in the log
  // either.
  if (equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Proxy-Authorization")) {
    return std::string(23, '*');
  }
  // Tokens of 20 characters or fewer fall through to maskSecret like any other header.
  if (equalsIgnoreCase(name, "x-csrf-token") && value.size() > kShownTokenLength) {
    return std::string(19, '*') + value.substr(value.size() - kShownTokenTail);
  }
  return maskSecret(name, value);
}

// Each header begins with CRLF, so the request line carries none of its own and the "\r\n\r\n"
// that send appends ends the last header.
void appendHeaders(std::string& request, const HeaderMap& headers, const char* format) {
  for (const auto& [name, value] : headers) {
    request.append("\r\n").append(name).append(": ").append(value);
    logMsg(kTrace, kHeaderOrigin, format, name.c_str(), shownHeaderValue(name, value).c_str());
  }
}

// A Location taken from a server, made fit for a request line: the fragment
// dropped, bytes that cannot stand in a request line escaped, existing
// escapes kept as they are.
std::string locationTarget(std::string_view location) {
  // The fragment is cut before escaping, and '%' lies outside the escaped range, so existing
  // escapes pass unchanged: "a b%2F#x" becomes "/a%20b%2F".
  location = location.substr(0, location.find('#'));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string target;
  for (const char c : location) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F) {
      target.push_back('%');
      target.push_back(kHex[byte >> 4]);
      target.push_back(kHex[byte & 15]);
    } else {
      target.push_back(c);
    }
  }
  // The empty text or a target without a leading slash gets one, since the request line needs an
  // absolute path.
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  return target;
}

}  // namespace

// The value is read once per constructor, so relaxed ordering is enough.
std::atomic<std::uint64_t> HttpClient::defaultMaxBodySize_{HttpResponse::kDefaultMaxBodySize};

void HttpClient::setDefaultMaxBodySize(std::uint64_t bytes) {
  defaultMaxBodySize_.store(bytes, std::memory_order_relaxed);
}

HttpClient::HttpClient(std::string host, std::uint16_t port, std::string_view scheme, std::string user,
                       std::string password, std::string proxyHost, std::uint16_t proxyPort, std::string proxyUser,
                       std::string proxyPassword)
    : protocol_(toLower(scheme) == "https" ? "https" : "http"),
      host_(std::move(host)),
      port_(port),
      user_(std::move(user)),
      password_(std::move(password)),
      proxyHost_(std::move(proxyHost)),
      proxyPort_(proxyPort),
      proxyUser_(std::move(proxyUser)),
      proxyPassword_(std::move(proxyPassword)),
      maxBodySize_(defaultMaxBodySize_.load(std::memory_order_relaxed)) {
  // Host carries the name alone, without the port.
  if (!host_.empty()) defaultHeaders_.set("Host", host_);
  initialize();
}

HttpClient::~HttpClient() = default;

void HttpClient::setBasicAuthorization() {
  defaultHeaders_.set("Authorization", "Basic " + base64Encode(user_ + ":" + password_));
}

bool HttpClient::initialize() {
  // Credentials go into the headers before the host check, so even a client without a host carries
  // Authorization.
  if (!user_.empty()) setBasicAuthorization();
  if (host_.empty()) {
    logMsg(kError, "HttpClient::initalize", "Initalize called before host is set");
    return false;
  }
  // An open session is closed but the stream object is kept; a new one is made only when none
  // exists.
  if (session_ && session_->isOpen()) {
    logMsg(kDebug, "HttpClient::initalize", "Destroying existing session");
    session_->close();
  }
  // The stream type is fixed by the protocol when the stream is created; TLS settings are copied
  // in then, and later setters push changes to the live stream.
  if (!session_) {
    if (protocol_ == "https") {
      session_ = std::make_shared<TlsClientStream>(host_, port_);
      session_->setTlsSettings(tlsSettings_);
    } else {
      session_ = std::make_shared<UnencryptedClientStream>(host_, port_);
    }
  }
  session_->setBufferSize(0);
  return true;
}

void HttpClient::setDefaultHeaders(const HeaderMap& headers) {
  // Host is saved first and any Host in `headers` is dropped, so callers cannot change the Host
  // header this way.
  const std::string host = defaultHeaders_.get("Host");
  defaultHeaders_ = headers;
  defaultHeaders_.remove("Host");
  defaultHeaders_.set("Host", host);
  // Passing an empty map, as followRedirect does, leaves Host plus Basic credentials when a user
  // is set.
  if (!defaultHeaders_.contains("Authorization") && !user_.empty()) setBasicAuthorization();
}

void HttpClient::setSelfSignedAllowed(bool on) {
  tlsSettings_.selfSignedAllowed = on;
  // The setting is always stored for later sessions, but reaches the stream only for https when
  // one exists.
  if (session_ && protocol_ == "https") session_->setSelfSignedAllowed(on);
}

void HttpClient::setValidateCertificate(bool on) {
  tlsSettings_.validate = on;
  if (session_ && protocol_ == "https") session_->setValidate(on);
}

void HttpClient::setCertificateFile(const std::string& file) {
  tlsSettings_.caListFile = file;
  if (session_ && protocol_ == "https") session_->setCaListFile(file);
}

std::string HttpClient::serverName() const {
  return protocol_ + "://" + host_ + ":" + std::to_string(port_);
}

std::unique_ptr<HttpResponse> HttpClient::get(std::string_view path, std::string_view query) {
  return processReq("GET", path, query, {}, {});
}

std::unique_ptr<HttpResponse> HttpClient::del(std::string_view path) {
  return processReq("DELETE", path, {}, {}, {});
}

std::unique_ptr<HttpResponse> HttpClient::post(std::string_view path, std::string_view body) {
  return processReq("POST", path, {}, {}, body);
}

// Field names and values are joined without escaping; see formEncode.
std::unique_ptr<HttpResponse> HttpClient::postForm(std::string_view path, const HeaderMap& fields) {
  return processReq("POST", path, {}, {}, formEncode(fields));
}

std::unique_ptr<HttpResponse> HttpClient::put(std::string_view path, std::string_view body) {
  return processReq("PUT", path, {}, {}, body);
}

std::unique_ptr<HttpResponse> HttpClient::putForm(std::string_view path, const HeaderMap& fields,
                                                  const HeaderMap& extraHeaders) {
  return processReq("PUT", path, {}, extraHeaders, formEncode(fields));
}

bool HttpClient::openSession() {
  try {
    session_->setTimeout(timeout_);
    session_->open();
  } catch (const StreamError& error) {
    logMsg(kError, "HttpClient::initialize", "Exception while opening connection request to %s. Error: %s",
           host_.c_str(), error.what());
    // Dropping the session makes the next send build a fresh stream through initialize().
    session_.reset();
    return false;
  }
  if (session_->isOpen()) return true;
  logMsg(kError, "HttpClient::initalize", "Failed creating session connecting to %s:%d", host_.c_str(), port_);
  return false;
}

std::unique_ptr<HttpResponse> HttpClient::processReq(std::string_view method, std::string_view path,
                                                     std::string_view query, const HeaderMap& extraHeaders,
                                                     std::string_view body) {
  std::string target;
  // Without a separate query, a '?' in the path splits it: get("/a b?x=1", "") gives "/a%20b?x=1",
  // since '=' and '&' are not escaped.
  if (query.empty()) {
    const std::size_t mark = path.find('?');
    target = urlEncode(path.substr(0, mark));
    if (mark != std::string_view::npos) target.append("?").append(urlEncode(path.substr(mark + 1)));
  } else {
    // A given query may start with '?'; then any '?' inside the path is escaped as %3F.
    if (query.front() == '?') query.remove_prefix(1);
    target = urlEncode(path) + "?" + urlEncode(query);
  }
  if (target.empty() || target.front() != '/') target.insert(target.begin(), '/');
  return send(method, target, path, query, extraHeaders, body);
}

std::unique_ptr<HttpResponse> HttpClient::send(std::string_view method, const std::string& target,
                                               std::string_view path, std::string_view query,
                                               const HeaderMap& extraHeaders, std::string_view body) {
  // A response still alive shares the session and may still read from it.
  if (session_ && session_.use_count() > 1) {
    logMsg(kError, kProcessOrigin, "Response from previous request still active.");
    return nullptr;
  }
  if (!session_ || !session_->isOpen()) {
    if (!initialize() || !openSession()) {
      logMsg(kDebug, kProcessOrigin, "Error initializing stream.");
      return nullptr;
    }
  }

  std::string request = std::string(method) + " " + target + " HTTP/1.1";
  logMsg(kTrace, kProcessOrigin, "%s", maskQuerySecrets(request).c_str());
  // The token goes into the default headers and stays there, so later requests of any method carry
  // it too.
  if (method == "PUT" || method == "POST" || method == "DELETE") {
    const std::string token = CsrfTokenStore::instance().get(serverName(), user_);
    if (!token.empty()) defaultHeaders_.set("x-csrf-token", token);
  }
  appendHeaders(request, defaultHeaders_, "Adding default header %s: %s");
  appendHeaders(request, extraHeaders, "Adding extra header %s: %s");
  // keepAlive_ starts false, so requests carry "Connection: close" and the next send finds the
  // session closed and reconnects.
  if (!keepAlive_) request.append("\r\nConnection: close");
  // Content-Length is sent even when it is 0, as for GET.
  request.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);

  std::unique_ptr<HttpResponse> response;
  {
    std::lock_guard guard(requestLock_);
    try {
      session_->setTimeout(timeout_);
      session_->write(request);
      session_->flush();
      // Reset before reading so a time-out or stream error leaves lastStatus() at 0.
      lastStatus_ = 0;
      // The URL only names the request in log lines.
      response = std::make_unique<HttpResponse>(session_, maskQuerySecrets(serverName() + target), keepAlive_,
                                                serverName(), user_, maxBodySize_, abortCheck_);
      response->processResponse(timeout_);
      if (!response->headersComplete()) {
        logMsg(kError, kProcessOrigin, "Timeout while waiting for response from %s.", host_.c_str());
        response.reset();
        session_->close();
        return nullptr;
      }
      lastStatus_ = response->statusCode();
      // This copy is what followRedirect and answerChallenge read the Location and
      // WWW-Authenticate headers from.
      responseHeaders_ = response->headers();
      logMsg(kTrace, kProcessOrigin, "Response received. Response code = %d", lastStatus_);
    } catch (const StreamError& error) {
      logMsg(kError, kProcessOrigin, "Exception while dispatching request to %s. Error: %s", host_.c_str(),
             error.what());
      response.reset();
      // Closing the stream after a failure makes the next send reconnect rather than reuse a
      // half-read exchange.
      session_->close();
      return nullptr;
    }
  }

  // Follow-ups run after the lock is released, since answerChallenge re-enters processReq and send
  // locks again.
  if (isRedirect(lastStatus_)) return followRedirect(std::move(response), method, query, extraHeaders, body, target);
  if (lastStatus_ == 401) return answerChallenge(std::move(response), method, path, query, extraHeaders, body);
  return response;
}

std::unique_ptr<HttpResponse> HttpClient::followRedirect(std::unique_ptr<HttpResponse> response,
                                                         std::string_view method, std::string_view query,
                                                         const HeaderMap& extraHeaders, std::string_view body,
                                                         const std::string& target) {
  // When no follow-up is left, the redirect response itself is returned.
  if (followUpsLeft_ == 0) {
    logMsg(kWarn, kProcessOrigin, "Ignoring second redirect to prevent loops");
    return response;
  }
  const std::string location = responseHeaders_.get("Location");
  if (location.empty()) {
    logMsg(kWarn, kProcessOrigin, "Received redirect without Location header");
    return response;
  }
  // Only the headers were needed; releasing the response drops its share of this client's stream.
  response.reset();
  std::string scheme = protocol_;
  std::string host = host_;
  std::uint16_t port = port_;
  std::string path;
  if (location.find("://") != std::string::npos) {
    if (!urlCrack(location, scheme, host, port, path)) {
      logMsg(kWarn, kProcessOrigin, "Error cracking Location URL");
      return nullptr;
    }
  } else if (location.find('@') != std::string::npos) {
    logMsg(kWarn, "HttpClient::urlCrack", "User/pwd inline not supported");
    logMsg(kWarn, kProcessOrigin, "Error cracking Location URL");
    return nullptr;
  } else if (location.front() == '/') {
    path = location;
  } else {
    // Relative to the directory of the current target.
    const std::string current = target.substr(0, target.find('?'));
    path = current.substr(0, current.rfind('/') + 1) + location;
  }

  // Credentials and CSRF tokens belong to the server they were meant for.
  const bool sameServer = scheme == protocol_ && equalsIgnoreCase(host, host_) && port == port_;
  HttpClient next(host, port, scheme, sameServer ? user_ : std::string(), sameServer ? password_ : std::string(),
                  proxyHost_, proxyPort_, proxyUser_, proxyPassword_);
  // The constructor already set Basic credentials; this clears any other defaults while keeping
  // Host and re-adding credentials only when a user was passed.
  next.setDefaultHeaders({});
  next.setTimeout(timeout_);
  next.tlsSettings_ = tlsSettings_;
  // The constructor created the stream with default TLS settings, so the copied ones must be
  // pushed into it.
  if (next.session_ && next.protocol_ == "https") next.session_->setTlsSettings(tlsSettings_);
  next.maxBodySize_ = maxBodySize_;
  next.abortCheck_ = abortCheck_;
  // The second client takes no follow-up, so a further redirect or 401 comes back as it is.
  next.followUpsLeft_ = 0;
  const int status = lastStatus_;
  // 302 and 303 become GET and drop the body; 301 and 307 keep method and body, as does a GET
  // redirected by 302.
  const std::string_view nextMethod = status == 302 || status == 303 ? std::string_view("GET") : method;
  const std::string_view nextBody = nextMethod == method ? body : std::string_view();
  logMsg(kTrace, kProcessOrigin, "Redirecting to %s", maskQuerySecrets(location).c_str());
  // The Location is the whole new target: its query replaces the one given.
  const std::string nextTarget = locationTarget(path);
  // The original query is kept only when the Location has none: Location "/n?a=1" discards it,
  // Location "/n" keeps it.
  const std::string_view nextQuery = nextTarget.find('?') == std::string::npos ? query : std::string_view();
  std::string fullTarget = nextTarget;
  if (!nextQuery.empty()) fullTarget.append("?").append(urlEncode(nextQuery));
  std::unique_ptr<HttpResponse> followed = next.send(nextMethod, fullTarget, path, nextQuery, extraHeaders, nextBody);
  // Copied back so lastStatus() and responseHeaders() describe the response actually returned.
  lastStatus_ = next.lastStatus_;
  responseHeaders_ = next.responseHeaders_;
  return followed;
}

std::unique_ptr<HttpResponse> HttpClient::answerChallenge(std::unique_ptr<HttpResponse> response,
                                                          std::string_view method, std::string_view path,
                                                          std::string_view query, const HeaderMap& extraHeaders,
                                                          std::string_view body) {
  if (followUpsLeft_ == 0) {
    logMsg(kWarn, kProcessOrigin, "Ignoring second authenticate request to prevent loops");
    return response;
  }
  const std::string challenge = responseHeaders_.get("WWW-Authenticate");
  // Any challenge that contains "basic" in any case is taken as Basic.
  if (toLower(challenge).find("basic") == std::string::npos) {
    logMsg(kWarn, kProcessOrigin, "Unsupported Authentication type: %s", challenge.c_str());
    return response;
  }
  if (user_.empty() || password_.empty()) {
    logMsg(kWarn, kProcessOrigin, "Authentication requested but no credentials supplied");
    return response;
  }
  response.reset();
  // followUpsLeft_ stays 0 for this client afterwards, so later requests take no follow-ups
  // either.
  setBasicAuthorization();
  followUpsLeft_ = 0;
  // The 401 response was released above; closing the stream makes processReq reconnect for the
  // retry.
  session_->close();
  return processReq(method, path, query, extraHeaders, body);
}

std::string HttpClient::formEncode(const HeaderMap& fields) {
  std::string encoded;
  for (const auto& [name, value] : fields) {
    if (!encoded.empty()) encoded.push_back('&');
    encoded.append(name).append("=").append(value);
  }
  return encoded;
}

std::string HttpClient::urlEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // '/', '=' and '&' pass through, so path and query structure survive, but '%' is escaped: "%20"
  // becomes "%2520".
  static constexpr std::string_view kEscaped = "%:@?#;\\<>+\"'";
  std::string encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte >= 0x7F || kEscaped.find(c) != std::string_view::npos) {
      encoded.push_back('%');
      encoded.push_back(kHex[byte >> 4]);
      encoded.push_back(kHex[byte & 15]);
    } else {
      encoded.push_back(c);
    }
  }
  return encoded;
}

bool HttpClient::urlCrack(std::string_view url, std::string& scheme, std::string& host, std::uint16_t& port,
                          std::string& path) {
  if (url.empty()) return false;
  if (url.find('@') != std::string_view::npos) {
    logMsg(kWarn, "HttpClient::urlCrack", "User/pwd inline not supported");
    return false;
  }
  scheme = "http";
  host.clear();
  path = "/";
  port = 80;
  if (const std::size_t separator = url.find("://"); separator != std::string_view::npos) {
    if (toLower(url.substr(0, 5)) == "https") {
      scheme = "https";
      port = 443;
    }
    url.remove_prefix(separator + 3);
  }
  std::string_view authority = url;
  // The path keeps any query, e.g. "/p?x=1".
  if (const std::size_t slash = url.find('/'); slash != std::string_view::npos) {
    authority = url.substr(0, slash);
    path = std::string(url.substr(slash));
  }
  // The text after the first colon must be a decimal number from 1 to 65535; otherwise the whole
  // URL is rejected.
  if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::optional<std::uint32_t> number = parseUint32(authority.substr(colon + 1));
    if (!number || *number < 1 || *number > 65535) return false;
    port = static_cast<std::uint16_t>(*number);
    authority = authority.substr(0, colon);
  }
  host = std::string(authority);
  return true;
}

}  // namespace qrl
