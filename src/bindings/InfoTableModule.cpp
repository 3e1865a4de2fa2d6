/*
 * Exposes data shapes and info tables to Lua as full userdata handles whose blocks hold a raw
 * pointer. The metatables are kept in the registry, and handleAt compares them by identity before
 * it trusts a block. A shape handle owns its shape until createInfoTable hands that shape to a new
 * table; the handle is then empty and marked released, so its __gc frees nothing. An info table
 * handle owns its table until delete or __gc frees it and leaves null. The Lua forms come from
 * InfoTableConversion; this file adds the argument checks, the ownership moves and the logging.
 */
#include "bindings/InfoTableModule.h"

#include <cmath>
#include <memory>
#include <string>

#include "bindings/InfoTableConversion.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "types/Stream.h"

namespace qrl {
namespace {

// Registry keys under which registerMetatable stores each metatable and handleAt looks it up.
constexpr const char* kInfoTableMetatable = "cv_infotable";
constexpr const char* kDataShapeMetatable = "cv_datashape";

// The blocks inside the userdata. A handle whose object was deleted or
// passed on holds null.
struct InfoTableHandle {
  cvInfoTable* table;
};

// While released is false the handle owns shape; once it is true, shape is null and collection
// frees nothing.
struct DataShapeHandle {
  cvDataShape* shape;
  bool released;  // the shape went to an info table: collection leaves it alone
};

// The block of the userdata at `index` when it carries `metatable`.
template <typename Handle>
Handle* handleAt(lua_State* L, int index, const char* metatable) {
  // lua_touserdata gives null for values that are not userdata, and lua_getmetatable pushes
  // nothing when it returns 0, so this early return leaves the stack unchanged.
  void* block = lua_touserdata(L, index);
  if (block == nullptr || lua_getmetatable(L, index) == 0) return nullptr;
  lua_getfield(L, LUA_REGISTRYINDEX, metatable);
  // Raw equality compares the two metatables by identity without running __eq; the pop then
  // removes both the value's metatable and the registry entry.
  const bool matches = lua_rawequal(L, -1, -2) != 0;
  lua_pop(L, 2);
  return matches ? static_cast<Handle*>(block) : nullptr;
}

template <typename Handle>
Handle* pushHandle(lua_State* L, const char* metatable, const Handle& content) {
  // The block is filled before the metatable, and with it __gc, is attached.
  auto* handle = static_cast<Handle*>(lua_newuserdata(L, sizeof(Handle)));
  *handle = content;
  lua_getfield(L, LUA_REGISTRYINDEX, metatable);
  lua_setmetatable(L, -2);
  return handle;
}

cvDataShape* dataShapeAt(lua_State* L, int index) {
  DataShapeHandle* handle = handleAt<DataShapeHandle>(L, index, kDataShapeMetatable);
  return handle != nullptr ? handle->shape : nullptr;
}

void pushDataShapeHandle(lua_State* L, std::unique_ptr<cvDataShape> shape) {
  // The handle is pushed empty and released, and the shape leaves the unique_ptr only after the
  // userdata exists, so a failed allocation never leaves the handle pointing at a shape it does
  // not own.
  DataShapeHandle* handle = pushHandle(L, kDataShapeMetatable, DataShapeHandle{nullptr, true});
  handle->shape = shape.release();
  handle->released = false;
}

int answerNil(lua_State* L, const char* origin, const char* message) {
  logMsg(kError, origin, "%s", message);
  lua_pushnil(L);
  return 1;
}

// --- cv_datashape ---------------------------------------------------------

int l_dsCreate(lua_State* L) {
  constexpr const char* kOrigin = "cv_infoTable:l_dsCreate";
  // All arguments describe the first field, e.g. createDataShape("temp", "number", "desc") uses
  // 1..3.
  std::unique_ptr<cvDataShapeEntry> entry = entryFromArguments(L, 1, lua_gettop(L));
  if (!entry) return answerNil(L, kOrigin, "Error creating first datashape field");
  std::unique_ptr<cvDataShape> shape(cvDataShape_Create(entry.release()));
  if (!shape) return answerNil(L, kOrigin, "Error creating Datashape");
  pushDataShapeHandle(L, std::move(shape));
  return 1;
}

// Answers nil on success and the integer 1 on failure, so a caller tests the result against nil.
int l_dsAddField(lua_State* L) {
  constexpr const char* kOrigin = "cv_infoTable:l_dsAddField";
  cvDataShape* shape = dataShapeAt(L, 1);
  if (shape == nullptr) return answerNil(L, kOrigin, "Error getting datashape pointer from userdata");
  std::unique_ptr<cvDataShapeEntry> entry = entryFromArguments(L, 2, lua_gettop(L));
  if (!entry || cvDataShape_AddEntry(shape, entry.release()) != kCvOk) {
    logMsg(kError, kOrigin, "Error creating datashape field");
    lua_pushinteger(L, 1);
    return 1;
  }
  logMsg(kTrace, "l_dsAddField", "Added field to datashape");
  lua_pushnil(L);
  return 1;
}

// A copy of `shape` made by writing it to a stream and reading it back.
std::unique_ptr<cvDataShape> cloneShape(const cvDataShape& shape) {
  constexpr const char* kOrigin = "cv_infoTable:l_dsClone";
  // The custom deleter frees the stream on every return; a null stream is never passed to it.
  std::unique_ptr<cvStream, decltype(&cvStream_Delete)> stream(cvStream_Create(), &cvStream_Delete);
  if (!stream || cvDataShape_ToStream(&shape, stream.get()) != kCvOk) {
    logMsg(kError, kOrigin, "Error creating stream for cloning");
    return nullptr;
  }
  // Reading must begin where writing began, so the stream is rewound between the two passes.
  cvStream_Rewind(stream.get());
  std::unique_ptr<cvDataShape> copy(cvDataShape_CreateFromStream(stream.get()));
  if (!copy) logMsg(kError, kOrigin, "Error creating Datashape");
  return copy;
}

int l_dsClone(lua_State* L) {
  const cvDataShape* shape = dataShapeAt(L, 1);
  if (shape == nullptr) return answerNil(L, "cv_infoTable:l_dsClone", "Error getting datashape pointer from userdata");
  std::unique_ptr<cvDataShape> copy = cloneShape(*shape);
  if (!copy) {
    lua_pushnil(L);
    return 1;
  }
  pushDataShapeHandle(L, std::move(copy));
  return 1;
}

int l_dsToTable(lua_State* L) {
  const cvDataShape* shape = dataShapeAt(L, 1);
  if (shape == nullptr) return answerNil(L, "cv_infoTable:l_dsToTable", "Error with datashape pointer from userdata");
  pushDataShape(L, *shape);
  return 1;
}

// Runs only as __gc. An empty handle not marked released is logged; a released one, whose shape
// went to a table, falls through and frees nothing.
int l_dsDelete(lua_State* L) {
  DataShapeHandle* handle = handleAt<DataShapeHandle>(L, 1, kDataShapeMetatable);
  if (handle == nullptr || (handle->shape == nullptr && !handle->released)) {
    logMsg(kError, "cv_infoTable:l_dsDelete", "Error getting datashape pointer from userdata");
    return 0;
  }
  // Marking the handle released and null after the free keeps a second call from freeing the shape
  // again.
  if (!handle->released) cvDataShape_Delete(handle->shape);
  handle->shape = nullptr;
  handle->released = true;
  return 0;
}

// --- cv_infotable ---------------------------------------------------------

// The table made from the shape handle at `index`, which gives its shape up.
std::unique_ptr<cvInfoTable> tableFromShapeHandle(lua_State* L, int index) {
  // The handle is emptied whether or not cvInfoTable_Create succeeds, so this handle never frees
  // the shape afterwards and the same shape cannot make a second table: a later call finds shape
  // null and answers nil.
  constexpr const char* kOrigin = "cv_infoTable:l_dsCreate";
  DataShapeHandle* handle = handleAt<DataShapeHandle>(L, index, kDataShapeMetatable);
  if (handle == nullptr || handle->shape == nullptr) {
    logMsg(kError, kOrigin, "No DataShape found on stack");
    return nullptr;
  }
  std::unique_ptr<cvInfoTable> table(cvInfoTable_Create(handle->shape));
  handle->shape = nullptr;
  handle->released = true;
  if (!table) logMsg(kError, kOrigin, "Error creating infotable from datashape");
  return table;
}

int l_itCreate(lua_State* L) {
  constexpr const char* kOrigin = "cv_infoTable:l_itCreate";
  std::unique_ptr<cvInfoTable> table;
  if (lua_type(L, 1) == LUA_TUSERDATA) {
    table = tableFromShapeHandle(L, 1);
  } else if (lua_istable(L, 1)) {
    table = infoTableFromLua(L, 1);
    if (!table) logMsg(kError, kOrigin, "Error creating infotable from lua table");
  } else {
    logMsg(kError, kOrigin, "Input must be a datashape reference or a lua table");
  }
  if (!table) {
    lua_pushnil(L);
    return 1;
  }
  pushInfoTableHandle(L, std::move(table));
  return 1;
}

// Adds the row at `index` to `table`; true, or false with `error` set.
bool addRow(lua_State* L, cvInfoTable& table, int index, std::string& error) {
  // The row is checked against the table's own shape; on failure rowFromLua has already set and
  // logged error.
  std::unique_ptr<cvInfoTableRow> row = rowFromLua(L, index, *table.dataShape, error);
  if (!row) return false;
  if (cvInfoTable_AddRow(&table, row.release()) != kCvOk) {
    error = "Error adding row";
    return false;
  }
  return true;
}

int l_addRow(lua_State* L) {
  constexpr const char* kOrigin = "cv_infoTable:l_addRow";
  cvInfoTable* table = infoTableAt(L, 1);
  // answerNil pushes the nil, and the message follows as a second result, the same pair that a
  // failed row gives.
  if (table == nullptr || !table->dataShape || !lua_istable(L, 2)) {
    answerNil(L, kOrigin, "Invalid parameters");
    lua_pushliteral(L, "Invalid parameters");
    return 2;
  }
  {
    std::string error;
    if (!addRow(L, *table, 2, error)) {
      lua_pushnil(L);
      lua_pushlstring(L, error.data(), error.size());
      return 2;
    }
  }
  lua_pushboolean(L, 1);
  return 1;
}

// The data-shape entry of the field called `name`, or null.
const cvDataShapeEntry* entryNamed(const cvDataShape& shape, const char* name) {
  // A linear scan in entry order; with duplicate names the first entry is found.
  const std::size_t count = shape.entryCount();
  for (std::size_t i = 0; i < count; ++i) {
    const cvDataShapeEntry* entry = shape.entries.get(i);
    if (entry->name == name) return entry;
  }
  return nullptr;
}

int l_itGetValueFromRow(lua_State* L) {
  constexpr const char* kOrigin = "cv_infoTable:l_itGetValueFromRow";
  const cvInfoTable* table = infoTableAt(L, 1);
  if (table == nullptr) return answerNil(L, kOrigin, "No Infotable found on stack");
  // The field must be a Lua string, not a number, while the row may be a number or a numeric
  // string, since lua_isnumber accepts both.
  if (lua_gettop(L) < 3 || lua_type(L, 2) != LUA_TSTRING || !lua_isnumber(L, 3)) {
    return answerNil(L, kOrigin, "Missing or invalid parameters");
  }
  const char* field = lua_tostring(L, 2);
  // The row number is truncated toward zero and checked by a negated range test that also rejects
  // NaN. For example, with 3 rows 3.7 becomes 3 and reads index 2, while 0.5 becomes 0 and is
  // refused.
  const lua_Number number = std::trunc(lua_tonumber(L, 3));
  const auto rowCount = static_cast<lua_Number>(table->rows.count());
  if (!(number >= 1 && number <= rowCount)) {
    logMsg(kError, kOrigin, "Invalid row: %.0f", std::isfinite(number) ? number : 0.0);
    lua_pushnil(L);
    return 1;
  }
  const int row = static_cast<int>(number);
  cvPrimitive* value = nullptr;
  const cvDataShapeEntry* entry = nullptr;
  // The field's base type comes from the shape because pushFieldValue needs the declared type to
  // give a VARIANT field its { baseType, value } form.
  if (cvInfoTable_GetEntry(table, field, row - 1, &value) != kCvOk ||
      (entry = entryNamed(*table->dataShape, field)) == nullptr) {
    logMsg(kError, kOrigin, "Error getting field %s from row: %d", field, row);
    lua_pushnil(L);
    return 1;
  }
  if (!pushFieldValue(L, *value, entry->baseType)) lua_pushnil(L);
  return 1;
}

int l_itToTable(lua_State* L) {
  const cvInfoTable* table = infoTableAt(L, 1);
  if (table == nullptr) {
    logMsg(kError, "cv_infoTable:infoTableToLuaTable", "No Infotable found on stack");
    lua_pushinteger(L, 1);
    return 1;
  }
  pushInfoTable(L, *table);
  return 1;
}

// Serves as both delete and __gc, so after an explicit delete the later collection passes null to
// cvInfoTable_Delete.
int l_itDelete(lua_State* L) {
  InfoTableHandle* handle = handleAt<InfoTableHandle>(L, 1, kInfoTableMetatable);
  if (handle == nullptr) {
    logMsg(kError, "cv_infoTable:l_itDelete", "No Infotable found on stack");
    return 0;
  }
  cvInfoTable_Delete(handle->table);
  handle->table = nullptr;
  return 0;
}

constexpr luaL_Reg kDataShapeFunctions[] = {{"createDataShape", l_dsCreate}, {nullptr, nullptr}};
constexpr luaL_Reg kDataShapeMethods[] = {
    {"addField", l_dsAddField}, {"clone", l_dsClone}, {"toTable", l_dsToTable},
    {"__gc", l_dsDelete},       {nullptr, nullptr},
};

constexpr luaL_Reg kInfoTableFunctions[] = {{"createInfoTable", l_itCreate}, {nullptr, nullptr}};
constexpr luaL_Reg kInfoTableMethods[] = {
    {"getValueFromRow", l_itGetValueFromRow},
    {"addRow", l_addRow},
    {"toTable", l_itToTable},
    {"delete", l_itDelete},
    {"__gc", l_itDelete},
    {nullptr, nullptr},
};

// The metatable is its own __index, so method calls on a handle find the registered functions.
// luaL_register with a null name fills the table on top, and the pop restores the stack.
void registerMetatable(lua_State* L, const char* name, const luaL_Reg* methods) {
  luaL_newmetatable(L, name);
  lua_pushvalue(L, -1);
  lua_setfield(L, -2, "__index");
  luaL_register(L, nullptr, methods);
  lua_pop(L, 1);
}

}  // namespace

cvInfoTable* infoTableAt(lua_State* L, int index) {
  InfoTableHandle* handle = handleAt<InfoTableHandle>(L, index, kInfoTableMetatable);
  return handle != nullptr ? handle->table : nullptr;
}

// As with shapes, the handle is pushed empty and takes the table only after the userdata exists.
void pushInfoTableHandle(lua_State* L, std::unique_ptr<cvInfoTable> table) {
  InfoTableHandle* handle = pushHandle(L, kInfoTableMetatable, InfoTableHandle{nullptr});
  handle->table = table.release();
}

// Both metatables exist before either module global does, so every handle made later can carry its
// metatable.
void openInfoTableModule(lua_State* L) {
  registerMetatable(L, kInfoTableMetatable, kInfoTableMethods);
  registerMetatable(L, kDataShapeMetatable, kDataShapeMethods);
  lua::registerModule(L, "cv_infotable", kInfoTableFunctions);
  lua::registerModule(L, "cv_datashape", kDataShapeFunctions);
}

}  // namespace qrl
