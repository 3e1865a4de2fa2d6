// The request helpers that the Lua modules for HTTP calls share: one
// request on a fresh client, its body read at once, and the client and the
// response deleted before the helper returns.
//
//   HeaderMap headers;                  // in: request headers, out: response headers
//   std::string text;
//   int status = httpGet(std::move(client), text, "/status", headers, "");
//
// Each returns the response's status with `text` the body and `headers`
// replaced by the response's headers. Failures: status 0 and "NULL HTTP
// client" without a client, status 503 and "Error attempting HTTP GET"
// (POST, PUT, DELETE) when no response came, both with no headers; status
// 503 and that text with ": " and the reason appended when the body was
// longer than the client's limit. A body that arrived incomplete gives the
// empty text with the response's status.
//
// POST and PUT without a content type in `headers` send
// "application/x-www-form-urlencoded" for a form (empty `body`: `fields`
// are sent) and "text/plain" for a body.
#pragma once

#include <memory>
#include <string>

#include "httpclient/HttpClient.h"
#include "platform/KeyedTextList.h"

namespace qrl {

// How long the helpers wait for a body once its headers have come.
inline constexpr int kBodyTimeoutMs = 30000;

int httpGet(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, HeaderMap& headers,
            const std::string& query);
int httpPost(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, const HeaderMap& fields,
             HeaderMap& headers, const std::string& body);
int httpPut(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, const HeaderMap& fields,
            HeaderMap& headers, const std::string& body);
int httpDelete(std::unique_ptr<HttpClient> client, std::string& text, const std::string& path, HeaderMap& headers);

}  // namespace qrl
