/*
 * Converts between Lua values and the cv info-table types in both directions. From Lua,
 * primitiveFromLua dispatches on a base type, mostly by storage family, and recurses into nested
 * info tables and variants with a depth count capped at kMaxValueNesting. infoTableFromLua builds
 * a shape from dataShape.fieldDefinitions and then one row per rows entry; rowFromLua is the
 * strict single-row form. pushInfoTable writes the same layout back. Native objects stay in a
 * unique_ptr until a container takes them through release().
 */
#include "bindings/InfoTableConversion.h"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "bindings/InfoTableModule.h"
#include "logging/Logger.h"
#include "lua/LuaValueText.h"
#include "types/BaseType.h"

namespace qrl {
namespace {

constexpr const char* kToPrimitive = "cv_infoTable:luaInfoTable::luaToPrimitive";
constexpr const char* kToLua = "cv_infoTable:luaInfoTable::primitiveToLua";
constexpr const char* kEntryOrigin = "cv_infoTable:luaInfoTable::l_createDataShapeEntry";
constexpr const char* kAspectsOrigin = "cv_infoTable:luaInfoTable::addAspectsFromTable";
constexpr const char* kFormOrigin = "cv_infoTable:createInfoTableFromLuaTable";
constexpr const char* kFormBuildOrigin = "cv_infoTable:luaInfoTable::createInfoTableFromLuaTable";
constexpr const char* kTableOrigin = "cv_infoTable:infoTableToLuaTable";
constexpr const char* kShapeOrigin = "cv_infoTable:l_dsToTable";

// Positive indexes and pseudo-indexes such as the registry are left alone; -1 with 4 values on the
// stack becomes 4. The helpers need this because they push values while still using the index.
int absoluteIndex(lua_State* L, int index) {
  return index < 0 && index > LUA_REGISTRYINDEX ? lua_gettop(L) + index + 1 : index;
}

// Takes ownership of a raw pointer returned by a cv create function. A null pointer gives an empty
// unique_ptr, which callers treat as failure.
std::unique_ptr<cvPrimitive> adopt(cvPrimitive* primitive) {
  return std::unique_ptr<cvPrimitive>(primitive);
}

// The base type code of a name in any letter case; NOTHING when unknown.
int32_t baseTypeOf(std::string_view name) {
  // For example, "string" and "String" both become "STRING" before the lookup.
  std::string upper(name);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return baseTypeFromString(upper.c_str());
}

// Pushes t[key] of the table at `index` (raw access).
int pushMember(lua_State* L, int index, const char* key) {
  // Raw access skips metatables, so an __index on a script's table never supplies members here.
  lua_pushstring(L, key);
  lua_rawget(L, index);
  return lua_type(L, -1);
}

// t[key] as a string (null when it is none), popped; the text stays alive as
// long as the table holds it.
const char* stringMember(lua_State* L, int index, const char* key) {
  const char* text = pushMember(L, index, key) == LUA_TSTRING ? lua_tostring(L, -1) : nullptr;
  lua_pop(L, 1);
  return text;
}

// A missing or non-number member reads as 0; for example, a location without elevation gets
// elevation 0.
double numberMember(lua_State* L, int index, const char* key) {
  const double value = pushMember(L, index, key) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0.0;
  lua_pop(L, 1);
  return value;
}

void setNumber(lua_State* L, const char* key, double value) {
  lua_pushnumber(L, value);
  lua_setfield(L, -2, key);
}

void setString(lua_State* L, const char* key, const char* value) {
  lua_pushstring(L, value);
  lua_setfield(L, -2, key);
}

// A whole number from `value`, or nothing when it is not finite or outside
// [lowest, highest].
std::optional<std::int64_t> wholeNumber(double value, double lowest, double highest) {
  // Writing the test as a negation also rejects NaN, since every comparison with NaN is false. The
  // cast then truncates toward zero.
  if (!(value >= lowest && value <= highest)) return std::nullopt;
  return static_cast<std::int64_t>(value);
}

std::unique_ptr<cvPrimitive> jsonFromLua(lua_State* L, int index) {
  // Only tables are serialized; any other value gives no JSON primitive.
  if (!lua_istable(L, index)) return nullptr;
  lua_pushvalue(L, index);
  std::string text;
  if (serialize_lua(L, text) != 0) return nullptr;
  // A serialized text of kMaxStringLength bytes or more is refused before any primitive is made.
  if (text.size() >= kMaxStringLength) {
    logMsg(kError, kToPrimitive, "JSON table too large: %zu bytes", text.size());
    return nullptr;
  }
  return adopt(cvPrimitive_CreateFromVariable(text.c_str(), JSON, 0));
}

std::unique_ptr<cvPrimitive> infoTableValueFromLua(lua_State* L, int index, int depth) {
  std::unique_ptr<cvInfoTable> table;
  // A userdata info table is copied, so the primitive gets its own table. A plain Lua table is
  // built one level deeper.
  if (const cvInfoTable* handleTable = infoTableAt(L, index)) {
    table.reset(cvInfoTable_Copy(handleTable));
  } else if (lua_istable(L, index)) {
    table = infoTableFromLua(L, index, depth + 1);
  }
  if (!table) return nullptr;
  // The primitive takes the table's content over and leaves the shell here.
  return adopt(cvPrimitive_CreateFromInfoTable(table.get()));
}

std::unique_ptr<cvPrimitive> variantFromLua(lua_State* L, int index, int depth) {
  if (!lua_istable(L, index)) return nullptr;
  // A variant is a table {baseType = name, value = v}, and the value is converted with the named
  // type. For example, {baseType = "integer", value = 3.7} gives the integer 3. A variant without
  // a string baseType gives nothing.
  const char* typeName = stringMember(L, index, "baseType");
  if (typeName == nullptr) return nullptr;
  pushMember(L, index, "value");
  // The value's slot is the top, so the pop below removes exactly what pushMember pushed.
  std::unique_ptr<cvPrimitive> value = primitiveFromLua(L, lua_gettop(L), baseTypeOf(typeName), depth + 1);
  lua_pop(L, 1);
  return value;
}

std::unique_ptr<cvPrimitive> familyValueFromLua(lua_State* L, int index, int32_t baseType, int depth) {
  // The switch is on the storage family, so base types that share a family take the same path.
  switch (storageFamily(baseType)) {
    case STRING:
      // lua_isstring also accepts numbers, so 5 becomes the text "5".
      return lua_isstring(L, index) ? adopt(cvPrimitive_CreateFromVariable(lua_tostring(L, index), STRING, 0))
                                    : nullptr;
    case NUMBER: return lua_isnumber(L, index) ? adopt(cvPrimitive_CreateFromNumber(lua_tonumber(L, index))) : nullptr;
    case BOOLEAN:
      return lua_isboolean(L, index) ? adopt(cvPrimitive_CreateFromBoolean(lua_toboolean(L, index) != 0)) : nullptr;
    case DATETIME: {
      // Datetime milliseconds must be finite and within about ±9.2e18, which fits int64; any
      // fraction is truncated.
      const auto millis = lua_isnumber(L, index) ? wholeNumber(lua_tonumber(L, index), -9.2e18, 9.2e18) : std::nullopt;
      return millis ? adopt(cvPrimitive_CreateFromDatetime(*millis)) : nullptr;
    }
    case INTEGER: {
      // Integers are floored before the range check: -1.5 becomes -2, and 2147483648 is refused.
      const auto value =
          lua_isnumber(L, index) ? wholeNumber(std::floor(lua_tonumber(L, index)), INT32_MIN, INT32_MAX) : std::nullopt;
      return value ? adopt(cvPrimitive_CreateFromInteger(static_cast<int32_t>(*value))) : nullptr;
    }
    case LOCATION:
      if (!lua_istable(L, index)) return nullptr;
      // Coordinates that are missing or not numbers default to 0.
      return adopt(cvPrimitive_CreateFromLocation(numberMember(L, index, "latitude"),
                                                  numberMember(L, index, "longitude"),
                                                  numberMember(L, index, "elevation")));
    case BLOB: {
      // Blobs take only true strings, read together with their length so embedded zero bytes are
      // kept; numbers are refused here, unlike in the STRING case.
      if (lua_type(L, index) != LUA_TSTRING) return nullptr;
      std::size_t size = 0;
      const char* bytes = lua_tolstring(L, index, &size);
      if (size > INT32_MAX) return nullptr;
      return adopt(cvPrimitive_CreateFromVariable(bytes, baseType, static_cast<uint32_t>(size)));
    }
    case INFOTABLE: return infoTableValueFromLua(L, index, depth);
    case VARIANT: return variantFromLua(L, index, depth);
    default: return nullptr;  // NOTHING and unknown names
  }
}

std::unique_ptr<cvPrimitive> aspectValueFromLua(lua_State* L, int index, int32_t baseType) {
  // Aspects accept only the string, number, boolean and integer families; any other family is
  // logged and gives nothing.
  switch (storageFamily(baseType)) {
    case STRING:
      return lua_isstring(L, index) ? adopt(cvPrimitive_CreateFromVariable(lua_tostring(L, index), STRING, 0))
                                    : nullptr;
    case NUMBER:
    case BOOLEAN:
    // Depth 0 is passed because these families never recurse.
    case INTEGER: return familyValueFromLua(L, index, baseType, 0);
    default:
      logMsg(kError, kAspectsOrigin, "Unhandled base type '%s' for aspect", baseTypeToString(baseType));
      return nullptr;
  }
}

// Adds the aspects in the array at `index` to `entry`; a bad element is
// logged and left out.
void addAspects(lua_State* L, int index, cvDataShapeEntry& entry) {
  if (!lua_istable(L, index)) {
    logMsg(kDebug, kAspectsOrigin, "Invalid or missing parameter");
    return;
  }
  // Only the array part 1..#t is read; keyed members of the aspects table are ignored.
  const int count = static_cast<int>(lua_objlen(L, index));
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, index, i);
    const int aspect = lua_gettop(L);
    // name is read only from a table, and baseType only once there is a name, so the checks below
    // report the first missing piece.
    const char* name = lua_istable(L, aspect) ? stringMember(L, aspect, "name") : nullptr;
    const char* typeName = name != nullptr ? stringMember(L, aspect, "baseType") : nullptr;
    if (!lua_istable(L, aspect)) {
      logMsg(kError, kAspectsOrigin, "Aspects entry not a table");
    } else if (name == nullptr) {
      logMsg(kError, kAspectsOrigin, "Aspect name must be a string");
    } else if (typeName == nullptr) {
      logMsg(kError, kAspectsOrigin, "Aspect type definition must be a string");
    } else {
      pushMember(L, aspect, "value");
      std::unique_ptr<cvPrimitive> value = aspectValueFromLua(L, lua_gettop(L), baseTypeOf(typeName));
      lua_pop(L, 1);
      if (!value) {
        logMsg(kError, kAspectsOrigin, "NULL primitive value.  Skipping aspect %s", name);
      } else {
        cvDataShapeEntry_AddAspect(&entry, name, value.release());
      }
    }
    // Pops the element pushed at the start of this pass, whichever branch ran.
    lua_pop(L, 1);
  }
}

std::unique_ptr<cvDataShapeEntry> entryFromDefinition(lua_State* L, int index) {
  // A missing name or description is passed as null, and a missing baseType becomes NOTHING.
  const char* typeName = stringMember(L, index, "baseType");
  std::unique_ptr<cvDataShapeEntry> entry(
      cvDataShapeEntry_Create(stringMember(L, index, "name"), stringMember(L, index, "description"),
                              typeName != nullptr ? baseTypeOf(typeName) : NOTHING));
  if (!entry) return nullptr;
  // An aspects member that is not a table is ignored. The pop removes whatever pushMember pushed,
  // in either case.
  if (pushMember(L, index, "aspects") == LUA_TTABLE) addAspects(L, lua_gettop(L), *entry);
  lua_pop(L, 1);
  return entry;
}

// The shape from the definitions at `index`, in traversal order; null when
// none of them makes an entry.
std::unique_ptr<cvDataShape> shapeFromDefinitions(lua_State* L, int index) {
  std::unique_ptr<cvDataShape> shape;
  lua_pushnil(L);
  // Definitions are walked with lua_next, so keyed and array tables both work. Field order follows
  // traversal order, not the order written in the script.
  while (lua_next(L, index) != 0) {
    std::unique_ptr<cvDataShapeEntry> entry = lua_istable(L, -1) ? entryFromDefinition(L, lua_gettop(L)) : nullptr;
    if (!entry) {
      logMsg(kError, kFormBuildOrigin, "Error creating datashape entry");
    } else if (!shape) {
      // The first good entry creates the shape, and later entries are appended to it.
      shape.reset(cvDataShape_Create(entry.release()));
    } else {
      cvDataShape_AddEntry(shape.get(), entry.release());
    }
    lua_pop(L, 1);
  }
  return shape;
}

const cvDataShapeEntry& entryAt(const cvDataShape& shape, std::size_t position) {
  return *shape.entries.get(position);
}

// Pushes what the row table at `index` holds for the field of `entry`; false
// when that is nil.
bool pushRowValue(lua_State* L, int index, const cvDataShapeEntry& entry) {
  // The value is pushed even when it is nil, so callers always pop exactly one value.
  lua_pushlstring(L, entry.name.data(), entry.name.size());
  lua_rawget(L, index);
  return !lua_isnil(L, -1);
}

// A row of a table built from the Lua form: one value per field, and a
// NOTHING value in the place of one that is missing or cannot be converted,
// so that every later field keeps its position.
std::unique_ptr<cvInfoTableRow> lenientRowFromLua(lua_State* L, int index, const cvDataShape& shape, int depth) {
  std::unique_ptr<cvInfoTableRow> row(cvInfoTableRow_Create(nullptr));
  if (!row) return nullptr;
  const std::size_t fields = shape.entryCount();
  for (std::size_t position = 0; position < fields; ++position) {
    const cvDataShapeEntry& entry = entryAt(shape, position);
    std::unique_ptr<cvPrimitive> value;
    // Nested info tables in a field add one to the depth further down, in infoTableValueFromLua.
    if (pushRowValue(L, index, entry)) value = primitiveFromLua(L, lua_gettop(L), entry.baseType, depth);
    lua_pop(L, 1);
    // For example, with fields a, b, c and the row {a = 1, c = 3}, b becomes NOTHING.
    if (!value) value = adopt(cvPrimitive_CreateFromVariable(nullptr, NOTHING, 0));
    // On failure, the partly built row is freed by its unique_ptr.
    if (cvInfoTableRow_AddEntry(row.get(), value.release()) != kCvOk) return nullptr;
  }
  return row;
}

bool pushJson(lua_State* L, const cvPrimitive& value) {
  std::string error;
  // The encoded JSON text is decoded into a Lua value. When decoding fails, nil is pushed instead,
  // so the caller always gets exactly one value.
  if (!deserializeValue(L, value.bytes, error)) {
    logMsg(kError, kToLua, "error deserializing encoded JSON table");
    lua_pushnil(L);
  }
  return true;
}

bool pushPrimitive(lua_State* L, const cvPrimitive& value, int depth) {
  // JSON and QUERY are checked by type before the family switch, because their bytes hold encoded
  // text that must be decoded.
  if (value.type == JSON || value.type == QUERY) return pushJson(L, value);
  switch (value.family) {
    case STRING:
    // The value is pushed with its length, so zero bytes inside a blob survive.
    case BLOB: lua_pushlstring(L, value.bytes.data(), value.bytes.size()); return true;
    case NUMBER: lua_pushnumber(L, value.value.number); return true;
    case BOOLEAN: lua_pushboolean(L, value.value.boolean); return true;
    // Datetimes become Lua numbers, so millisecond values beyond 2^53 lose precision.
    case DATETIME: lua_pushnumber(L, static_cast<lua_Number>(value.value.datetime)); return true;
    case INTEGER: lua_pushnumber(L, value.value.integer); return true;
    case LOCATION:
      lua_createtable(L, 0, 3);
      setNumber(L, "longitude", value.value.location.longitude);
      setNumber(L, "latitude", value.value.location.latitude);
      setNumber(L, "elevation", value.value.location.elevation);
      return true;
    case INFOTABLE:
      // An INFOTABLE value without a table pushes nothing and returns false.
      if (!value.infoTable) return false;
      pushInfoTable(L, *value.infoTable, depth + 1);
      return true;
    case NOTHING: lua_pushnil(L); return true;
    // A false return means nothing was pushed; callers rely on this to keep the stack balanced.
    case TIMESPAN: logMsg(kWarn, kToLua, "TIMESPAN Not handled yet"); return false;
    default: logMsg(kError, kToLua, "Invalid type specified: %d", static_cast<int>(value.type)); return false;
  }
}

void pushAspects(lua_State* L, const cvDataShapeEntry& entry) {
  const std::size_t count = entry.aspects.count();
  lua_createtable(L, static_cast<int>(count), 0);
  // next keeps the array dense across skipped aspects. For example, with string, location and
  // integer aspects, the integer lands at index 2.
  int next = 1;
  for (std::size_t i = 0; i < count; ++i) {
    const cvDataShapeAspect& aspect = *entry.aspects.get(i);
    const int32_t family = aspect.value->family;
    if (family != STRING && family != NUMBER && family != BOOLEAN && family != INTEGER) {
      logMsg(kError, kShapeOrigin, "Unhandled type");
      continue;
    }
    lua_createtable(L, 0, 3);
    lua_pushlstring(L, aspect.name.data(), aspect.name.size());
    lua_setfield(L, -2, "name");
    setString(L, "baseType", baseTypeToString(aspect.value->type));
    pushPrimitive(L, *aspect.value, 0);
    lua_setfield(L, -2, "value");
    lua_rawseti(L, -2, next++);
  }
}

}  // namespace

std::unique_ptr<cvPrimitive> primitiveFromLua(lua_State* L, int index, int32_t baseType, int depth) {
  index = absoluteIndex(L, index);
  // Reserves stack room for the pushes made during recursion; the result of the call is not
  // checked.
  lua_checkstack(L, 8);
  if (depth > kMaxValueNesting) {
    logMsg(kError, kToPrimitive, "Values nested more than %d deep", kMaxValueNesting);
    return nullptr;
  }
  // Some base types are refused outright before the family switch. TIMESPAN is logged only as a
  // warning.
  switch (baseType) {
    case TIMESPAN: logMsg(kWarn, kToPrimitive, "TIMESPAN Not handled yet"); return nullptr;
    case LONG:
    case SCHEDULE:
    case PROPERTYNAME:
    case SERVICENAME:
    case EVENTNAME:
    case DASHBOARDNAME:
      logMsg(kError, kToPrimitive, "Invalid type specified: %d", static_cast<int>(baseType));
      return nullptr;
    case JSON:
    case QUERY: return jsonFromLua(L, index);
    default: return familyValueFromLua(L, index, baseType, depth);
  }
}

std::unique_ptr<cvDataShapeEntry> entryFromArguments(lua_State* L, int first, int last) {
  // A name string at first and a baseType string at first + 1 are required; last - first < 1 means
  // fewer than two arguments were given.
  if (last - first < 1 || lua_type(L, first) != LUA_TSTRING || lua_type(L, first + 1) != LUA_TSTRING) {
    logMsg(kError, kEntryOrigin, "Invalid or missing parameters");
    return nullptr;
  }
  int next = first + 2;
  const char* description = nullptr;
  // The third argument becomes the description only when it is a string or nil, so a table in that
  // slot is read as aspects. Both (name, type, aspects) and (name, type, description, aspects)
  // therefore work.
  if (next <= last && (lua_type(L, next) == LUA_TSTRING || lua_isnil(L, next))) {
    description = lua_tostring(L, next);
    ++next;
  }
  std::unique_ptr<cvDataShapeEntry> entry(
      cvDataShapeEntry_Create(lua_tostring(L, first), description, baseTypeOf(lua_tostring(L, first + 1))));
  if (!entry) {
    logMsg(kError, kEntryOrigin, "Error creating datashape entry");
    return nullptr;
  }
  // Aspects are read from this one slot only; any later arguments are ignored.
  if (next <= last) addAspects(L, next, *entry);
  return entry;
}

std::unique_ptr<cvInfoTable> infoTableFromLua(lua_State* L, int index, int depth) {
  index = absoluteIndex(L, index);
  if (!lua_istable(L, index)) {
    logMsg(kError, kFormOrigin, "Invalid paramters");
    return nullptr;
  }
  if (depth > kMaxValueNesting) {
    logMsg(kError, kFormOrigin, "Info tables nested more than %d deep", kMaxValueNesting);
    return nullptr;
  }
  lua_checkstack(L, 8);
  // The expected form is {dataShape = {fieldDefinitions = {...}}, rows = {...}}.
  if (pushMember(L, index, "dataShape") != LUA_TTABLE) {
    logMsg(kError, kFormOrigin, "Missing datashape");
    lua_pop(L, 1);
    return nullptr;
  }
  // fieldDefinitions is looked up in the dataShape table that was just pushed on top.
  const bool hasDefinitions = pushMember(L, lua_gettop(L), "fieldDefinitions") == LUA_TTABLE;
  std::unique_ptr<cvDataShape> shape = hasDefinitions ? shapeFromDefinitions(L, lua_gettop(L)) : nullptr;
  // Pops fieldDefinitions and dataShape. When definitions exist but none of them is valid, shape
  // stays null and is passed on as null.
  lua_pop(L, 2);
  if (!hasDefinitions) {
    logMsg(kError, kFormOrigin, "Missing fieldDefinitions");
    return nullptr;
  }
  std::unique_ptr<cvInfoTable> table(cvInfoTable_Create(shape.release()));
  if (!table) {
    logMsg(kError, kFormBuildOrigin, "Error creating infotable");
    return nullptr;
  }
  // A table without a rows member is returned with its shape and no rows.
  if (pushMember(L, index, "rows") != LUA_TTABLE) {
    logMsg(kInfo, kFormBuildOrigin, "Now data rows found");
    lua_pop(L, 1);
    return table;
  }
  const int rows = lua_gettop(L);
  const int count = static_cast<int>(lua_objlen(L, rows));
  for (int i = 1; i <= count; ++i) {
    lua_rawgeti(L, rows, i);
    // One row that is not a table fails the whole table; the element and the rows array are both
    // popped.
    if (!lua_istable(L, -1)) {
      logMsg(kError, kFormBuildOrigin, "Rows entry not a table");
      lua_pop(L, 2);
      return nullptr;
    }
    // Rows are filled against table->dataShape, the shape the table took over.
    std::unique_ptr<cvInfoTableRow> row = lenientRowFromLua(L, lua_gettop(L), *table->dataShape, depth);
    lua_pop(L, 1);
    if (!row || cvInfoTable_AddRow(table.get(), row.release()) != kCvOk) {
      // Pops the rows array before giving up.
      lua_pop(L, 1);
      return nullptr;
    }
  }
  lua_pop(L, 1);
  return table;
}

std::unique_ptr<cvInfoTableRow> rowFromLua(lua_State* L, int index, const cvDataShape& shape, std::string& error) {
  index = absoluteIndex(L, index);
  constexpr const char* kOrigin = "cv_infoTable:l_addRow";
  // Unlike lenientRowFromLua, a field that is present but cannot be converted fails the whole row,
  // with the reason written to error.
  std::unique_ptr<cvInfoTableRow> row(cvInfoTableRow_Create(nullptr));
  if (!row) return nullptr;
  const std::size_t fields = shape.entryCount();
  for (std::size_t position = 0; position < fields; ++position) {
    const cvDataShapeEntry& entry = entryAt(shape, position);
    std::unique_ptr<cvPrimitive> value;
    if (pushRowValue(L, index, entry)) {
      value = primitiveFromLua(L, lua_gettop(L), entry.baseType);
      if (!value) {
        lua_pop(L, 1);
        error = "Error converting field " + entry.name + " to primitive";
        logMsg(kError, kOrigin, "%s", error.c_str());
        return nullptr;
      }
    } else if (entry.baseType == BOOLEAN) {
      value = adopt(cvPrimitive_CreateFromBoolean(false));
    }
    lua_pop(L, 1);
    if (value && cvInfoTableRow_AddEntry(row.get(), value.release()) != kCvOk) return nullptr;
  }
  // For example, with number fields a, b and c and the row {a = 1}, only one entry is added,
  // giving "Only found 1 valid row entries.  3 required".
  if (row->fieldCount() != fields) {
    error = "Only found " + std::to_string(row->fieldCount()) + " valid row entries.  " + std::to_string(fields) +
            " required";
    logMsg(kError, kOrigin, "%s", error.c_str());
    return nullptr;
  }
  return row;
}

bool pushFieldValue(lua_State* L, const cvPrimitive& value, int32_t fieldType, int depth) {
  lua_checkstack(L, 8);
  // Variant fields are wrapped as {baseType, value}, the same form variantFromLua reads, so the
  // value's type survives a round trip.
  if (fieldType != VARIANT) return pushPrimitive(L, value, depth);
  lua_createtable(L, 0, 2);
  setString(L, "baseType", baseTypeToString(value.type));
  // A value that cannot be pushed becomes nil, so a variant always yields a table.
  if (!pushPrimitive(L, value, depth)) lua_pushnil(L);
  lua_setfield(L, -2, "value");
  return true;
}

void pushDataShape(lua_State* L, const cvDataShape& shape) {
  const std::size_t count = shape.entryCount();
  // Builds {fieldDefinitions = {name => {name, baseType, aspects}}}, keyed by field name, which
  // shapeFromDefinitions can read back through lua_next.
  lua_createtable(L, 0, 1);
  lua_createtable(L, 0, static_cast<int>(count));
  for (std::size_t i = 0; i < count; ++i) {
    const cvDataShapeEntry& entry = entryAt(shape, i);
    lua_pushlstring(L, entry.name.data(), entry.name.size());
    lua_createtable(L, 0, 3);
    // Copies the name key pushed above into the definition's name field, leaving the key in place
    // for the rawset.
    lua_pushvalue(L, -2);
    lua_setfield(L, -2, "name");
    setString(L, "baseType", baseTypeToString(entry.baseType));
    pushAspects(L, entry);
    lua_setfield(L, -2, "aspects");
    // The stack here holds shape, definitions, name, definition; this sets definitions[name] and
    // pops both.
    lua_rawset(L, -3);
  }
  lua_setfield(L, -2, "fieldDefinitions");
}

void pushInfoTable(lua_State* L, const cvInfoTable& table, int depth) {
  lua_checkstack(L, 8);
  lua_createtable(L, 0, 2);
  // A table without a shape gets no dataShape field, and its rows get no fields.
  if (table.dataShape) {
    pushDataShape(L, *table.dataShape);
    lua_setfield(L, -2, "dataShape");
  }
  const std::size_t rowCount = table.rows.count();
  const std::size_t fieldCount = table.dataShape ? table.dataShape->entryCount() : 0;
  lua_createtable(L, static_cast<int>(rowCount), 0);
  for (std::size_t r = 0; r < rowCount; ++r) {
    const cvInfoTableRow& row = *table.rows.get(r);
    lua_createtable(L, 0, static_cast<int>(fieldCount));
    for (std::size_t f = 0; f < fieldCount; ++f) {
      const cvDataShapeEntry& entry = entryAt(*table.dataShape, f);
      // A field missing from the row is logged and left out of that row's Lua table.
      const cvPrimitive* value = row.fields.get(f);
      if (value == nullptr) {
        logMsg(kError, kTableOrigin, "Error getting primitive from table");
        continue;
      }
      lua_pushlstring(L, entry.name.data(), entry.name.size());
      if (!pushFieldValue(L, *value, entry.baseType, depth)) {
        logMsg(kError, kTableOrigin, "Error converting primitve to Lua");
        // Pops the name key, because a false return means no value was pushed to pair with it.
        lua_pop(L, 1);
        continue;
      }
      lua_rawset(L, -3);
    }
    // Rows take 1-based array positions in the table's own row order.
    lua_rawseti(L, -2, static_cast<int>(r + 1));
  }
  lua_setfield(L, -2, "rows");
}

}  // namespace qrl
