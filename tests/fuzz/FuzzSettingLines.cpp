// The keys of the Lua configuration and the rewriting of its setting lines.
// Input: the first line is a key, the second a value, the rest the text of a
// configuration file.
//
// splitConfigKey: the parts of an accepted key are never empty, and the
// statement assignmentTarget() makes from them compiles, runs and assigns
// exactly the place the parts name; no key adds code.
//
// replaceSettingLines, with the setting scripts.<key> = "<value>" as the file
// writer makes it: a text it refuses comes back unchanged; otherwise every
// line stays as it was or becomes the assignment; an assignment is added, at
// the end or before a final return, exactly when no line was replaced;
// rewriting twice is rewriting once; and a file without long strings or
// comments that compiled still compiles when the lines that were replaced, or
// the one added, are statements of their own there.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "FuzzSupport.h"
#include "config/LuaConfigKey.h"
#include "config/LuaSettingLines.h"
#include "lua/LuaValueText.h"
#include "platform/Text.h"

namespace {

using namespace qrl;
using fuzz::takeLine;

bool compiles(std::string_view source) {
  lua_State* L = luaL_newstate();
  const bool compiled = luaL_loadbuffer(L, source.data(), source.size(), "=fuzz") == 0;
  lua_close(L);
  return compiled;
}

std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  for (std::string_view line; takeLine(text, line);) lines.push_back(line);
  return lines;
}

// t[name] = the value on top (popped), t at `index`.
void setField(lua_State* L, int index, const std::string& name) {
  const int table = index < 0 ? lua_gettop(L) + index + 1 : index;
  lua_pushlstring(L, name.data(), name.size());
  lua_insert(L, -2);
  lua_rawset(L, table);
}

// Runs the assignment to `parts` on fresh tables (the levels between the script
// entry and the last part made beforehand) and checks that the marker lands there.
void checkAssignment(const std::vector<std::string>& parts, bool persist) {
  lua_State* L = luaL_newstate();
  luaL_openlibs(L);
  const std::string statement = assignmentTarget(parts, persist) + " = 'marker'";
  if (luaL_loadbuffer(L, statement.data(), statement.size(), "=key") != 0) std::abort();
  lua_newtable(L);  // the root: scripts, or p_data.scripts
  lua_pushvalue(L, -1);
  if (persist) {
    lua_newtable(L);
    lua_insert(L, -2);
    lua_setfield(L, -2, "scripts");
    lua_setglobal(L, "p_data");
  } else {
    lua_setglobal(L, "scripts");
  }
  if (parts.size() > 2) {
    lua_pushvalue(L, -1);
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
      lua_newtable(L);
      lua_pushvalue(L, -1);
      setField(L, -3, parts[i]);
      lua_remove(L, -2);
    }
    lua_pop(L, 1);
  }
  lua_pushvalue(L, -2);
  if (lua_pcall(L, 0, 0, 0) != 0) std::abort();
  for (const std::string& part : parts) {
    if (!lua_istable(L, -1)) std::abort();
    lua_pushlstring(L, part.data(), part.size());
    lua_rawget(L, -2);
    lua_remove(L, -2);
  }
  const char* value = lua_tostring(L, -1);
  if (value == nullptr || std::string_view(value) != "marker") std::abort();
  lua_close(L);
}

void checkKey(std::string_view key) {
  const auto parts = splitConfigKey(key);
  if (!parts) return;
  for (const std::string& part : *parts)
    if (part.empty()) std::abort();
  checkAssignment(*parts, false);
  checkAssignment(*parts, true);
}

void checkRewrite(std::string_view key, std::string_view value, std::string_view content) {
  const std::string fileKey = "scripts." + std::string(key);
  const std::string assignment = fileKey + " = " + luaStringLiteral(value, '"');
  const bool writable = isLuaIdentifier(key);  // the writer only writes such keys
  SettingRewrite outcome = SettingRewrite::kReplaced;
  const std::string rewritten = replaceSettingLines(content, fileKey, assignment, outcome);
  if (outcome == SettingRewrite::kNotALiteral) {
    if (rewritten != content) std::abort();
    return;
  }
  const bool appended = outcome == SettingRewrite::kAppended;

  const std::vector<std::string_view> before = linesOf(content);
  std::vector<std::string_view> after = linesOf(rewritten);
  if (after.size() != before.size() + (appended ? 1 : 0)) std::abort();
  // An added line comes at the end, or before the line of a return that ends the file.
  std::size_t added = before.size() + 1;
  if (appended) {
    added = 0;
    while (added < before.size() && after[added] == before[added]) ++added;
    if (after[added] != assignment) std::abort();
    if (added < before.size() && !before[added].starts_with("return")) std::abort();
    after.erase(after.begin() + static_cast<std::ptrdiff_t>(added));
  }
  bool replacedAny = false;
  bool selfContained = true;  // every replaced line is a statement of its own
  std::string emptied;        // the file with a statement that does nothing for each replaced or added line
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i == added) emptied += "do end\n";
    const bool changed = after[i] != before[i];
    if (changed && (appended || !after[i].starts_with(assignment))) std::abort();
    // A line of a writable key that already held the assignment was replaced by itself.
    const bool replaced = changed || (writable && after[i].starts_with(assignment));
    replacedAny = replacedAny || replaced;
    selfContained = selfContained && (!replaced || compiles(before[i]));
    emptied += replaced ? std::string_view("do end") : before[i];
    emptied += '\n';
  }
  // Only a file that compiles is ever rewritten: in another, a string or
  // comment that never closes hides the lines after it.
  if (!writable || !compiles(content)) return;
  if (replacedAny == appended) std::abort();
  SettingRewrite again = SettingRewrite::kAppended;
  if (replaceSettingLines(rewritten, fileKey, assignment, again) != rewritten || again != SettingRewrite::kReplaced) {
    std::abort();
  }
  // A statement that goes on over the next line is no statement of its own: the
  // file no longer compiles with "do end" in its place. Nor can one follow a
  // return. The rewriter reads lines, not Lua, so files with long strings or
  // comments are left out.
  if (added == before.size()) emptied += "do end\n";
  const bool longBrackets =
      content.find("[[") != std::string_view::npos || content.find("[=") != std::string_view::npos;
  selfContained = selfContained && !longBrackets && compiles(emptied);
  if (selfContained && !compiles(rewritten)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::string_view key;
  std::string_view value;
  if (!takeLine(rest, key) || !takeLine(rest, value)) return 0;
  checkKey(key);
  checkRewrite(trimControl(key), value, rest);
  return 0;
}
