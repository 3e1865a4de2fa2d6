// The text form of Lua values: a Lua expression that reads back as the value.
//
// Writing:
//   boolean           true / false
//   number            as Lua prints it ("%.14g"); infinities as 1e999 and -1e999, NaN as 0/0
//   numeric string    a string that Lua reads as a number, written as that number (unquoted)
//   other string      a double-quoted literal with Lua's "%q" escapes, except that a line
//                     break is written as \n, so the text form is always one line
//   table             "{ " + "key=value, " for every entry in traversal order + "}"
//   Lua function      '<functionDump>HEX</functionDump>': a string holding the binary chunk
//                     in upper-case hexadecimal
// Table keys: a string that is a Lua identifier (and not numeric) is written bare ("a="),
// any other string as a quoted literal (["x y"]=), every other key as [key]=.
//
// A table entry whose value cannot be written (userdata, thread) ends the table there: that
// entry and the ones after it are lost, the rest is written. An entry holding a native
// function is left out. A table that holds itself (a cycle) or nests deeper than
// kMaxTableDepth makes the whole value fail, since such text could not be read back.
//
// Reading uses Lua's own parser but accepts only text whose compiled code builds constants
// and tables: the text can hold data, but it cannot read globals, call anything or loop.
#pragma once

#include <lua.hpp>
#include <string>
#include <string_view>

namespace qrl {

inline constexpr int kMaxTableDepth = 180;

// Appends the text form of the value on top of L to `out` and pops it. 0 on success, 1 on
// error (logged; `out` is then left as it was).
int serialize_lua(lua_State* L, std::string& out);

// Evaluates `text` (the text form) and pushes the value. True on success; on failure pushes
// nothing and sets `error` (Lua's message for text that does not parse or run).
bool deserializeValue(lua_State* L, std::string_view text, std::string& error);

// Compiles `text` as exactly one Lua function expression ("function(...) ... end") and pushes
// the function; nothing in the text runs. True on success; on failure pushes nothing and sets
// `error`.
bool loadFunctionExpression(lua_State* L, std::string_view text, std::string& error);

// `text` as a Lua string literal between `quote` characters: the quote, the backslash and
// every control byte are escaped, so the literal is one line and holds exactly `text`.
std::string luaStringLiteral(std::string_view text, char quote);

// True for a Lua name: a letter or "_" followed by letters, digits and "_", not a reserved word.
bool isLuaIdentifier(std::string_view text);

// "<functionDump>HEX</functionDump>" for the Lua function at `index`, or empty when it
// cannot be dumped (not a function, or a native function).
std::string functionDumpText(lua_State* L, int index);

// Loads the binary chunk in a text holding "<functionDump>HEX</functionDump>" and pushes
// the function. True on success; on failure pushes nothing and sets `error`.
bool loadFunctionDump(lua_State* L, std::string_view text, std::string& error);

// True when `text`, without leading and trailing bytes of code 32 or below, starts with
// "<functionDump>": a property text that becomes a function loaded from a binary chunk,
// which Lua does not check. Such texts are only read from the host's own persisted data.
bool isFunctionDumpText(std::string_view text);

}  // namespace qrl
