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
#pragma once

#include <lua.hpp>

namespace qrl {

void openHttpModule(lua_State* L);

}  // namespace qrl
