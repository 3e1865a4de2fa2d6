// Checks on the script names and file names that callers hand to the
// registry: both become parts of paths below the script directory.
#pragma once

#include <string_view>

namespace qrl {

// A name usable as one part of a file name: not empty, not "." or "..", no
// "/" or "\" and no control characters.
bool isValidScriptName(std::string_view name);

// A relative path that stays inside its directory: not absolute, no drive
// prefix, no control characters, and no ".." that climbs above its start.
bool staysInsideDirectory(std::string_view file);

}  // namespace qrl
