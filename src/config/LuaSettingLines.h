// Rewrites the assignments of one setting in the text of a Lua configuration file.
#pragma once

#include <string>
#include <string_view>

namespace qrl {

// Where the "--" comment of one line of Lua starts, npos when it has none. A "--" inside a
// quoted string does not start one.
std::size_t luaCommentStart(std::string_view line);

// What replaceSettingLines did with the text.
enum class SettingRewrite {
  kReplaced,     // every assignment of the key now assigns the new value
  kAppended,     // the key had no assignment line; one was added at the end
  kNotALiteral,  // an assignment's value is no single-line string literal: the text is unchanged
};

// A line assigns `fileKey` (such as scripts.rap_password) when it starts outside any string
// or comment and its text before the first "=" is, trimmed, exactly `fileKey`. Each such line
// becomes `assignment`, a blank and the line's comment; when there is none, `assignment` is
// added as a line of its own: at the end, or before the line of a "return" that ends the
// chunk (a line starting with the keyword that no line starting with a name follows). Every
// other line is kept byte for byte.
//
// A line is only replaced when its value is a string literal that ends on that line and ends
// the statement ("pw", 'pw' or [[pw]], then at most ";" and a comment, and no operator
// continuing it on the next line). When any assignment has another form, replacing its first
// line would corrupt the file, so the text is given back unchanged with kNotALiteral.
std::string replaceSettingLines(std::string_view content, std::string_view fileKey, std::string_view assignment,
                                SettingRewrite& outcome);

}  // namespace qrl
