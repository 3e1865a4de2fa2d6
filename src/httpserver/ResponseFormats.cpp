/*
 * Builds the bodies of REST answers in four formats. chooseFormat turns the "format" query
 * variable and the Accept header into an OutputFormat, contentTypeOf maps that to a MIME type, and
 * the format functions render single values, value lists, script lists, script status, log records
 * and health answers. JSON is built as a cJSON tree owned by a JsonPtr and printed compactly by
 * printJson; XML, HTML and text are appended to a string, with htmlEscape and CDATA sections for
 * escaping. Nothing is shared between calls: each result comes only from its arguments.
 */
#include "httpserver/ResponseFormats.h"

#include <cjson/cJSON.h>

#include <cstdio>
#include <limits>
#include <memory>

#include "httpserver/Codecs.h"
#include "logging/Logger.h"
#include "platform/DateTime.h"

namespace qrl {
namespace {

// The deleter lets a JsonPtr free the whole tree on every return, including the early returns
// taken when a cJSON allocation fails.
struct JsonDelete {
  void operator()(cJSON* item) const { cJSON_Delete(item); }
};
using JsonPtr = std::unique_ptr<cJSON, JsonDelete>;

// The view is copied into a std::string first because cJSON_CreateString needs a NUL-terminated C
// string, and a string_view need not end in one.
void addText(cJSON* object, const char* name, std::string_view text) {
  cJSON_AddItemToObject(object, name, cJSON_CreateString(std::string(text).c_str()));
}

// Adds the nested object {"message", "file", "line"} under "error". When that object cannot be
// allocated, nothing is added and the rest of the answer stays as it is.
void addFailure(cJSON* object, const ScriptError& failure) {
  cJSON* error = cJSON_AddObjectToObject(object, "error");
  if (error == nullptr) return;
  addText(error, "message", failure.message);
  addText(error, "file", failure.file);
  cJSON_AddNumberToObject(error, "line", failure.line);
}

// The compact text of `root` (empty only when memory runs out).
std::string printJson(const JsonPtr& root) {
  // A null root (failed allocation) and a failed print both come out as an empty string. The
  // caller gets that empty string instead of JSON.
  char* printed = root ? cJSON_PrintUnformatted(root.get()) : nullptr;
  if (printed == nullptr) return {};
  std::string text(printed);
  cJSON_free(printed);
  // Every JSON answer ends with a line feed, like the text formats.
  text += '\n';
  return text;
}

// The wrapper of HTML single values, value lists and script tables.
constexpr const char* kSpanOpen = "<span class=\"TessarineLevel1\">";
constexpr const char* kSpanClose = "</span>\n";

// `text` as CDATA sections; a "]]>" inside is split across two sections.
void appendCdata(std::string& out, std::string_view text) {
  out.append("<![CDATA[");
  // Keeping "]]" in the current section and starting the next one with ">" breaks the terminator.
  // For "a]]>b": end is 1, so "a]]" and "]]><![CDATA[" are appended, the prefix "a]]" is removed,
  // and ">b]]>" is appended, giving <![CDATA[a]]]]><![CDATA[>b]]>.
  for (std::size_t end; (end = text.find("]]>")) != std::string_view::npos; text.remove_prefix(end + 2)) {
    out.append(text.substr(0, end + 2)).append("]]><![CDATA[");
  }
  out.append(text).append("]]>");
}

// Only the name attribute is HTML-escaped. The value goes unescaped inside CDATA.
void appendXmlEntry(std::string& out, std::string_view element, std::string_view name, std::string_view value) {
  out.append("<").append(element).append(" name=\"").append(htmlEscape(name)).append("\">");
  appendCdata(out, value);
  out.append("</").append(element).append(">\n");
}

void appendListOpen(std::string& out, std::string_view element) {
  out.append("<").append(element).append("List>\n");
}

void appendListClose(std::string& out, std::string_view element) {
  out.append("</").append(element).append("List>\n");
}

// At most `width` bytes of `text`.
std::string cut(const std::string& text, std::size_t width) {
  // substr with a width past the end returns the whole text, so short values are not padded here.
  return text.substr(0, width);
}

void appendTextRow(std::string& out, const std::string& name, const std::string& status, const std::string& result,
                   const std::string& file) {
  // Each field is cut one byte below its column width (14 of 15, 39 of 40), so at least one space
  // always separates the columns. A full row is 111 bytes with its line feed, which fits in 160.
  char line[160];
  std::snprintf(line, sizeof line, "%-15s%-15s%-40s%-40s\n", cut(name, 14).c_str(), cut(status, 14).c_str(),
                cut(result, 39).c_str(), cut(file, 39).c_str());
  out.append(line);
}

void appendHtmlCell(std::string& out, const std::string& text) {
  out.append("<td>").append(htmlEscape(text)).append("</td>");
}

std::string scriptListJson(const std::vector<ScriptListEntry>& scripts) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return {};
  cJSON_AddNumberToObject(root.get(), "count", static_cast<double>(scripts.size()));
  cJSON* list = cJSON_AddArrayToObject(root.get(), "scripts");
  if (list == nullptr) return {};
  for (const ScriptListEntry& script : scripts) {
    cJSON* item = cJSON_CreateObject();
    if (item == nullptr) return {};
    // The item is attached before it is filled, so an early return frees it together with root.
    cJSON_AddItemToArray(list, item);
    addText(item, "name", script.name);
    addText(item, "status", script.status);
    addText(item, "result", script.result);
    addText(item, "file", script.file);
    cJSON_AddBoolToObject(item, "persisted", script.persisted);
    cJSON_AddNumberToObject(item, "restarts", static_cast<double>(script.restarts));
    // "nextRestart" appears only while a restart time is set, and "error" only for a script that
    // failed.
    if (script.nextRestartUnixMillis) addText(item, "nextRestart", isoMillis(*script.nextRestartUnixMillis));
    if (script.failure) addFailure(item, *script.failure);
  }
  return printJson(root);
}

}  // namespace

OutputFormat chooseFormat(std::string_view formatVariable, std::string_view accept) {
  // The Accept header counts only when the variable is absent. "format=text" with "Accept:
  // application/json" gives plain text.
  if (formatVariable.empty() && accept.find("application/json") != std::string_view::npos) return OutputFormat::kJson;
  // The checks are substring searches in order, so "jsonxml" gives JSON and "xhtml" HTML. Any
  // value that contains none of the three gives text.
  if (formatVariable.find("json") != std::string_view::npos) return OutputFormat::kJson;
  if (formatVariable.find("xml") != std::string_view::npos) return OutputFormat::kXml;
  if (formatVariable.find("html") != std::string_view::npos) return OutputFormat::kHtml;
  return OutputFormat::kText;
}

const char* contentTypeOf(OutputFormat format) {
  switch (format) {
    case OutputFormat::kXml: return "text/xml";
    case OutputFormat::kHtml: return "text/html";
    case OutputFormat::kJson: return "application/json";
    // kText falls through to the text/plain return below the switch.
    case OutputFormat::kText: break;
  }
  return "text/plain";
}

std::string formatSingleValue(OutputFormat format, std::string_view element, std::string_view name,
                              std::string_view value, const ScriptError* failure) {
  std::string out;
  switch (format) {
    // JSON always carries "value", even an empty one. The other three formats leave an empty value
    // out.
    case OutputFormat::kJson: {
      JsonPtr root(cJSON_CreateObject());
      // If allocation fails, the result is empty.
      if (!root) break;
      addText(root.get(), "name", name);
      addText(root.get(), "value", value);
      if (failure != nullptr) addFailure(root.get(), *failure);
      out = printJson(root);
      break;
    }
    case OutputFormat::kXml:
      appendListOpen(out, element);
      if (!value.empty()) appendXmlEntry(out, element, name, value);
      appendListClose(out, element);
      break;
    case OutputFormat::kHtml:
      out.append(kSpanOpen);
      if (!value.empty()) out.append(htmlEscape(value)).append("<br><br>");
      out.append(kSpanClose);
      break;
    case OutputFormat::kText:
      if (!value.empty()) out.append(value).append("\n");
      break;
  }
  return out;
}

// Pairs come in the list's own iteration order.
std::string formatValueList(OutputFormat format, std::string_view element, const KeyedTextList& values) {
  std::string out;
  if (format == OutputFormat::kJson) {
    JsonPtr root(cJSON_CreateObject());
    if (root) {
      // A failed root still reaches printJson, which returns empty for it.
      for (const auto& [name, value] : values) addText(root.get(), name.c_str(), value);
    }
    out = printJson(root);
  } else if (format == OutputFormat::kXml) {
    appendListOpen(out, element);
    for (const auto& [name, value] : values) appendXmlEntry(out, element, name, value);
    appendListClose(out, element);
  } else if (format == OutputFormat::kHtml) {
    out.append(kSpanOpen);
    for (const auto& [name, value] : values) {
      out.append(htmlEscape(name)).append(": ").append(htmlEscape(value)).append("<br><br>");
    }
    out.append(kSpanClose);
  } else {
    for (const auto& [name, value] : values) out.append(name).append(": ").append(value).append("\n");
  }
  return out;
}

// The XML and HTML forms carry only name, status, result and file. The persisted flag, restarts,
// next restart time and failure appear only in JSON.
std::string formatScriptList(OutputFormat format, const std::vector<ScriptListEntry>& scripts) {
  const std::string count = std::to_string(scripts.size());
  std::string out;
  if (format == OutputFormat::kJson) {
    out = scriptListJson(scripts);
  } else if (format == OutputFormat::kXml) {
    out.append("<ScriptList count=\"").append(count).append("\">\n");
    for (const ScriptListEntry& script : scripts) {
      out.append("<Script name=\"").append(htmlEscape(script.name));
      out.append("\" status=\"").append(htmlEscape(script.status));
      out.append("\" filename=\"").append(htmlEscape(script.file));
      out.append("\" result=\"").append(htmlEscape(script.result)).append("\"/>\n");
    }
    out.append("</ScriptList>\n");
  } else if (format == OutputFormat::kHtml) {
    out.append(kSpanOpen).append("<br>").append(count).append(" scripts installed<br><br>\n<table>\n");
    out.append("<tr><th width=\"20%\">Name</th><th width=\"20%\">Status</th><th width=\"20%\">Result</th>");
    out.append("<th>File</th></tr>\n");
    for (const ScriptListEntry& script : scripts) {
      out.append("<tr>");
      appendHtmlCell(out, script.name);
      appendHtmlCell(out, script.status);
      appendHtmlCell(out, script.result);
      appendHtmlCell(out, script.file);
      out.append("</tr>\n");
    }
    out.append("</table></span>\n");
  } else {
    // Text form: the count, a blank line, a header row, then one fixed-width row per script.
    out.append(count).append(" scripts installed\n\n");
    appendTextRow(out, "Name", "Status", "Result", "File");
    for (const ScriptListEntry& script : scripts)
      appendTextRow(out, script.name, script.status, script.result, script.file);
  }
  return out;
}

std::string isoMillis(std::int64_t unixMillis) {
  char text[40];
  // Rounds toward minus infinity so the millisecond part is never negative. For 1500, seconds is 1
  // and the fraction 500. For -1, seconds is (-1-999)/1000 = -1 and the fraction is -1 - (-1000) =
  // 999.
  const std::int64_t seconds = unixMillis >= 0 ? unixMillis / 1000 : (unixMillis - 999) / 1000;
  const std::string whole = formatTime("%Y-%m-%dT%H:%M:%S", static_cast<std::time_t>(seconds), true);
  // The fraction is always 0 to 999 and is printed with three digits, e.g. 7 as ".007".
  std::snprintf(text, sizeof text, "%s.%03dZ", whole.c_str(), static_cast<int>(unixMillis - seconds * 1000));
  return text;
}

std::string formatScriptStatusJson(std::string_view name, std::string_view status, std::uint64_t restarts,
                                   std::optional<std::int64_t> nextRestartUnixMillis, const ScriptError* failure) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return {};
  addText(root.get(), "name", name);
  addText(root.get(), "value", status);
  cJSON_AddNumberToObject(root.get(), "restarts", static_cast<double>(restarts));
  if (nextRestartUnixMillis) addText(root.get(), "nextRestart", isoMillis(*nextRestartUnixMillis));
  if (failure != nullptr) addFailure(root.get(), *failure);
  return printJson(root);
}

std::string formatScriptLog(OutputFormat format, std::string_view name, const std::vector<ScriptLogRecord>& records) {
  // JSON keeps each record's fields separate; the other formats render log lines below.
  if (format == OutputFormat::kJson) {
    JsonPtr root(cJSON_CreateObject());
    if (!root) return {};
    addText(root.get(), "name", name);
    cJSON* list = cJSON_AddArrayToObject(root.get(), "records");
    if (list == nullptr) return {};
    for (const ScriptLogRecord& record : records) {
      cJSON* item = cJSON_CreateObject();
      if (item == nullptr) return {};
      cJSON_AddItemToArray(list, item);
      addText(item, "level", levelName(record.level));
      addText(item, "time", isoMillis(record.unixMillis));
      addText(item, "origin", record.origin);
      addText(item, "message", record.message);
    }
    return printJson(root);
  }
  std::string out;
  // One logMessage is reused for all records and refilled by assign for each one.
  logMessage line;
  for (const ScriptLogRecord& record : records) {
    char timestamp[40];
    formatLogTimestamp(record.unixMillis, timestamp, sizeof timestamp);
    // The largest size_t is passed as the length limit, so no message is cut.
    line.assign(record.level, record.origin, timestamp, record.message, std::numeric_limits<std::size_t>::max());
    out.append(line.line);
    // Each record gets exactly one line: a line feed is added only when the formatted line lacks
    // one.
    if (!out.ends_with('\n')) out.push_back('\n');
  }
  return out;
}

std::string formatHealth(std::string_view status, std::string_view version, std::int64_t uptimeSeconds,
                         const std::map<std::string, int>& scriptsByStatus) {
  JsonPtr root(cJSON_CreateObject());
  if (!root) return {};
  addText(root.get(), "status", status);
  addText(root.get(), "version", version);
  cJSON_AddNumberToObject(root.get(), "uptime", static_cast<double>(uptimeSeconds));
  cJSON* scripts = cJSON_AddObjectToObject(root.get(), "scripts");
  if (scripts == nullptr) return {};
  // Statuses come in the map's order, sorted by name, each with its count.
  for (const auto& [name, count] : scriptsByStatus) cJSON_AddNumberToObject(scripts, name.c_str(), count);
  return printJson(root);
}

}  // namespace qrl
