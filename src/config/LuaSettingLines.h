// Rewrites the assignments of one setting in the text of a Lua configuration file.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

// Where the "--" comment of one line of Lua starts, npos when it has none. A "--" inside a
// quoted string does not start one.
std::size_t luaCommentStart(std::string_view line);

// A line assigns `fileKey` (such as scripts.rap_password) when its text before the first
// "=" is, trimmed, exactly `fileKey`. Each such line becomes `assignment`, a blank and the
// line's comment; when there is none, `assignment` is appended as a line of its own and
// `appended` is set. Every other line is kept byte for byte.
std::string replaceSettingLines(std::string_view content, std::string_view fileKey, std::string_view assignment,
                                bool& appended);

}  // namespace qrl
