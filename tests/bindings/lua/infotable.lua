-- cv_datashape and cv_infotable as a script uses them. Returns "ok" or the
-- list of checks that failed.

local failures = {}
local current = "?"

local function show(value)
  if type(value) ~= "table" then return type(value) == "string" and string.format("%q", value) or tostring(value) end
  local keys = {}
  for key in pairs(value) do keys[#keys + 1] = key end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, key in ipairs(keys) do parts[#parts + 1] = tostring(key) .. "=" .. show(value[key]) end
  return "{" .. table.concat(parts, ", ") .. "}"
end

local function same(a, b)
  if type(a) ~= "table" or type(b) ~= "table" then return a == b end
  for key, value in pairs(a) do
    if not same(value, b[key]) then return false end
  end
  for key in pairs(b) do
    if a[key] == nil then return false end
  end
  return true
end

local function expect(actual, expected, what)
  if not same(actual, expected) then
    failures[#failures + 1] = current .. ": " .. what .. " is " .. show(actual) .. ", expected " .. show(expected)
  end
end

local function check(name, body)
  current = name
  local ok, message = pcall(body)
  if not ok then failures[#failures + 1] = name .. ": raised " .. tostring(message) end
end

local function pack(...) return { n = select("#", ...), ... } end

local function shapeOf(fields)
  local shape = cv_datashape.createDataShape(fields[1][1], fields[1][2])
  for i = 2, #fields do shape:addField(fields[i][1], fields[i][2]) end
  return shape
end

check("base type names in any letter case", function()
  local shape = cv_datashape.createDataShape("name", "string")
  expect(shape:addField("count", "Integer"), nil, "addField")
  expect(shape:toTable(), { fieldDefinitions = {
    name = { name = "name", baseType = "STRING", aspects = {} },
    count = { name = "count", baseType = "INTEGER", aspects = {} },
  } }, "toTable")
  expect(cv_datashape.createDataShape("x", "no such type"):toTable().fieldDefinitions.x.baseType, "NOTHING",
         "unknown type")
end)

check("field creation needs a name and a type", function()
  local shape = cv_datashape.createDataShape("a", "NUMBER")
  expect(shape:addField("b"), 1, "addField with one argument")
  expect(shape:addField(5, "NUMBER"), 1, "addField with a number as name")
  expect(cv_datashape.createDataShape("a"), nil, "createDataShape with one argument")
  expect(cv_datashape.createDataShape(), nil, "createDataShape without arguments")
  expect(shape.addField("c", "NUMBER"), nil, "addField called without the handle")
end)

check("a missing BOOLEAN is false, any other missing field refuses the row", function()
  local items = cv_infotable.createInfoTable(shapeOf({ { "flag", "BOOLEAN" }, { "name", "STRING" } }))
  expect(items:addRow({ name = "pump" }), true, "row without flag")
  expect(items:getValueFromRow("flag", 1), false, "flag")
  expect(pack(items:addRow({ flag = true })), pack(nil, "Only found 1 valid row entries.  2 required"), "short row")
  expect(pack(items:addRow({ flag = 1, name = "x" })), pack(nil, "Error converting field flag to primitive"),
         "wrong type")
  expect(pack(items:addRow("x")), pack(nil, "Invalid parameters"), "row not a table")
  expect(items:toTable().rows, { { flag = false, name = "pump" } }, "rows")
end)

check("rows are counted from 1", function()
  local items = cv_infotable.createInfoTable(shapeOf({ { "n", "NUMBER" } }))
  items:addRow({ n = 10 })
  items:addRow({ n = 20 })
  expect(pack(items:getValueFromRow("n", 0)), pack(nil), "row 0")
  expect(items:getValueFromRow("n", 1), 10, "row 1")
  expect(items:getValueFromRow("n", 2), 20, "row 2")
  expect(pack(items:getValueFromRow("n", 3)), pack(nil), "row 3")
  expect(items:getValueFromRow("n", 0 / 0), nil, "row NaN")
  expect(items:getValueFromRow("m", 1), nil, "unknown field")
  expect(items:getValueFromRow("n"), nil, "no row number")
  expect(items:getValueFromRow(1, "n"), nil, "arguments swapped")
end)

check("values of every kind read back as given", function()
  local inner = cv_infotable.createInfoTable(shapeOf({ { "k", "STRING" } }))
  inner:addRow({ k = "inside" })
  local fields = {
    { "s", "STRING", "text" },
    { "x", "XML", "<a/>" },
    { "n", "NUMBER", -2.5 },
    { "b", "BOOLEAN", true },
    { "d", "DATETIME", 1.5e12 },
    { "i", "INTEGER", -1.5, -2 },
    { "l", "LOCATION", { latitude = 1, longitude = 2 }, { latitude = 1, longitude = 2, elevation = 0 } },
    { "j", "JSON", { a = 1, list = { "x", "y" }, deep = { ["key with space"] = true } } },
    { "q", "QUERY", { filters = { type = "EQ" } } },
    { "blob", "BLOB", "\0\1\2\255" },
    { "img", "IMAGE", "\137PNG\0" },
    { "v", "VARIANT", { baseType = "number", value = 3 }, { baseType = "NUMBER", value = 3 } },
    { "vs", "VARIANT", { baseType = "STRING", value = "w" } },
    { "t", "INFOTABLE", inner, { dataShape = { fieldDefinitions = { k = { name = "k", baseType = "STRING",
      aspects = {} } } }, rows = { { k = "inside" } } } },
  }
  local items = cv_infotable.createInfoTable(shapeOf(fields))
  local row = {}
  for _, field in ipairs(fields) do row[field[1]] = field[3] end
  expect(items:addRow(row), true, "addRow")
  local all = items:toTable().rows[1]
  for _, field in ipairs(fields) do
    local expected = field[4] or field[3]
    if field[2] == "INFOTABLE" then expected = field[4] end
    expect(items:getValueFromRow(field[1], 1), expected, field[2] .. " by getValueFromRow")
    expect(all[field[1]], expected, field[2] .. " by toTable")
  end
  expect(inner:getValueFromRow("k", 1), "inside", "the nested handle stays usable")
end)

check("values that do not fit their field are refused", function()
  for _, case in ipairs({
    { "NUMBER", "abc" }, { "INTEGER", 2 ^ 40 }, { "DATETIME", 1 / 0 }, { "LOCATION", 5 }, { "JSON", "{}" },
    { "BLOB", 12 }, { "INFOTABLE", 5 }, { "VARIANT", { value = 1 } }, { "TIMESPAN", 1 }, { "LONG", 1 },
    { "SCHEDULE", 1 }, { "DASHBOARDNAME", "d" }, { "NOTHING", 1 },
  }) do
    local items = cv_infotable.createInfoTable(cv_datashape.createDataShape("f", case[1]))
    expect(pack(items:addRow({ f = case[2] })), pack(nil, "Error converting field f to primitive"), case[1])
  end
end)

check("info tables nest", function()
  local form = {
    dataShape = { fieldDefinitions = {
      { name = "id", baseType = "integer" },
      { name = "children", baseType = "INFOTABLE" },
    } },
    rows = {
      { id = 1, children = {
        dataShape = { fieldDefinitions = { { name = "c", baseType = "STRING" } } },
        rows = { { c = "a" }, { c = "b" } },
      } },
    },
  }
  local items = cv_infotable.createInfoTable(form)
  local children = items:getValueFromRow("children", 1)
  expect(children.rows, { { c = "a" }, { c = "b" } }, "nested rows")
  local again = cv_infotable.createInfoTable(items:toTable())
  expect(again:toTable(), items:toTable(), "Lua form round trip")
  local nested = cv_infotable.createInfoTable(cv_datashape.createDataShape("t", "INFOTABLE"))
  expect(nested:addRow({ t = items }), true, "handle as a value")
  expect(nested:getValueFromRow("t", 1).rows[1].children.rows[2].c, "b", "two levels down")
end)

check("cycles and deep nesting are refused, not followed", function()
  local items = cv_infotable.createInfoTable(cv_datashape.createDataShape("v", "VARIANT"))
  local loop = { baseType = "VARIANT" }
  loop.value = loop
  expect(pack(items:addRow({ v = loop })), pack(nil, "Error converting field v to primitive"), "variant cycle")
  local form = { dataShape = { fieldDefinitions = { { name = "t", baseType = "INFOTABLE" } } }, rows = {} }
  form.rows[1] = { t = form }
  local made = cv_infotable.createInfoTable(form)
  local depth, level = 0, made:getValueFromRow("t", 1)
  while level do
    depth = depth + 1
    level = level.rows[1] and level.rows[1].t
  end
  expect(depth < 40, true, "depth " .. depth .. " stays bounded")
  local json = cv_infotable.createInfoTable(cv_datashape.createDataShape("j", "JSON"))
  local cycle = {}
  cycle.self = cycle
  expect(pack(json:addRow({ j = cycle })), pack(nil, "Error converting field j to primitive"), "JSON cycle")
end)

check("the Lua form: order, missing values and bad input", function()
  local items = cv_infotable.createInfoTable({
    dataShape = { fieldDefinitions = {
      { name = "a", baseType = "NUMBER" }, { name = "b", baseType = "NUMBER" }, { name = "c", baseType = "STRING" },
    } },
    rows = { { a = 1, c = "x" }, { a = "not a number", b = 2, c = "y" } },
  })
  expect(items:toTable().rows, { { a = 1, c = "x" }, { b = 2, c = "y" } }, "rows keep their fields in place")
  expect(items:getValueFromRow("c", 1), "x", "field after a missing one")
  local empty = cv_infotable.createInfoTable({ dataShape = { fieldDefinitions = { { name = "a", baseType = "NUMBER" } } } })
  expect(empty:toTable().rows, {}, "no rows")
  expect(cv_infotable.createInfoTable({}), nil, "no dataShape")
  expect(cv_infotable.createInfoTable({ dataShape = {} }), nil, "no fieldDefinitions")
  expect(cv_infotable.createInfoTable({ dataShape = { fieldDefinitions = { { name = "a", baseType = "NUMBER" } } },
                                        rows = { 5 } }), nil, "row not a table")
  expect(cv_infotable.createInfoTable(5), nil, "a number")
  expect(cv_infotable.createInfoTable(), nil, "nothing")
end)

check("aspects", function()
  local shape = cv_datashape.createDataShape("level", "NUMBER", "tank level", {
    { name = "unit", baseType = "STRING", value = "m" },
    { name = "max", baseType = "number", value = 12.5 },
    { name = "visible", baseType = "BOOLEAN", value = true },
    { name = "steps", baseType = "INTEGER", value = 3.9 },
    { name = "where", baseType = "LOCATION", value = {} },
    { name = "broken", baseType = "NUMBER", value = "x" },
    "not a table",
    { baseType = "STRING", value = "no name" },
  })
  expect(shape:toTable().fieldDefinitions.level.aspects, {
    { name = "unit", baseType = "STRING", value = "m" },
    { name = "max", baseType = "NUMBER", value = 12.5 },
    { name = "visible", baseType = "BOOLEAN", value = true },
    { name = "steps", baseType = "INTEGER", value = 3 },
  }, "aspects")
  expect(shape:addField("volume", "NUMBER", nil, { { name = "unit", baseType = "STRING", value = "l" } }), nil,
         "addField with aspects and no description")
  expect(shape:toTable().fieldDefinitions.volume.aspects[1].value, "l", "aspect after a nil description")
end)

check("clone is a copy of its own", function()
  local shape = cv_datashape.createDataShape("a", "NUMBER", "first", { { name = "u", baseType = "STRING", value = "m" } })
  shape:addField("b", "LOCATION")
  local copy = shape:clone()
  expect(copy:toTable(), shape:toTable(), "same fields")
  copy:addField("c", "STRING")
  expect(shape:toTable().fieldDefinitions.c, nil, "original unchanged")
  expect(copy:toTable().fieldDefinitions.c.baseType, "STRING", "copy changed")
end)

check("a shape given to a table belongs to it", function()
  local shape = cv_datashape.createDataShape("a", "NUMBER")
  local items = cv_infotable.createInfoTable(shape)
  expect(shape:toTable(), nil, "the shape handle is empty")
  expect(shape:addField("b", "NUMBER"), nil, "addField on the empty handle")
  expect(shape:clone(), nil, "clone of the empty handle")
  expect(cv_infotable.createInfoTable(shape), nil, "a second table from it")
  expect(items:addRow({ a = 1 }), true, "the table still works")
end)

check("delete", function()
  local items = cv_infotable.createInfoTable(cv_datashape.createDataShape("a", "NUMBER"))
  items:addRow({ a = 1 })
  items:delete()
  expect(items:getValueFromRow("a", 1), nil, "value after delete")
  expect(items:toTable(), 1, "toTable after delete")
  expect(pack(items:addRow({ a = 1 })), pack(nil, "Invalid parameters"), "addRow after delete")
  items:delete()
  cv_infotable.createInfoTable(cv_datashape.createDataShape("a", "NUMBER")).delete(5)
end)

check("collection frees what handles own", function()
  for i = 1, 200 do
    local shape = cv_datashape.createDataShape("a", "STRING")
    local items = cv_infotable.createInfoTable(shape:clone())
    items:addRow({ a = string.rep("x", i) })
    cv_infotable.createInfoTable(items:toTable())
  end
  collectgarbage("collect")
end)

return #failures == 0 and "ok" or table.concat(failures, "\n")
