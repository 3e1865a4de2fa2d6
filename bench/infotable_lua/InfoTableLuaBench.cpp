// An info table of 100,000 rows x 8 mixed fields built from Lua with the
// info table module, written to a stream and read back; prints rows per
// second for each step (best of three runs) and the stream size.
//
// Steps: building row by row with addRow (the Lua loop that makes each row
// table included), building with one createInfoTable call from the Lua form
// (the row tables made beforehand), the stream write and read of the
// Lua-built table, the same round trip as a script starts it (a table handle
// given as an INFOTABLE value is copied through a stream), and reading
// everything back with toTable and with getValueFromRow.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <lua.hpp>
#include <memory>

#include "bindings/HostModules.h"
#include "bindings/InfoTableModule.h"
#include "types/InfoTable.h"
#include "types/Stream.h"

namespace {

using namespace qrl;

constexpr int kRows = 100000;
constexpr int kRuns = 3;

constexpr const char* kScript = R"lua(
local ROWS = ...
local raw = "\1\2\3\4\5\6\7\8\9\10\11\12\13\14\15\16"
local place = { latitude = 48.137, longitude = 11.575, elevation = 519 }
local fields = {
  { name = "name", baseType = "STRING" }, { name = "description", baseType = "STRING" },
  { name = "value", baseType = "NUMBER" }, { name = "valid", baseType = "BOOLEAN" },
  { name = "time", baseType = "DATETIME" }, { name = "quality", baseType = "INTEGER" },
  { name = "where", baseType = "LOCATION" }, { name = "raw", baseType = "BLOB" },
}

local function row(i)
  return { name = string.format("sensor-%06d", i), description = "temperature of the north pump housing",
           value = 20 + i * 0.001, valid = i % 3 ~= 0, time = 1700000000000 + i, quality = i % 100,
           where = place, raw = raw }
end

function buildByRows()
  local shape = cv_datashape.createDataShape(fields[1].name, fields[1].baseType)
  for i = 2, #fields do shape:addField(fields[i].name, fields[i].baseType) end
  local items = cv_infotable.createInfoTable(shape)
  for i = 1, ROWS do
    if not items:addRow(row(i)) then error("row " .. i .. " refused") end
  end
  return items
end

local form = { dataShape = { fieldDefinitions = fields }, rows = {} }
for i = 1, ROWS do form.rows[i] = row(i) end
function buildFromForm()
  return cv_infotable.createInfoTable(form)
end

local holder = cv_datashape.createDataShape("table", "INFOTABLE")
function copyByNesting(items)
  local outer = cv_infotable.createInfoTable(holder:clone())
  if not outer:addRow({ table = items }) then error("copy refused") end
  return outer
end

function readAll(items)
  local rows = items:toTable().rows
  if #rows ~= ROWS then error("toTable gave " .. #rows .. " rows") end
end

function readValues(items)
  for i = 1, ROWS do
    for _, field in ipairs(fields) do items:getValueFromRow(field.name, i) end
  end
end
)lua";

struct LuaCloser {
  void operator()(lua_State* L) const { lua_close(L); }
};

// Calls the global Lua function `name` with the value at `argument` (0: no
// argument) and leaves its one result on the stack; aborts on an error.
int callLua(lua_State* L, const char* name, int argument) {
  lua_getglobal(L, name);
  if (argument != 0) lua_pushvalue(L, argument);
  if (lua_pcall(L, argument != 0 ? 1 : 0, 1, 0) != 0) {
    std::fprintf(stderr, "%s: %s\n", name, lua_tostring(L, -1));
    std::abort();
  }
  return 0;
}

// Best time of kRuns runs of `step`. What a step makes (its result, the
// values it leaves on the Lua stack) is freed after the clock stops, by a
// full collection between runs.
template <typename Step>
double bestSeconds(lua_State* L, Step step) {
  double best = 1e9;
  for (int run = 0; run < kRuns; ++run) {
    const int top = lua_gettop(L);
    const auto start = std::chrono::steady_clock::now();
    [[maybe_unused]] auto result = step();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    lua_settop(L, top);
    lua_gc(L, LUA_GCCOLLECT, 0);
  }
  return best;
}

void report(const char* step, double seconds) {
  std::printf("%-52s %8.1f ms  %10.0f rows/s\n", step, seconds * 1e3, kRows / seconds);
}

using Stream = std::unique_ptr<cvStream, decltype(&cvStream_Delete)>;

}  // namespace

int main() {
  std::unique_ptr<lua_State, LuaCloser> state(luaL_newstate());
  lua_State* L = state.get();
  luaL_openlibs(L);
  openHostModules(L);
  if (luaL_loadstring(L, kScript) != 0) return std::fprintf(stderr, "%s\n", lua_tostring(L, -1)), 1;
  lua_pushinteger(L, kRows);
  if (lua_pcall(L, 1, 0, 0) != 0) return std::fprintf(stderr, "%s\n", lua_tostring(L, -1)), 1;

  report("Lua build, addRow per row", bestSeconds(L, [L] { return callLua(L, "buildByRows", 0); }));
  report("Lua build, createInfoTable from the Lua form",
         bestSeconds(L, [L] { return callLua(L, "buildFromForm", 0); }));

  callLua(L, "buildByRows", 0);
  const int items = lua_gettop(L);
  const cvInfoTable* table = infoTableAt(L, items);
  Stream stream(nullptr, &cvStream_Delete);
  report("stream write (cvInfoTable_ToStream)", bestSeconds(L, [&] {
           stream.reset(cvStream_Create());
           if (cvInfoTable_ToStream(table, stream.get()) != 0) std::abort();
           return 0;
         }));
  report("stream read (cvInfoTable_CreateFromStream)", bestSeconds(L, [&] {
           cvStream_Rewind(stream.get());
           std::unique_ptr<cvInfoTable> read(cvInfoTable_CreateFromStream(stream.get()));
           if (!read) std::abort();
           return read;
         }));
  report("Lua copy through a stream (handle as INFOTABLE value)",
         bestSeconds(L, [L, items] { return callLua(L, "copyByNesting", items); }));
  report("Lua toTable", bestSeconds(L, [L, items] { return callLua(L, "readAll", items); }));
  report("Lua getValueFromRow, 8 fields per row",
         bestSeconds(L, [L, items] { return callLua(L, "readValues", items); }));
  std::printf("stream size: %zu bytes for %d rows (%.1f bytes per row); table length field %u\n", stream->used, kRows,
              static_cast<double>(stream->used) / kRows, table->length);
  return 0;
}
