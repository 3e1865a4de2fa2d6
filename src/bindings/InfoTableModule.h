// The info table and data shape module: the globals `cv_datashape`
// (createDataShape) and `cv_infotable` (createInfoTable), whose results are
// full userdata handles with methods.
//
//   shape = cv_datashape.createDataShape(name, baseType [, description] [, aspects])
//   shape:addField(name, baseType [, description] [, aspects])  -- nil, or 1 on failure
//   shape:clone()  shape:toTable()
//   table = cv_infotable.createInfoTable(shape or luaForm)  -- the shape passes to the table
//   table:addRow(row)  -- true, or nil and a message
//   table:getValueFromRow(field, rowNumber)  -- rows count from 1
//   table:toTable()  table:delete()
//
// Handles own what they hold and free it when collected; a deleted table or
// a shape given to createInfoTable leaves its handle empty, and an empty
// handle answers every call as a missing object would. No function raises a
// Lua error: failures are logged and answer nil (see InfoTableConversion.h
// for the Lua form and the value rules).
#pragma once

#include <lua.hpp>

#include "types/InfoTable.h"

namespace qrl {

void openInfoTableModule(lua_State* L);

// The info table held by the info table handle at `index`; null for any
// other value and for a handle whose table was deleted. The handle keeps
// owning the table.
cvInfoTable* infoTableAt(lua_State* L, int index);

// Pushes a new info table handle that owns `table`.
void pushInfoTableHandle(lua_State* L, std::unique_ptr<cvInfoTable> table);

}  // namespace qrl
