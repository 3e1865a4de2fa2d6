// The output formats of the REST interface: plain text, XML, HTML and JSON.
//
// The query variable "format" chooses: a value containing "json" gives JSON
// (application/json), one containing "xml" XML (text/xml), one containing
// "html" HTML (text/html), anything else plain text (text/plain). Without
// the variable, an Accept header naming application/json asks for JSON.
// Values from scripts and the configuration are escaped in XML and HTML
// (attributes and text with htmlEscape, CDATA sections split around "]]>")
// and JSON; plain text carries them as they are.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "logging/ScriptLog.h"
#include "platform/KeyedTextList.h"
#include "scripting/ScriptError.h"

namespace qrl {

enum class OutputFormat { kText, kXml, kHtml, kJson };

OutputFormat chooseFormat(std::string_view formatVariable, std::string_view accept = {});
const char* contentTypeOf(OutputFormat format);

// One value: XML <EList> holding <E name="N"> with V as CDATA; HTML a
// TessarineLevel1 span holding V and "<br><br>"; text V and a line feed
// (an empty V is left out of these three); JSON {"name": N, "value": V},
// with "error" (see formatScriptList) when `failure` is given.
std::string formatSingleValue(OutputFormat format, std::string_view element, std::string_view name,
                              std::string_view value, const ScriptError* failure = nullptr);
// A script's status in JSON: {"name", "value", "restarts", "nextRestart"
// (while a restart is due), "error" (when it failed)}.
std::string formatScriptStatusJson(std::string_view name, std::string_view status, std::uint64_t restarts,
                                   std::optional<std::int64_t> nextRestartUnixMillis, const ScriptError* failure);
// One entry per pair, in map order; HTML and text show "name: value", JSON
// is one object of the names and values.
std::string formatValueList(OutputFormat format, std::string_view element, const KeyedTextList& values);

struct ScriptListEntry {
  std::string name;
  std::string status;
  std::string result;
  std::string file;
  bool persisted = false;
  std::optional<ScriptError> failure;
  std::uint64_t restarts = 0;
  std::optional<std::int64_t> nextRestartUnixMillis;
};
// The scripts with their status, result and file: XML <ScriptList count>,
// an HTML table, a text table of fixed-width columns, or JSON
// {"count": n, "scripts": [{"name", "status", "result", "file",
// "persisted", "restarts", "nextRestart" (an ISO time, while a restart
// is due), and for a failed script "error": {"message", "file", "line"}}]}
// with the whole result.
std::string formatScriptList(OutputFormat format, const std::vector<ScriptListEntry>& scripts);

// A script's log records: JSON {"name": N, "records": [{"level", "time"
// (UTC, "2024-01-02T03:04:05.007Z"), "origin", "message"}]}; every other
// format gives the lines of the log files, "[LEVEL] <time> <origin>:
// <message>" (control characters of the message escaped).
std::string formatScriptLog(OutputFormat format, std::string_view name, const std::vector<ScriptLogRecord>& records);
// The UTC time "2024-01-02T03:04:05.007Z" of `unixMillis`.
std::string isoMillis(std::int64_t unixMillis);

// The health answer: {"status", "version", "uptime" (seconds), "scripts":
// {<status>: <count>}}.
std::string formatHealth(std::string_view status, std::string_view version, std::int64_t uptimeSeconds,
                         const std::map<std::string, int>& scriptsByStatus);

}  // namespace qrl
