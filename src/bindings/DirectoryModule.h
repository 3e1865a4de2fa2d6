// The directory module, registered as `ps_dir` and stored as `cv_dir`: file
// and directory information, change detection across calls, zip archives,
// MD5 digests of files and path normalisation.
//
// An info table describes one file or directory: "size" and "lastModified"
// (milliseconds since 0001-01-01) as decimal texts, "readOnly", "isFile" and
// "isDir" as booleans, and "md5" (32 lower-case hex digits) when asked for.
// A dir table maps entry names (no path) to info tables; a script keeps the
// current dir table of one change check and hands it to the next.
//
// Wrong argument counts and types raise Lua errors; failures of the file
// system or of an archive give nil or an empty text, with the detail in the
// log. Every function gives the interpreter lock up while it lists, reads,
// hashes, archives or extracts.
#pragma once

#include <lua.hpp>

namespace qrl {

void openDirectoryModule(lua_State* L);

}  // namespace qrl
