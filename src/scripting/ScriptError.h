// ScriptError: where and why a script failed, read from a Lua error message.
//
// Lua places "<file>:<line>: " before the messages of errors it raises in a
// chunk loaded from a file (a long file name shortened to "..." and its
// end). describeLuaError() takes that apart:
//
//   describeLuaError("/srv/scripts/pump.lua:3: boom", "/srv/scripts/pump.lua")
//     == {"boom", "/srv/scripts/pump.lua", 3}
//
// A message without a location (an error value that is no string, an error
// raised with level 0) keeps its whole text, an empty file and line 0.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

struct ScriptError {
  std::string message;
  std::string file;
  int line = 0;
};

// `scriptPath` is the file the script was loaded from: a shortened name
// that ends like it is read as that path.
ScriptError describeLuaError(std::string_view message, std::string_view scriptPath);

}  // namespace qrl
