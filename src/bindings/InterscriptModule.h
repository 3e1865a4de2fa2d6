// The interscript module, as the table `ps_script` (also stored as
// `cv_script`): a script manages other scripts and calls their HTTP
// callbacks without the network, through the registry of its universe.
//
//   cv_script.addScript("calc", "", "return 6 * 7", 5)   --> 0, once "calc" has run
//   local code, body, headers = cv_script.executeCallback("pump", "GET", "status")
//
// Functions (arguments; results; the Lua error raised when the registry
// refuses):
//   addScript(name, file [, content [, maxRunTime [, properties]]])
//                                   0, also when the name exists already; "Error creating new script"
//   removeScript(name [, deleteFile])  0; "Error removing script"
//   updateScript(name, file [, content [, maxRunTime [, properties]]])
//                                   0; "Error creating new script"
//   getScriptList()                 { name = status, ... }
//   getStatus(name), getResult(name)   text; "Error getting script status"
//   getFilename(name)               the file below the script directory; "Error getting script filename"
//   getProperties(name)             { property = text, ... } (the persisted ones); the registry's message
//   getProperty(name, property)     text; the registry's answer ("Not Found", ...)
//   setProperties(name, properties) 0; "Error setting script properties"
//   executeCallback(name, method [, path [, headers [, query [, post]]]])
//                                   code, body, headers; never raises for the callback's outcome
//   cleanupFinishedScripts()        "Removed <count> scripts."
//
// Wrong argument counts raise the parameter-count errors of lua::
// validateParameterCount; an empty name raises "Could not get script name";
// a script without a registry gets "Error getting script resource
// instance" (setProperties answers -1). Every failure is logged at ERROR.
//
// addScript and updateScript: a file names a persisted script (below the
// script directory, where content, when given, is written); content alone
// runs once. maxRunTime (seconds, as text or number) becomes the property
// "max_run_time"; a file gives it "20" unless maxRunTime says otherwise
// (updateScript: always), and an empty maxRunTime removes it. Below the
// auto-delete threshold the call returns after the content has run, above
// it at once. properties: the pairs of texts (strings or numbers) of a
// table. nil stands for a missing argument. Names and file names are
// checked as over REST (no separators in a name, no "..", no control
// characters, nothing outside the script directory); the registry logs why
// it refused one. removeScript deletes the script's file unless deleteFile
// is false; a script that removes itself ends with "HookRoutine: Shutdown
// requested!" as soon as the call has returned to it.
//
// setProperties: string and number values go as text, tables in their
// text form (a table that has none answers -1), other values are skipped.
//
// executeCallback calls the callback registered for `path` (default "/")
// below the script, as a request there over HTTP would, and answers its
// code, its body and the headers after the call (those given, with the
// callback's response headers). The path is split at every "/": one
// leading and one trailing "/" are dropped, an empty segment between two
// "/" is kept, and "." and ".." are segments like any other. headers,
// query and post: the pairs of texts of a table (anything else counts as
// none). A missing script or callback answers 404; a call made while 32
// callbacks called this way are already in progress on the thread (a
// callback calling itself without end, say) answers 508.
//
// Every function gives the calling script's lock up while the registry
// works and while a callback runs, so a script may call its own callbacks
// and scripts may call each other's.
#pragma once

#include <lua.hpp>

namespace qrl {

void openInterscriptModule(lua_State* L);

}  // namespace qrl
