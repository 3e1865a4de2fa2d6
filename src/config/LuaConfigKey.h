// Keys of the Lua configuration and the Lua statements that set them.
//
// Settings and script entries live in the global table `scripts`, persisted ones in
// `p_data.scripts`. A key is trimmed and split at ".": "name" is scripts['name'],
// "name.prop" is scripts['name']['prop'] (and so on deeper), and "script.name" stands for
// scripts['name']['file'].
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qrl {

// The pieces of `text` between dots.
std::vector<std::string> splitAtDots(std::string_view text);

// The parts of `key`, or nothing when the trimmed key is empty or has an empty part.
std::optional<std::vector<std::string>> splitConfigKey(std::string_view key);

// The left-hand side of the assignment to `parts` (below p_data.scripts when `persist`),
// preceded for two or more parts by a statement that makes the script entry (the first part)
// a table. Every part is an escaped string literal, so no key can add code:
//   if type(scripts['a']) ~= 'table' then scripts['a'] ={} end scripts['a']['b']
std::string assignmentTarget(const std::vector<std::string>& parts, bool persist);

}  // namespace qrl
