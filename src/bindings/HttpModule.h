// The HTTP module, as the table `ps_http` (also stored as `cv_http`).
//
//   cv_http.registerCallback("/status", "onStatus")  --> "Success", 0
//
// registerCallback(path, functionName) routes the host's HTTP requests
// below "/scripts/<p_data.name>" + path to the calling script's global
// function `functionName` (the deepest registered path wins). It needs
// exactly two arguments and raises a Lua error when the script has no
// name ("Could not get script name"), when there is no script registry
// ("Error getting script resource instance") or when the path or the
// function name is missing or empty ("Error in path or function").
//
//   local body, status, headers = cv_http.get("example.org", 443, "/a", { Accept = "text/plain" }, "q=1")
//   cv_http.post(host, port, path, { field = "value" } or "body", headers)   -- put alike
//   cv_http.delete(host, port, path, headers)
//
// The requests take 2 to 5 arguments (delete 2 to 4) and read the
// connection's settings from p_data: http_timeout, ssl, deny_selfsigned,
// cert_file, userid, password (HttpCalls.h has the rest). A host that is
// empty or a port that is not a number from 1 to 65535 (a number or its
// decimal text) raises "Error allocating HTTP Client".
#pragma once

#include <lua.hpp>

namespace qrl {

void openHttpModule(lua_State* L);

}  // namespace qrl
