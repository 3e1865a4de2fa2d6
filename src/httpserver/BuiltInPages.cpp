/*
 * Builds the three page texts the server serves: the admin and new-script pages get the request
 * script put in at its marker, and the help page is a fixed text. loadPageTexts() starts from
 * those texts. For each configuration item that names a file, it overwrites that page with the
 * file read as one line, and a read failure is logged and leaves the page as it was. A page taken
 * from a file is used as read, so no request script is put into it.
 */
#include "httpserver/BuiltInPages.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string_view>

#include "httpserver/AdminPage.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

// Origin label passed to logMsg for every message of this file.
constexpr const char* kOrigin = "DefaultHandler";

// Served as it stands: builtInPageTexts() does not pass it through withRequestScript(), so it
// holds no request script and makes no requests.
constexpr const char* kHelpPage = R"(<html><head><title>Corvantis Script Resource Usage</title>
<style type="text/css">
body{font-family:Verdana,sans-serif;font-size:9pt}
.Level1{font-size:14pt;font-weight:bold;margin:12px 0 6px 0}
.Level2{font-size:11pt;font-weight:bold;margin:10px 0 4px 12px}
.Level3{font-family:Courier New,monospace;font-size:10pt;margin:6px 0 2px 24px}
.Level4{font-size:9pt;margin:0 0 6px 36px}
</style></head><body>
<div class="Level1">Corvantis Script Resource Usage</div>

<div class="Level2">Scripts REST Interface</div>
<div class="Level3">GET /scripts/?format=[text/plain|text/xml|text/html|json]</div>
<div class="Level4">Status of all scripts: name, run state, return value and file path. The format is text/plain by default; every list and value also comes as JSON with format=json or the header Accept: application/json, where a failed script has an error with message, file and line.</div>
<div class="Level3">GET /</div>
<div class="Level4">The admin page: the scripts with their status, result or error; restart, remove and add scripts from the browser.</div>
<div class="Level3">GET /scripts/newscript</div>
<div class="Level4">A page for adding a new script.</div>
<div class="Level3">GET /scripts/&lt;ScriptName&gt;/status</div>
<div class="Level4">The run state of the script.</div>
<div class="Level3">GET /scripts/&lt;ScriptName&gt;/result</div>
<div class="Level4">The value the script returned.</div>
<div class="Level3">GET /scripts/&lt;ScriptName&gt;/source</div>
<div class="Level4">The source of the script.</div>
<div class="Level3">GET /scripts/&lt;ScriptName&gt;/properties</div>
<div class="Level4">All properties (p_data values) of the script.</div>
<div class="Level3">GET /scripts/&lt;ScriptName&gt;/properties/&lt;propertyName&gt;</div>
<div class="Level4">One property of the script.</div>
<div class="Level3">POST /scripts</div>
<div class="Level4">Adds a script. Parameters: name (required); filename (a file in the scripts directory; the script is persisted) or content (the script's source; the script is not persisted); max_run_time in seconds (default 20, for scripts that are not persisted); further persisted property defaults as name=value. The bodies of the POST requests may also be JSON objects of strings, numbers and booleans (Content-Type: application/json).</div>
<div class="Level3">POST /scripts/&lt;ScriptName&gt;</div>
<div class="Level4">Updates the script and restarts it. Parameters: filename (required) and property defaults as name=value.</div>
<div class="Level3">POST /scripts/&lt;ScriptName&gt;/properties</div>
<div class="Level4">Sets properties of the running script, as name=value.</div>
<div class="Level3">DELETE /scripts/&lt;ScriptName&gt;[?delete=true]</div>
<div class="Level4">Stops and removes the script; with delete=true its file is deleted as well.</div>
<div class="Level3">GET|POST|DELETE /scripts/&lt;ScriptName&gt;/&lt;xx&gt;/...</div>
<div class="Level4">Forwarded to the script's registered callback with the method, the complete path, all headers, the query and the post parameters.</div>

<div class="Level2">Property REST Interface</div>
<div class="Level3">GET /properties?format=[text/plain|text/xml|text/html|json]</div>
<div class="Level4">All global configuration properties.</div>
<div class="Level3">GET /properties/&lt;property&gt;</div>
<div class="Level4">One configuration property.</div>
<div class="Level3">POST /properties</div>
<div class="Level4">Sets configuration properties, given as name=value pairs.</div>

<div class="Level2">ScriptControl REST Interface</div>
<div class="Level3">POST /scriptcontrol/cleanup</div>
<div class="Level4">Removes all scripts that are not persisted and have finished.</div>
<div class="Level3">POST /scriptcontrol/restart/&lt;scriptname&gt;</div>
<div class="Level4">Restarts a persisted script; its properties may be updated through POST parameters.</div>
</body></html>
)";

// submitScript() takes over the form's submit: it posts the fields as URL-encoded parameters
// through send() and shows the answer's status and body, and returning false keeps the browser
// from posting the form itself. addProperty() adds each name and value as a hidden input of that
// form, so the property goes with the next submit, and adds a row whose Remove link takes the
// input and the row away again; an empty name adds nothing.
constexpr const char* kNewScriptPage = R"(<html><head><title>New Script</title>
<style type="text/css">
body{font-family:Verdana,sans-serif;font-size:9pt}
td,th{font-size:9pt;text-align:left;padding:2px 8px 2px 0}
</style>
<script type="text/javascript">
/* request script */
// Sent by script, so that the CSRF token goes with every submit; without
// scripts the form is posted as it stands.
function submitScript(form) {
  var answer = document.getElementById("answer");
  answer.textContent = "Sending...";
  send("POST", form.action, new URLSearchParams(new FormData(form))).then(answerText).then(function (reply) {
    document.getElementById("answer-status").textContent = reply.status + " " + reply.statusText;
    answer.textContent = reply.body;
  }).catch(function (error) {
    answer.textContent = "The host cannot be reached: " + error.message;
  });
  return false;
}

function addProperty() {
  var nameField = document.getElementById("propname");
  var valueField = document.getElementById("propvalue");
  var name = nameField.value;
  var value = valueField.value;
  if (name === "") return false;
  var form = document.getElementById("newscript");
  var input = document.createElement("input");
  input.type = "hidden";
  input.name = name;
  input.value = value;
  form.appendChild(input);
  var row = document.getElementById("properties").insertRow(-1);
  row.insertCell(-1).textContent = "p_data." + name;
  row.insertCell(-1).textContent = value;
  var remove = document.createElement("a");
  remove.href = "#";
  remove.textContent = "Remove";
  remove.onclick = function () {
    form.removeChild(input);
    row.parentNode.removeChild(row);
    return false;
  };
  row.insertCell(-1).appendChild(remove);
  nameField.value = "";
  valueField.value = "";
  return false;
}
</script></head><body>
<h3>New Script</h3>
<form name="NewScript" id="newscript" method="post" action="../scripts" onsubmit="return submitScript(this);">
<table>
<tr><td>Content</td><td><textarea name="content" rows="15" cols="80"></textarea></td></tr>
<tr><td>Name</td><td><input type="text" name="name" required> (required)</td></tr>
<tr><td>File name</td><td><input type="text" name="filename"> (permanent scripts only; relative to the scripts directory)</td></tr>
<tr><td>Max run time</td><td><input type="text" name="max_run_time" value="20"> seconds (not used for permanent scripts)</td></tr>
<tr><td></td><td><input type="submit" value="Submit"></td></tr>
</table>
</form>
<h3>Add Property</h3>
<form name="AddProperty" id="addproperty" onsubmit="return addProperty();">
Name <input type="text" name="propname" id="propname">
Value <input type="text" name="propvalue" id="propvalue">
<input type="submit" value="Add Property">
</form>
<table id="properties"></table>
<h3>Answer <span id="answer-status"></span></h3>
<pre id="answer"></pre>
<p><a href="/">All scripts</a></p>
</body></html>
)";

// `page` with the script of its requests in place of the marker.
std::string withRequestScript(std::string page) {
  const std::string_view marker = kRequestScriptMarker;
  // Only the first occurrence of the marker is replaced; a page without it is returned unchanged
  // and so gets no request script.
  const std::size_t at = page.find(marker);
  if (at != std::string::npos) page.replace(at, marker.size(), kRequestScript);
  return page;
}

// The file's lines joined without their line ends; false when it cannot be read.
bool readJoinedLines(const std::string& path, std::string& out, std::string& error) {
  // Opened in binary mode, so line ends are not translated; the CR before each LF is stripped by
  // hand below, which reads CRLF and LF files alike.
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  std::string joined;
  // Lines are joined with nothing between them: "<p>one" and "two" become "<p>onetwo", so a word
  // ending one line runs into the first word of the next.
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    joined += line;
  }
  // getline ends the loop at end of file by setting failbit, which is not an error here; only
  // badbit means the read itself failed.
  if (file.bad()) {
    error = std::strerror(errno);
    return false;
  }
  // `out` is written only on success, so a failed read leaves the caller's page text unchanged; an
  // empty file succeeds and yields an empty page.
  out = std::move(joined);
  return true;
}

void replaceFromFile(ConfigEngine& cfg, const char* item, const char* page, std::string& text) {
  const std::string path = cfg.getItem(item);
  // An unset or empty item means no file: the page keeps its current text.
  if (path.empty()) return;
  std::string error;
  if (!readJoinedLines(path, text, error)) {
    // `page` only names the page in the message; `text` still holds what it held before.
    logMsg(kError, kOrigin, "Error accessing %s page. Error: %s", page, error.c_str());
  }
}

}  // namespace

PageTexts builtInPageTexts() {
  // Brace order follows the fields of PageTexts: index, help, newScript.
  return {withRequestScript(kAdminPage), kHelpPage, withRequestScript(kNewScriptPage)};
}

PageTexts loadPageTexts(ConfigEngine* cfg) {
  PageTexts pages = builtInPageTexts();
  // Without a configuration the built-in texts are all there is to return.
  if (cfg == nullptr) {
    logMsg(kError, kOrigin, "NULL Configurator pointer");
    return pages;
  }
  // Each item is looked up on its own, so any subset of the three pages can be replaced.
  replaceFromFile(*cfg, "index_page", "index", pages.index);
  replaceFromFile(*cfg, "help_page", "help", pages.help);
  replaceFromFile(*cfg, "new_script_page", "new_script_page", pages.newScript);
  return pages;
}

}  // namespace qrl
