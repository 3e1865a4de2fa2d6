/*
 * Turns property texts into p_data values and values back into texts. formOf sorts a trimmed text
 * into one of four forms, and PreparedProperty does the work that needs no Lua up front, so
 * pushPropertyValue only has to push. appendValueText goes the other way and prefers the stored
 * function texts over a fresh dump.
 */
#include "scripting/PropertyText.h"

#include "logging/Logger.h"
#include "lua/LuaValueText.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr std::string_view kDumpOpen = "<functionDump>";
constexpr std::string_view kDumpClose = "</functionDump>";
// "\x1bLua", the start of every Lua binary chunk, in hexadecimal.
constexpr std::string_view kDumpSignatureHex = "1B4C7561";
// The ten names the wrapper chunk takes from its varargs and passes on, which caps a function
// given as source at ten arguments.
constexpr std::string_view kWrapperArguments = "a1a2,b1a2,c1a2,e1a2,f1a2,g1a2,h1a2,i1a2,j1a2,k1a2";

// The checks run in order on text that is already trimmed, so a leading "{" makes a table before
// any other form is tried.
PropertyForm formOf(std::string_view trimmed) {
  if (trimmed.starts_with("{")) return PropertyForm::kTable;
  if (trimmed.starts_with("function")) return PropertyForm::kFunctionSource;
  if (isFunctionDumpText(trimmed)) return PropertyForm::kFunctionDump;
  return PropertyForm::kText;
}

// The function's parameter list and body become those of a local function
// that the chunk calls with its own arguments.
std::string wrapperChunk(std::string_view source) {
  // Everything from the first "(" on is kept, so a name after "function" is dropped: "function
  // f(x) return x end" yields "local <names> = ... local function temp (x) return x end return
  // temp (<names>)".
  const std::size_t parameters = source.find('(');
  std::string chunk = "local ";
  chunk += kWrapperArguments;
  chunk += " = ... local function temp ";
  if (parameters != std::string_view::npos) chunk += source.substr(parameters);
  chunk += " return temp (";
  chunk += kWrapperArguments;
  chunk += ")";
  return chunk;
}

}  // namespace

// name and value are held as references to the arguments, so both strings must outlive the
// prepared property.
PreparedProperty::PreparedProperty(const std::string& propertyName, const std::string& propertyValue)
    : name(propertyName), value(propertyValue), trimmed(trimControl(propertyValue)), form(formOf(trimmed)) {
  if (form == PropertyForm::kFunctionSource) {
    chunk = wrapperChunk(trimmed);
    // Lua shows a chunk name that starts with "=" as it stands, so errors read like "p_data.f:1:
    // ...".
    chunkName = "=p_data." + name;
  }
}

bool pushPropertyValue(lua_State* L, const PreparedProperty& property, std::string& error) {
  switch (property.form) {
    case PropertyForm::kText: lua_pushlstring(L, property.value.data(), property.value.size()); return true;
    case PropertyForm::kTable: return deserializeValue(L, property.trimmed, error);
    case PropertyForm::kFunctionDump: return loadFunctionDump(L, property.trimmed, error);
    case PropertyForm::kFunctionSource:
      if (luaL_loadbuffer(L, property.chunk.data(), property.chunk.size(), property.chunkName.c_str()) == 0) return true;
      // The error message is popped again, so a failed load leaves the stack as it was.
      error = lua_tostring(L, -1);
      lua_pop(L, 1);
      return false;
  }
  return false;
}

bool appendValueText(lua_State* L, int index, const std::string& name, const KeyedTextList& functionTexts,
                     std::string& out) {
  switch (lua_type(L, index)) {
    case LUA_TSTRING:
    case LUA_TNUMBER: {
      lua_pushvalue(L, index);  // converting a number in place would disturb lua_next
      std::size_t length = 0;
      const char* text = lua_tolstring(L, -1, &length);
      out.append(text, length);
      lua_pop(L, 1);
      return true;
    }
    case LUA_TTABLE:
      lua_pushvalue(L, index);
      if (serialize_lua(L, out) == 0) return true;
      out += "Error serializing table.";
      logMsg(kError, "luaScriptProxy::getProperty", "Error serializing table. Error = %s", name.c_str());
      return true;
    case LUA_TFUNCTION: {
      const auto entry = functionTexts.find(name);
      if (entry == functionTexts.end() || entry->second == "-1") {
        // A function the script stored itself: no source is known, so it
        // travels as its dump (nothing for a native function).
        out += functionDumpText(L, index);
        return true;
      }
      // A stored bare hexadecimal dump is wrapped in the markers that formOf looks for; source
      // text and dumps that already carry markers go out as stored.
      const bool bareDump = std::string_view(entry->second).starts_with(kDumpSignatureHex);
      if (bareDump) out += kDumpOpen;
      out += entry->second;
      if (bareDump) out += kDumpClose;
      return true;
    }
    // Booleans count as written but add no text; nil and the other types return false.
    case LUA_TBOOLEAN: return true;
    default: return false;
  }
}

}  // namespace qrl
