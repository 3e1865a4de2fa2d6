// Whole-file replacement that never leaves half a file behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace qrl {

// The temporary files are named after the file they stand in for:
// `path` + kTemporarySuffix + six letters or digits.
inline constexpr char kTemporarySuffix[] = ".tmp-";

// Writes `content` to a temporary file beside `path`, flushes it to disk and
// renames it over `path`. An existing file keeps its permission bits; a new
// one gets `newFileMode`. On failure `path` is left as it was, the temporary
// file is removed, false is returned and `error` says why.
bool replaceFileContent(const std::string& path, std::string_view content, std::string& error,
                        mode_t newFileMode = 0644);

// Writes `content` whole into a new file at `path` with `mode`. Fails (false, with `error`,
// and errno EEXIST) when `path` already exists, so that two writers racing to create the same
// file never overwrite each other's content.
bool createFileContent(const std::string& path, std::string_view content, std::string& error, mode_t mode);

// Removes the temporary files that writes of `path` interrupted by a crash
// left beside it; gives their paths. Only for a time when nothing writes
// `path`, such as the start of the program.
std::vector<std::string> removeStaleTemporaries(const std::string& path);

// Reads a whole file. False (with `error`) when it cannot be read.
bool readFileContent(const std::string& path, std::string& content, std::string& error);

}  // namespace qrl
