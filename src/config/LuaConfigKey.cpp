/*
 * Turns dotted configuration keys into parts, and parts into the Lua text that names their place
 * below scripts or p_data.scripts.
 */
#include "config/LuaConfigKey.h"

#include "lua/LuaValueText.h"
#include "platform/Text.h"

namespace qrl {

// Empty pieces are kept: "a..b" gives a, "", b, and "" gives one empty piece. splitConfigKey
// relies on this to reject such keys.
std::vector<std::string> splitAtDots(std::string_view text) {
  std::vector<std::string> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = text.find('.', start);
    parts.emplace_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

std::optional<std::vector<std::string>> splitConfigKey(std::string_view key) {
  key = trimControl(key);
  if (key.empty()) return std::nullopt;
  std::vector<std::string> parts = splitAtDots(key);
  for (const std::string& part : parts)
    if (part.empty()) return std::nullopt;
  // Only a two-part key is rewritten: "script.x" becomes x, file, while "script.x.y" stays three
  // parts.
  if (parts.size() == 2 && parts[0] == "script") {
    parts.erase(parts.begin());
    parts.emplace_back("file");
  }
  return parts;
}

std::string assignmentTarget(const std::vector<std::string>& parts, bool persist) {
  std::string target = persist ? "p_data.scripts" : "scripts";
  std::string statement;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    target += '[' + luaStringLiteral(parts[i], '\'') + ']';
    // Only the first level is made a table, so for three parts scripts['a']['b'] must already be
    // one.
    if (i == 0 && parts.size() > 1) statement = "if type(" + target + ") ~= 'table' then " + target + " ={} end ";
  }
  return statement + target;
}

}  // namespace qrl
