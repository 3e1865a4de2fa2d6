/*
 * Holds, as constant text, a browser page for listing, inspecting, adding, restarting and removing
 * scripts, plus the request helper its script relies on. The page's script calls send() and
 * answerText() but defines neither: they exist only in kRequestScript. The page's script block
 * carries the marker text at its top, and being a JavaScript comment the marker does nothing if
 * left in place. Every request goes through send(), which tracks one CSRF token for the whole
 * page. The list reloads every 10 seconds while the list view is shown and the browser tab is
 * visible.
 */
#include "httpserver/AdminPage.h"

namespace qrl {

// Must match, character for character, the comment at the top of kAdminPage's script block.
const char* const kRequestScriptMarker = "/* request script */";

// csrfToken is shared by every call on the page: any response header carrying a token replaces it,
// and before the first one "none" is sent. A 403 that carries a token is retried once with that
// token, so a stale token costs one extra request. A second 403 is returned as it is. Requests
// send same-origin cookies and bypass the cache, so a refreshed list is never a stored copy.
// answerText() reduces an HTML error page to its visible text and trims the body.
const char* const kRequestScript = R"js(var csrfToken = "";
function send(method, url, body, type) {
  function attempt() {
    // A GET that presents any token is told the current one.
    var headers = {"X-CSRF-Token": csrfToken || "none"};
    if (type) headers["Content-Type"] = type;
    return fetch(url, {method: method, headers: headers, body: body, credentials: "same-origin", cache: "no-store"})
      .then(function (response) {
        var token = response.headers.get("X-CSRF-Token");
        if (token) csrfToken = token;
        return response;
      });
  }
  return attempt().then(function (response) {
    if (response.status !== 403 || !response.headers.get("X-CSRF-Token")) return response;
    return attempt();
  });
}

// The answer as text, for messages: an error page shows as its text.
function answerText(response) {
  return response.text().then(function (body) {
    if (/^\s*<html/i.test(body)) body = new DOMParser().parseFromString(body, "text/html").body.textContent;
    return {ok: response.ok, status: response.status, statusText: response.statusText, body: body.trim()};
  });
}
)js";

// showScripts() rebuilds the table on every load; its seven columns are why the "No scripts." cell
// spans 7. Restart and Remove appear only for persisted scripts. The add form sends only non-empty
// fields as JSON and drops max_run_time when a file name is given. A 405 on the list is reported
// as REST management being switched off. The detail view fetches four JSON parts and the log in
// parallel, where a failed part becomes null or "". A missing status sends the user back to the
// list. Names, values and errors are inserted as textContent.
const char* const kAdminPage = R"html(<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8"><title>Scripts</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<style>
body{font-family:Verdana,sans-serif;font-size:10pt;margin:16px;color:#222}
h1{font-size:15pt;margin:0 0 8px 0}
h2{font-size:12pt;margin:20px 0 6px 0}
nav a{margin-right:16px}
table{border-collapse:collapse}
#scripts{width:100%}
th,td{text-align:left;padding:4px 8px;border-bottom:1px solid #ddd;vertical-align:top}
td a,td button{margin-right:8px}
.badge{display:inline-block;padding:1px 7px;border-radius:3px;color:#fff}
.Running{background:#2e7d32}
.Finished{background:#616161}
.Failed{background:#c62828}
.Ready,.Uninitialized{background:#ef6c00}
.error{color:#c62828}
.value{font-family:monospace;white-space:pre-wrap;word-break:break-all}
#message{min-height:1.4em;margin:8px 0;font-weight:bold;white-space:pre-wrap}
#message.ok{color:#2e7d32}
#message.failed{color:#c62828}
pre{background:#f5f5f5;padding:8px;overflow:auto;max-height:30em}
label{display:block;margin:6px 0}
textarea{width:100%;max-width:60em;font-family:monospace}
</style></head><body>
<h1>Scripts</h1>
<nav><a href="#" id="refresh">Refresh</a><a href="/scripts/newscript">New script page</a><a href="/help">Help</a></nav>
<div id="message" role="status"></div>

<section id="list">
<table id="scripts"><thead><tr><th>Name</th><th>Status</th><th>Result or error</th><th>File</th><th>Restarts</th><th>Show</th><th></th></tr>
</thead><tbody></tbody></table>
<p><button type="button" id="cleanup">Remove finished content scripts</button></p>
<h2>Add a script</h2>
<form id="add">
<label>Name <input name="name" required></label>
<label>File name <input name="filename" size="40"> relative to the script directory: the script is persisted
and starts again with the host. Leave it empty to run the content below once.</label>
<label>Content<br><textarea name="content" rows="10"></textarea></label>
<label>Max run time <input name="max_run_time" value="20" size="6"> seconds (content scripts only)</label>
<button type="submit">Add</button>
</form>
</section>

<section id="detail" hidden>
<p><a href="#" id="back">All scripts</a></p>
<h2 id="detail-name"></h2>
<p>Status: <span id="detail-status"></span></p>
<p>Restarts: <span id="detail-restarts"></span></p>
<p id="detail-error" class="error"></p>
<h2>Result</h2><pre id="detail-result"></pre>
<h2>Log</h2><pre id="detail-log"></pre>
<h2>Properties</h2><table id="detail-properties"><tbody></tbody></table>
<h2>Source</h2><pre id="detail-source"></pre>
</section>

<script>
"use strict";
/* request script */
var view = {
  message: document.getElementById("message"),
  list: document.getElementById("list"),
  rows: document.querySelector("#scripts tbody"),
  detail: document.getElementById("detail")
};

function say(text, ok) {
  view.message.textContent = text;
  view.message.className = ok ? "ok" : "failed";
}

function scriptUrl(name, part) {
  return "/scripts/" + encodeURIComponent(name) + (part ? "/" + part : "");
}

function element(tag, text, className) {
  var node = document.createElement(tag);
  if (text !== undefined) node.textContent = text;
  if (className) node.className = className;
  return node;
}

function link(text, href, onClick) {
  var node = element("a", text);
  node.href = href;
  if (onClick) {
    node.onclick = function (event) {
      event.preventDefault();
      onClick();
    };
  }
  return node;
}

function button(text, className, onClick) {
  var node = element("button", text, className);
  node.type = "button";
  node.onclick = onClick;
  return node;
}

function errorText(error) {
  return (error.file ? error.file + ":" + error.line + ": " : "") + error.message;
}

function statusBadge(script) {
  var badge = element("span", script.status, "badge " + (script.error ? "Failed" : script.status));
  if (script.error) badge.title = "failed";
  return badge;
}

function failed(error) {
  say("The host cannot be reached: " + error.message, false);
}

// --- The list of scripts ---

function restartText(script) {
  var next = script.nextRestart ? " (next at " + new Date(script.nextRestart).toLocaleTimeString() + ")" : "";
  return String(script.restarts || 0) + next;
}

function showScripts(list) {
  view.rows.textContent = "";
  list.scripts.forEach(function (script) {
    var row = view.rows.insertRow(-1);
    row.dataset.name = script.name;
    row.insertCell(-1).appendChild(link(script.name, "#", function () { showDetail(script.name); }));
    row.insertCell(-1).appendChild(statusBadge(script));
    var outcome = row.insertCell(-1);
    outcome.className = script.error ? "value error" : "value";
    outcome.textContent = script.error ? errorText(script.error) : script.result;
    row.insertCell(-1).textContent = script.file + (script.persisted ? "" : " (content)");
    row.insertCell(-1).textContent = restartText(script);
    var show = row.insertCell(-1);
    ["source", "properties", "result", "log"].forEach(function (part) {
      show.appendChild(link(part, scriptUrl(script.name, part)));
    });
    var actions = row.insertCell(-1);
    if (script.persisted) {
      actions.appendChild(button("Restart", "restart", function () { restart(script.name); }));
      actions.appendChild(button("Remove", "remove", function () { remove(script.name); }));
    }
  });
  if (list.scripts.length === 0) {
    var cell = view.rows.insertRow(-1).insertCell(-1);
    cell.colSpan = 7;
    cell.textContent = "No scripts.";
  }
}

function loadScripts() {
  return send("GET", "/scripts?format=json").then(function (response) {
    if (response.ok) return response.json().then(showScripts);
    if (response.status === 405) {
      say("Managing scripts over REST is switched off (script_resource_enable_rest_services).", false);
      return;
    }
    return answerText(response).then(function (answer) {
      say("Listing the scripts failed: " + answer.status + " " + answer.body, false);
    });
  }).catch(failed);
}

// Reports the answer to an action ("Adding x") and shows the list as it is now.
function report(action, request) {
  return request.then(answerText).then(function (answer) {
    if (answer.ok) say(action + ": " + (answer.body || "done"), true);
    else say(action + " failed: " + answer.status + " " + answer.body, false);
    return loadScripts();
  }).catch(failed);
}

function restart(name) {
  report("Restarting " + name, send("POST", "/scriptcontrol/restart/" + encodeURIComponent(name)));
}

function remove(name) {
  if (!window.confirm("Remove the script " + name + "? Its file stays.")) return;
  report("Removing " + name, send("DELETE", scriptUrl(name)));
}

document.getElementById("cleanup").onclick = function () {
  report("Cleaning up", send("POST", "/scriptcontrol/cleanup"));
};

document.getElementById("add").onsubmit = function (event) {
  event.preventDefault();
  var form = event.target;
  var fields = {};
  ["name", "filename", "content", "max_run_time"].forEach(function (name) {
    if (form.elements[name].value !== "") fields[name] = form.elements[name].value;
  });
  if (fields.filename) delete fields.max_run_time;  // it only limits content scripts
  report("Adding " + fields.name, send("POST", "/scripts", JSON.stringify(fields), "application/json"));
};

// --- One script ---

function showDetail(name) {
  var parts = ["status", "result", "properties", "source"].map(function (part) {
    return send("GET", scriptUrl(name, part) + "?format=json").then(function (response) {
      return response.ok ? response.json() : null;
    });
  });
  parts.push(send("GET", scriptUrl(name, "log")).then(function (response) {
    return response.ok ? response.text() : "";
  }));
  Promise.all(parts).then(function (answers) {
    var status = answers[0], result = answers[1], properties = answers[2], source = answers[3], log = answers[4];
    if (!status) {
      say("The script " + name + " is gone.", false);
      return loadScripts();
    }
    document.getElementById("detail-name").textContent = name;
    document.getElementById("detail-status").textContent = status.value;
    document.getElementById("detail-error").textContent = status.error ? errorText(status.error) : "";
    document.getElementById("detail-restarts").textContent = restartText(status);
    document.getElementById("detail-result").textContent = result ? result.value : "";
    document.getElementById("detail-log").textContent = log;
    var rows = document.querySelector("#detail-properties tbody");
    rows.textContent = "";
    Object.keys(properties || {}).forEach(function (key) {
      var row = rows.insertRow(-1);
      row.insertCell(-1).textContent = key;
      row.insertCell(-1).textContent = properties[key];
    });
    document.getElementById("detail-source").textContent = source ? source.value : "";
    view.list.hidden = true;
    view.detail.hidden = false;
  }).catch(failed);
}

function showList() {
  view.detail.hidden = true;
  view.list.hidden = false;
  return loadScripts();
}

document.getElementById("back").onclick = function (event) {
  event.preventDefault();
  showList();
};
document.getElementById("refresh").onclick = function (event) {
  event.preventDefault();
  showList();
};

loadScripts();
window.setInterval(function () {
  if (view.detail.hidden && !document.hidden) loadScripts();
}, 10000);
</script>
</body></html>
)html";

}  // namespace qrl
