/*
 * Runs one HTTP GET, POST, PUT or DELETE on a client it takes over, and reports the outcome as a
 * status, a body text and the response headers. Each public helper hands run() its Method texts
 * and a lambda that makes the actual call. The null-client check, the default headers, the body
 * read and the failure texts therefore live in one place. The caller's header map is read before
 * the request and then replaced by the response's headers, or cleared on failure.
 */
#include "httpclient/HttpRequests.h"

#include <functional>

#include "logging/Logger.h"

namespace qrl {
namespace {

using Request = std::function<std::unique_ptr<HttpResponse>(HttpClient&)>;

// What differs between the helpers: their log origin and failure texts.
struct Method {
  // Passed to logMsg as the origin of every error this helper logs.
  const char* origin;
  // run() fills the two %s with the client's host and then the request path, in that order.
  const char* errorFormat;  // host, path
  // The whole returned text when no response came, and the prefix of the text when the body was
  // over the limit.
  const char* failureText;
};

constexpr Method kGet{"luaBindings::httpGet", "Error GETing from HTTP server at %s%s", "Error attempting HTTP GET"};
constexpr Method kPost{"luaBindings::httpPost", "Error POSTing to HTTP Server at %s%s", "Error attempting HTTP POST"};
constexpr Method kPut{"luaBindings::httpPut", "Error PUTing to HTTP Server at %s%s", "Error attempting HTTP PUT"};
constexpr Method kDelete{"luaBindings::httpDelete", "Error DELETEing from HTTP Server at %s%s",
                         "Error attempting HTTP DELETE"};

// A content type the caller set is kept. Otherwise an empty body means the form fields are sent,
// hence the form encoding.
void addContentType(HeaderMap& headers, const std::string& body) {
  if (!headers.get("content-type").empty()) return;
  headers.set("content-type", body.empty() ? "application/x-www-form-urlencoded" : "text/plain");
}

// Returns 0 without a client, 503 without a response or with a body over the limit, and otherwise
// the response's own status. `text` and `headers` are written on every path.
int run(const Method& method, std::unique_ptr<HttpClient> client, std::string& text, const std::string& path,
        HeaderMap& headers, const Request& request) {
  if (!client) {
    logMsg(kError, method.origin, "NULL HTTP client");
    text = "NULL HTTP client";
    headers.clear();
    return 0;
  }
  // An empty map leaves the client's default headers as they were.
  if (!headers.empty()) client->setDefaultHeaders(headers);
  std::unique_ptr<HttpResponse> response = request(*client);
  if (!response) {
    logMsg(kError, method.origin, method.errorFormat, client->host().c_str(), path.c_str());
    text = method.failureText;
    headers.clear();
    return 503;
  }
  int status = response->statusCode();
  // An incomplete body comes back empty here while `status` keeps the response's code.
  text = response->getBody(kBodyTimeoutMs);
  if (response->bodyTooLarge()) {
    // For example, a GET whose body passed the limit gives "Error attempting HTTP GET: response
    // body larger than 67108864 bytes" with 503.
    text = std::string(method.failureText) + ": " + response->bodyFailure();
    status = 503;
  }
  headers = response->headers();
  // The client is destroyed first. The response, destroyed when run returns, holds its own shared
  // pointer to the stream.
  client.reset();
  return status;
}

}  // namespace

int httpGet(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, HeaderMap& headers,
            const std::string& query) {
  return run(kGet, std::move(client), text, path, headers, [&](HttpClient& c) { return c.get(path, query); });
}

int httpPost(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, const HeaderMap& fields,
             HeaderMap& headers, const std::string& body) {
  // Without a client the headers are only cleared by run(), so they are not touched here.
  if (client) addContentType(headers, body);
  return run(kPost, std::move(client), text, path, headers,
             [&](HttpClient& c) { return body.empty() ? c.postForm(path, fields) : c.post(path, body); });
}

int httpPut(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, const HeaderMap& fields,
            HeaderMap& headers, const std::string& body) {
  if (client) addContentType(headers, body);
  // The caller's headers are the default headers already: sent once.
  return run(kPut, std::move(client), text, path, headers,
             [&](HttpClient& c) { return body.empty() ? c.putForm(path, fields, {}) : c.put(path, body); });
}

int httpDelete(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, HeaderMap& headers) {
  return run(kDelete, std::move(client), text, path, headers, [&](HttpClient& c) { return c.del(path); });
}

}  // namespace qrl
