// Script properties as texts: how a property's text becomes a value of
// p_data and how a value becomes text again.
//
// A text (leading and trailing bytes of code 32 or below ignored) that
// starts with "{" is a table in the Lua value text form, one that starts
// with "function" is the source of a function, one that starts with
// "<functionDump>" is a dumped function; any other text stays as it is.
//
// A function given as source is stored as a chunk that defines the
// function and calls it with the (up to ten) arguments it is called with,
// so p_data.f(21) runs the function on 21.
#pragma once

#include <lua.hpp>

#include <string>
#include <string_view>

#include "platform/KeyedTextList.h"

namespace qrl {

enum class PropertyForm { kText, kTable, kFunctionSource, kFunctionDump };

// A property made ready, outside Lua, for pushPropertyValue().
struct PreparedProperty {
  PreparedProperty(const std::string& propertyName, const std::string& propertyValue);

  const std::string& name;
  const std::string& value;  // untrimmed; text properties keep it as it is
  std::string trimmed;
  PropertyForm form;
  std::string chunk;      // the wrapper chunk of a function source
  std::string chunkName;  // its name in Lua's messages
};

// Pushes the value of `property`, or pushes nothing, sets `error` and
// returns false when its table text or function cannot be loaded. Raises
// only Lua memory errors.
bool pushPropertyValue(lua_State* L, const PreparedProperty& property, std::string& error);

// Appends the text of the value at `index` to `out`: strings and numbers as
// they are, tables in their text form, functions as their entry in
// `functionTexts` (a bare hexadecimal dump gets the "<functionDump>"
// markers; without an entry, the function's own dump), booleans as nothing. Returns false for a value that has no
// text (and for a table that cannot be written); Raises only Lua memory
// errors.
bool appendValueText(lua_State* L, int index, const std::string& name, const KeyedTextList& functionTexts,
                     std::string& out);

}  // namespace qrl
