/*
 * Serves the HTTP side of the script registry. Each request is routed by method and path segments
 * either to a management operation (list, add, update, properties, remove, source, log) or to the
 * named script's own callback. callback applies query overrides and a default x-basepath, then
 * hands off to handleGet, handlePost, handleDelete or handlePut. Those gate the management routes
 * on restEnabled_ and pass every other path to forward or forwardPlain. Output format comes from
 * the "format" query variable and the Accept header. The template-script name is the only state
 * that changes after construction, and templateLock_ guards it.
 */
#include "httpserver/ScriptHandler.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <optional>

#include "files/Directory.h"
#include "httpserver/Codecs.h"
#include "httpserver/HttpFileHandler.h"
#include "httpserver/HttpStatus.h"
#include "httpserver/RequestRecord.h"
#include "httpserver/ResponseFormats.h"
#include "httpserver/RestSupport.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

// Every log line of this handler uses this origin, except the source-read failure, which logs
// under "DefaultHandler".
constexpr const char* kOrigin = "ScriptHandler::Callback";

// chooseFormat gets the "format" query variable and the Accept header; the precedence between them
// is its own.
OutputFormat formatOf(const request_rec& request) {
  return chooseFormat(request.queryVars.get("format"), request.headers.get("accept"));
}

// Milliseconds since 1970 of `text`: those milliseconds themselves, or an
// ISO time in UTC ("2024-01-02T03:04:05.007Z", the "Z" and the
// milliseconds optional).
std::optional<std::int64_t> parseLogTime(std::string_view text) {
  // An all-digit text is read as milliseconds, for example "1700000000000". A value too large for
  // int64 makes from_chars report out-of-range, so nullopt is returned.
  if (std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t millis = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), millis);
    if (error == std::errc() && end == text.data() + text.size()) return millis;
    return std::nullopt;
  }
  // A trailing "Z" is stripped before the text goes to parseHttpDate, which signals failure with
  // -1.
  if (text.ends_with('Z')) text.remove_suffix(1);
  const DateTime time = parseHttpDate(text);
  if (time == -1) return std::nullopt;
  return unixMillisFromDateTime(time);
}

Responded respondFormatted(request_rec& request, const std::string& body) {
  return request.respond(200, "OK", contentTypeOf(formatOf(request)), body);
}

// The file's lines, each followed by "\n"; false (with the reason) when it
// cannot be read.
bool readSource(const std::string& path, std::string& source, std::string& error) {
  // The file is opened in binary mode and split by getline on '\n'. Each line gets "\n" back, so a
  // last line without a newline gains one, and any '\r' of CRLF files stays in the text.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  source.clear();
  for (std::string line; std::getline(file, line);) source.append(line).append("\n");
  // bad() is tested instead of fail() because reaching end of file ends the loop with failbit set,
  // which is normal.
  if (file.bad()) {
    error = std::strerror(errno);
    return false;
  }
  return true;
}

// A callback's code as a status line can carry it: three digits, or 500.
int checkedStatus(int code, const std::string& name) {
  // For example, a callback answer of 42 or 1000 is logged and sent as 500.
  if (code >= 100 && code <= 999) return code;
  logMsg(kError, kOrigin, "Script %s answered with the invalid status code %d", name.c_str(), code);
  return 500;
}

bool hasDrivePrefix(const std::string& path) {
  // Detects a Windows drive prefix such as "C:"; the cast keeps isalpha defined for bytes above
  // 127.
  return path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]));
}

// Serves the file a callback named (its answer with code 0).
Responded serveFile(request_rec& request, const std::string& location) {
  logMsg(kDebug, kOrigin, "Got script result code of 0. Serving up file %s", location.c_str());
  std::string root;
  std::string path = location;
  // For "C:\www\a.html", root becomes "C:" and erase(0, 3) drops the drive and the separator,
  // leaving "www\a.html".
  if (hasDrivePrefix(path)) {
    root = path.substr(0, 2);
    path.erase(0, 3);
  }
  std::vector<std::string> parts;
  // Empty parts are dropped, so leading or doubled separators produce no empty path segments.
  splitString(parts, fixPath(path, false), kPathSeparator);
  request.pathSegments.clear();
  for (std::string& part : parts) {
    if (!part.empty()) request.pathSegments.push_back(std::move(part));
  }
  // The method is forced to GET so that HttpFileHandler serves the file even when the callback was
  // reached by POST.
  request.method = request_rec::kGet;
  // The file handler is rooted at the drive prefix, or at an empty root when there was none.
  HttpFileHandler files(root);
  return files.callback(request);
}

}  // namespace

ScriptHandler::ScriptHandler(ScriptRegistry& registry, bool restEnabled, std::shared_ptr<const PageTexts> pages)
    : registry_(registry), restEnabled_(restEnabled), pages_(std::move(pages)) {}

void ScriptHandler::setTemplateScript(const std::string& name) {
  std::lock_guard hold(templateLock_);
  templateScript_ = name;
}

std::string ScriptHandler::templateScript() const {
  std::lock_guard hold(templateLock_);
  return templateScript_;
}

Responded ScriptHandler::callback(request_rec& request) {
  const int method = request.method;
  if (method != request_rec::kGet && method != request_rec::kPost && method != request_rec::kPut &&
      method != request_rec::kDelete) {
    return request.methodNotAllowed("GET POST PUT DELETE");
  }
  // applyQueryOverrides runs before the switch, and the switch reads request.method again rather
  // than the value checked above.
  request.applyQueryOverrides();
  // For a path that ends in "/", x-basepath defaults to ".." unless the client already sent one.
  if (request.headers.get("x-basepath").empty() && request.urlParts.path.ends_with("/")) {
    request.headers.set("x-basepath", "..");
  }
  switch (request.method) {
    case request_rec::kGet: return handleGet(request);
    case request_rec::kPost: return handlePost(request);
    case request_rec::kDelete: return handleDelete(request);
    // Any method other than GET, POST or DELETE at this point is handled as PUT.
    default: return handlePut(request);
  }
}

Responded ScriptHandler::handleGet(request_rec& request) {
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.size() < 2) {
    if (!restEnabled_) return refuseDisabledOperation(request);
    return listScripts(request);
  }
  const std::string& name = segments[1];
  // "newscript" is reserved: GET /scripts/newscript never reaches a script of that name.
  if (segments.size() == 2 && name == "newscript") {
    if (!restEnabled_) return refuseDisabledOperation(request);
    return newScriptPage(request);
  }
  // Status, result, source, properties and log are readable even with the REST switch off.
  if (segments.size() == 3) {
    const std::string& what = segments[2];
    if (what == "status" || what == "result") return scriptValue(request, name, what);
    if (what == "source") return scriptSource(request, name);
    if (what == "properties") return scriptProperties(request, name);
    if (what == "log") return scriptLog(request, name);
  }
  if (segments.size() == 4 && segments[2] == "properties") return scriptProperty(request, name, segments[3]);
  logMsg(kDebug, kOrigin, "Forwarding GET request to script=%s", name.c_str());
  // Every other GET, including an unknown third segment or a deeper path, goes to the script's
  // callback.
  return forward(request, name, "GET");
}

Responded ScriptHandler::handlePost(request_rec& request) {
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.size() < 2) {
    if (!restEnabled_) return refuseDisabledOperation(request);
    return addScript(request);
  }
  const std::string& name = segments[1];
  if (segments.size() == 2) {
    if (!restEnabled_) return refuseDisabledOperation(request);
    return updateScript(request, name);
  }
  // Any POST whose third segment is "properties" is taken as setting properties, however deep the
  // path goes.
  if (segments[2] == "properties") {
    if (!restEnabled_) return refuseDisabledOperation(request);
    return setProperties(request, name);
  }
  // Forwarded POSTs get plain form parsing, without the JSON expansion of readFormVariables.
  if (std::optional<Responded> refused = request.parse_form_vars()) return *refused;
  logMsg(kDebug, kOrigin, "Forwarding POST request to script=%s", name.c_str());
  return forward(request, name, "POST");
}

Responded ScriptHandler::handleDelete(request_rec& request) {
  // DELETE is gated as a whole, so with the switch off even the script's own DELETE callback is
  // unreachable.
  if (!restEnabled_) return refuseDisabledOperation(request);
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.size() < 2) {
    logMsg(kWarn, kOrigin, "Bad DELETE request");
    return request.respond(400, "Bad Request", "text/plain", "Bad Request");
  }
  if (segments.size() == 2) return removeScript(request, segments[1]);
  logMsg(kDebug, kOrigin, "Forwarding DELETE request to script=%s", segments[1].c_str());
  return forwardPlain(request, segments[1], "DELETE");
}

Responded ScriptHandler::handlePut(request_rec& request) {
  const std::vector<std::string>& segments = request.pathSegments;
  if (segments.size() < 2) {
    logMsg(kWarn, kOrigin, "Bad PUT request");
    return request.respond(400, "Bad Request", "text/plain", "Bad Request");
  }
  // PUT is forwarded without the REST check.
  if (std::optional<Responded> refused = request.parse_form_vars()) return *refused;
  logMsg(kDebug, kOrigin, "Forwarding PUT request to script=%s", segments[1].c_str());
  return forwardPlain(request, segments[1], "PUT");
}

Responded ScriptHandler::listScripts(request_rec& request) {
  KeyedTextList statuses;
  const int code = registry_.getScriptList(statuses);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error getting script list.  Code = %d", code);
    return respondText(request, code, "");
  }
  std::vector<ScriptListEntry> scripts;
  scripts.reserve(statuses.size());
  for (const auto& entry : statuses) {
    const std::string& name = entry.first;
    ScriptSummary summary;
    // A script that cannot be described is left out of the list instead of failing the whole
    // answer.
    if (registry_.describeScript(name, summary) != 200) continue;  // removed since the list was taken
    scripts.push_back({name, std::move(summary.status), std::move(summary.result), std::move(summary.file),
                       summary.persisted, std::move(summary.failure), summary.restarts, summary.nextRestartUnixMillis});
  }
  return respondFormatted(request, formatScriptList(formatOf(request), scripts));
}

Responded ScriptHandler::newScriptPage(request_rec& request) {
  // Without page texts the page is empty, so there is no "</textarea>" and no template is
  // inserted.
  std::string page = pages_ ? pages_->newScript : std::string();
  const std::string templateName = templateScript();
  std::string path;
  std::string source;
  std::string error;
  const std::size_t contentEnd = page.find("</textarea>");
  if (!templateName.empty() && contentEnd != std::string::npos &&
      registry_.getScriptFilename(templateName, path, true) == 200 && readSource(path, source, error)) {
    // The escaped source goes just before the closing tag, so it fills the textarea and cannot
    // close it early. Any failure to find or read the template leaves the field empty without an
    // error.
    page.insert(contentEnd, htmlEscape(source));
  }
  return request.respond(200, "OK", "text/html", page);
}

Responded ScriptHandler::scriptValue(request_rec& request, const std::string& name, const std::string& what) {
  const bool status = what == "status";
  logMsg(kDebug, kOrigin, status ? "Getting status of script=%s" : "Getting result of script=%s", name.c_str());
  std::string value;
  // On failure `value` holds the registry's message, which becomes the text body.
  const int code = status ? registry_.getScriptStatus(name, value) : registry_.getScriptResult(name, value);
  if (code != 200) {
    logMsg(kError, kOrigin,
           status ? "Error getting script status.  Code = %d" : "Error getting script result.  Code = %d", code);
    return respondText(request, code, value);
  }
  const OutputFormat format = formatOf(request);
  ScriptSummary summary;
  // The summary is only fetched for JSON, and its return code is ignored, so a failed describe
  // leaves default values.
  if (format == OutputFormat::kJson) registry_.describeScript(name, summary);
  // JSON status answers add the restart count, the next restart time and any failure.
  if (format == OutputFormat::kJson && status) {
    return respondFormatted(request, formatScriptStatusJson(name, value, summary.restarts, summary.nextRestartUnixMillis,
                                                            summary.failure ? &*summary.failure : nullptr));
  }
  return respondFormatted(request, formatSingleValue(format, status ? "ScriptStatus" : "ScriptResult", name, value,
                                                     summary.failure ? &*summary.failure : nullptr));
}

Responded ScriptHandler::scriptLog(request_rec& request, const std::string& name) {
  const std::shared_ptr<const ScriptLog> log = registry_.scriptLog(name);
  if (!log) return respondText(request, 404, "Script " + name + " not found");
  std::int64_t since = 0;
  if (const std::string text = request.queryVars.get("since"); !text.empty()) {
    const std::optional<std::int64_t> parsed = parseLogTime(text);
    if (!parsed) return request.respond(400, "Bad Request", "text/plain", "Bad since value: " + text);
    since = *parsed;
  }
  // Logs come only as text or JSON; XML and HTML requests get text.
  const OutputFormat format = formatOf(request) == OutputFormat::kJson ? OutputFormat::kJson : OutputFormat::kText;
  return request.respond(200, "OK", contentTypeOf(format), formatScriptLog(format, name, log->records(since)));
}

Responded ScriptHandler::scriptSource(request_rec& request, const std::string& name) {
  logMsg(kDebug, kOrigin, "Getting Script. Script=%s\n", name.c_str());
  std::string path;
  const int code = registry_.getScriptFilename(name, path, true);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error getting script file name.  Code = %d", code);
    // On failure `path` carries the registry's message and is sent as the body.
    return respondText(request, code, path);
  }
  std::string source;
  std::string error;
  if (!readSource(path, source, error)) {
    logMsg(kError, "DefaultHandler", "Error accessing script file %s. Error: %s", path.c_str(), error.c_str());
    return request.respond(500, "Server Error", "text/plain", "Error accessing script " + name + " file=" + path);
  }
  if (formatOf(request) == OutputFormat::kJson) {
    return respondFormatted(request, formatSingleValue(OutputFormat::kJson, "ScriptSource", name, source));
  }
  return request.respond(200, "OK", "text/plain", source);
}

Responded ScriptHandler::scriptProperties(request_rec& request, const std::string& name) {
  logMsg(kDebug, kOrigin, "Getting properties of script=%s", name.c_str());
  KeyedTextList properties;
  std::string message;
  const int code = registry_.getScriptProperties(name, properties, message);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error getting script properties for script %s.  Code = %d", name.c_str(), code);
    return respondText(request, code, message);
  }
  // Each value is passed through maskSecret with its key before formatting.
  for (auto& [key, value] : properties) value = maskSecret(key, value);
  return respondFormatted(request, formatValueList(formatOf(request), "Property", properties));
}

Responded ScriptHandler::scriptProperty(request_rec& request, const std::string& name, const std::string& property) {
  logMsg(kDebug, kOrigin, "Getting property %s of script=%s", property.c_str(), name.c_str());
  std::string value;
  const int code = registry_.getScriptProperty(name, property, value);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error getting script property %s.  Code = %d", property.c_str(), code);
    return respondText(request, code, value);
  }
  return respondFormatted(
      request, formatSingleValue(formatOf(request), "Property", name + "." + property, maskSecret(property, value)));
}

Responded ScriptHandler::addScript(request_rec& request) {
  // JSON object bodies are expanded into form variables first.
  if (std::optional<Responded> refused = readFormVariables(request)) return *refused;
  const std::string name = request.formVars.get("name");
  const std::string filename = request.formVars.get("filename");
  const std::string content = request.formVars.get("content");
  // A name is required, plus either a filename or inline content.
  if (name.empty() || (filename.empty() && content.empty())) {
    logMsg(kError, kOrigin, "Add script missing parameters. Name=%s, File = %s or Content", name.c_str(),
           filename.c_str());
    return request.respond(400, "Bad Request", "text/plain",
                           "Add script missing parameters. Name='" + name + "', File = '" + filename + "'");
  }
  logMsg(kDebug, kOrigin, "Adding Script. Script=%s, File=%s", name.c_str(), filename.c_str());
  // The content is removed from the form variables so that it is not stored as a property; it is
  // passed to addScript separately.
  request.formVars.remove("content");
  std::string message;
  const int code = registry_.addScript(name, filename, toKeyedTextList(request.formVars), message, content);
  // A 202 is answered like an error, with the registry's text, but is logged only at info level.
  if (code == 202) {
    logMsg(kInfo, kOrigin, "Script %s runs in the background", name.c_str());
    return respondText(request, code, message);
  }
  if (code != 200) {
    logMsg(kError, kOrigin, "Error adding script %s.  Code = %d", name.c_str(), code);
    return respondText(request, code, message);
  }
  return request.respond(200, "OK", "text/plain", message);
}

Responded ScriptHandler::updateScript(request_rec& request, const std::string& name) {
  if (std::optional<Responded> refused = readFormVariables(request)) return *refused;
  const std::string filename = request.formVars.get("filename");
  if (filename.empty()) {
    logMsg(kError, kOrigin, "Update script missing parameters. Name=%s, File = %s", name.c_str(), filename.c_str());
    return request.respond(400, "Bad Request", "text/plain",
                           "Update script missing parameters. Name='" + name + "', File = '" + filename + "'");
  }
  logMsg(kDebug, kOrigin, "Updating Script. Script=%s, File=%s", name.c_str(), filename.c_str());
  std::string message;
  // Updates are by filename only; empty content is passed.
  const int code = registry_.updateScript(name, filename, toKeyedTextList(request.formVars), message, "");
  if (code != 200) {
    logMsg(kError, kOrigin, "Error updating script %s.  Code = %d", name.c_str(), code);
    return respondText(request, code, message);
  }
  return request.respond(200, "OK", "text/plain", message);
}

Responded ScriptHandler::setProperties(request_rec& request, const std::string& name) {
  if (std::optional<Responded> refused = readFormVariables(request)) return *refused;
  logMsg(kDebug, kOrigin, "Updating Script Properties. Script=%s", name.c_str());
  std::string message;
  const int code = registry_.setScriptProperties(name, toKeyedTextList(request.formVars), message);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error updating script %s properties.  Code = %d", name.c_str(), code);
    return respondText(request, code, message);
  }
  return request.respond(200, "OK", "text/plain", message);
}

Responded ScriptHandler::removeScript(request_rec& request, const std::string& name) {
  logMsg(kDebug, kOrigin, "Removing Script. Script=%s", name.c_str());
  // Only "true", in any letter case, deletes the file; a missing or other value keeps it.
  const bool deleteFile = toLower(request.queryVars.get("delete")) == "true";
  std::string message;
  const int code = registry_.removeScript(name, message, deleteFile);
  if (code != 200) {
    logMsg(kError, kOrigin, "Error removing script %s.  Code = %d", name.c_str(), code);
    return respondText(request, code, message);
  }
  return request.respond(200, "OK", "text/plain", message);
}

Responded ScriptHandler::forward(request_rec& request, const std::string& name, const char* method) {
  std::string body;
  int code =
      registry_.executeScriptRequest(name, method, request.headers, request.pathSegments,
                                      toKeyedTextList(request.queryVars), toKeyedTextList(request.formVars), body);
  // A code of 0 means the body holds a file path to serve instead of content.
  if (code == 0) return serveFile(request, body);
  // Codes 200 to 207 are logged at debug level and the rest as errors, but both are sent back.
  if (code >= 200 && code <= 207) {
    logMsg(kDebug, kOrigin, "Got script result.  Code = %d, Result = %s", code, body.c_str());
  } else {
    logMsg(kError, kOrigin, "Error getting script result.  Code = %d Result = %s", code, body.c_str());
  }
  code = checkedStatus(code, name);
  const std::string& type = request.headers.get("content-type");
  // The content type is read from request.headers after the callback has run, with text/plain when
  // none is set.
  return request.respond(code, reasonPhrase(code), type.empty() ? "text/plain" : type, body);
}

Responded ScriptHandler::forwardPlain(request_rec& request, const std::string& name, const char* method) {
  std::string body;
  int code =
      registry_.executeScriptRequest(name, method, request.headers, request.pathSegments,
                                      toKeyedTextList(request.queryVars), toKeyedTextList(request.formVars), body);
  // Only 200 counts as success here. Another valid code such as 201 is logged as an error but
  // still passes checkedStatus unchanged.
  if (code != 200) {
    logMsg(kError, kOrigin, "Error getting script result.  Code = %d", code);
    code = checkedStatus(code, name);
  }
  // forwardPlain always answers text/plain and does not serve files for code 0.
  return respondText(request, code, body);
}

}  // namespace qrl
