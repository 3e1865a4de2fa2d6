// Lua values <-> the typed values of info tables (types/), for the info
// table and data shape module.
//
// Lua form of an info table:
//   { dataShape = { fieldDefinitions = defs }, rows = { { field = value, ... }, ... } }
// A field definition is { name, baseType, description, aspects }; aspects
// are an array of { name, baseType, value }. Base type names may be in any
// letter case on input. On output `fieldDefinitions` is keyed by field name,
// every definition has `name`, `baseType` and `aspects`, and descriptions
// are left out.
//
// Field values by base type: the STRING family takes a string (made a STRING
// value); NUMBER a number; BOOLEAN a boolean; DATETIME milliseconds since the
// Unix epoch; INTEGER a number rounded down; LOCATION { longitude, latitude,
// elevation } (missing members 0); JSON and QUERY a table, kept in the Lua
// value text form; IMAGE and BLOB a string of bytes; INFOTABLE the Lua form
// or an info table handle (copied); VARIANT { baseType, value }, made a value
// of the named type. Info tables and variants nest at most kMaxValueNesting
// deep.
//
// The functions read Lua tables with raw access (no metamethods run) and
// push plain values, so the only Lua errors they can meet are memory errors.
// What cannot be converted gives null (or false) after the module's log
// lines.
#pragma once

#include <lua.hpp>
#include <memory>
#include <string>

#include "types/DataShape.h"
#include "types/InfoTable.h"
#include "types/Primitive.h"

namespace qrl {

inline constexpr int kMaxValueNesting = 32;

// A value for a field of `baseType` from the Lua value at `index`.
std::unique_ptr<cvPrimitive> primitiveFromLua(lua_State* L, int index, int32_t baseType, int depth = 0);

// A data-shape entry from the arguments first..last of a call: field name,
// base type name [, description] [, aspects]. Null after ERROR lines when the
// name or type is not a string or the entry cannot be made.
std::unique_ptr<cvDataShapeEntry> entryFromArguments(lua_State* L, int first, int last);

// An info table from the Lua form at `index`; null after ERROR lines.
std::unique_ptr<cvInfoTable> infoTableFromLua(lua_State* L, int index, int depth = 0);

// The row that addRow adds to a table of `shape` from the Lua table at
// `index`: a missing BOOLEAN value is false, any other value must be there
// and convertible. Null with `error` set (and logged) otherwise.
std::unique_ptr<cvInfoTableRow> rowFromLua(lua_State* L, int index, const cvDataShape& shape, std::string& error);

// Pushes the Lua value of a field of `fieldType` (a VARIANT field gives
// { baseType, value }). False, with nothing pushed, for a value that has no
// Lua form.
bool pushFieldValue(lua_State* L, const cvPrimitive& value, int32_t fieldType, int depth = 0);

// Pushes { fieldDefinitions = ... } for `shape`.
void pushDataShape(lua_State* L, const cvDataShape& shape);

// Pushes the Lua form of `table`.
void pushInfoTable(lua_State* L, const cvInfoTable& table, int depth = 0);

}  // namespace qrl
