-- cv_convert as a script sees it: one row per call, the arguments and the
-- results expected (or the error the call raises). Returns "ok" or the
-- list of rows that answered differently.

local function pack(...) return { n = select("#", ...), ... } end

-- Big-endian 16-bit words as bytes, the way a device's registers arrive.
local function words(...)
  local bytes = {}
  for i, word in ipairs({ ... }) do
    bytes[i] = string.char(math.floor(word / 256), word % 256)
  end
  return table.concat(bytes)
end

local FLT_MAX = 3.4028234663852886e38
local SHORT = "Input string is not long enough to convert"
local INVALID = "Invalid parameter"

local cases = {
  -- function, arguments, results (or raises = error text)
  { "toUint32", pack("\0\0\1\0"), pack(256, 4) },
  { "toUint32", pack("\0\0\1\0", 0.5, 1), pack(129, 4) },
  { "toUint32", pack("\0\0\1\0", 1), pack(257, 4) },
  { "toUint32", pack("\0\0\1\0", 2, 3, 4, 5), pack(256 * 4 + 5, 4) },
  { "toUint32", pack("\0\0\1\0", 2, "x"), pack(256, 4) },
  { "toUint32", pack("\255\255\255\255"), pack(4294967295, 4) },
  { "toUint32", pack("\1\2\3\4\5\6"), pack(16909060, 4) },
  { "toUint32", pack(1234), pack(0x31323334, 4) },
  { "toUint32", pack("\1\2\3"), pack(nil, SHORT) },
  { "toUint32", pack(""), pack(nil, SHORT) },
  { "toUint32", pack({}), pack(nil, INVALID) },
  { "toUint32", pack({}, 1), pack(nil, INVALID) },
  { "toUint32", pack("\0\0\1\0", true), pack(nil, INVALID) },
  { "toUint32", pack(), raises = "This functon requires at least 1 parameters" },
  { "toUint32", pack("\0\0\1\0", 1, 2, 3, 4, 5), raises = "This functon only can handle 5 parameters" },

  { "toInt32", pack("\255\255\255\255"), pack(-1, 4) },
  { "toInt32", pack("\128\0\0\0"), pack(-2147483648, 4) },
  { "toInt32", pack("\127\255\255\255"), pack(2147483647, 4) },
  { "toInt32", pack("\255\255\255\254", 10, 0), pack(-20, 4) },
  { "toInt32", pack(nil), pack(nil, INVALID) },

  { "toUint16", pack("\255\254"), pack(65534, 2) },
  { "toUint16", pack("\255\255", 2, -1), pack(131069, 2) },
  { "toUint16", pack("\1"), pack(nil, SHORT) },

  { "toInt16", pack("\255\254"), pack(-2, 2) },
  { "toInt16", pack("\128\0"), pack(-32768, 2) },
  { "toInt16", pack("\127\255"), pack(32767, 2) },
  { "toInt16", pack("\255\255", 0.5, 0), pack(-0.5, 2) },

  { "toFloat", pack("\63\128\0\0"), pack(1.0, 4) },
  { "toFloat", pack("\63\128\0\0", 2, 1), pack(3.0, 4) },
  { "toFloat", pack("\192\0\0\0"), pack(-2.0, 4) },
  { "toFloat", pack("\64\73\15\219"), pack(3.1415927410125732, 4) },
  { "toFloat", pack("\127\127\255\255"), pack(FLT_MAX, 4) },
  { "toFloat", pack("\127\128\0\0"), pack(FLT_MAX, 4) },
  { "toFloat", pack("\255\128\0\0"), pack(FLT_MAX, 4) },
  { "toFloat", pack("\127\192\0\0"), pack(FLT_MAX, 4) },
  { "toFloat", pack("\0\128\0\0"), pack(1.1754943508222875e-38, 4) },
  { "toFloat", pack("\0\0\0\1"), pack(1.401298464324817e-45, 4) },
  { "toFloat", pack("\128\0\0\1"), pack(-1.401298464324817e-45, 4) },
  { "toFloat", pack("\0\0\0\0"), pack(0, 4) },
  { "toFloat", pack("\63\128\0"), pack(nil, SHORT) },

  { "toDouble", pack("\0\2\0\3\0\0\0\0"), pack(3 * 1024, 8) },
  { "toDouble", pack("\3\1\0\5\0\0\0\0", 7, 9), pack(40, 8) },
  { "toDouble", pack("\0\0\255\255\0\0\0\0"), pack(0, 8) },
  { "toDouble", pack("\0\2\0\3\0\0\0"), pack(nil, SHORT) },
  { "toDouble", pack("\0\2\0\3\0\0\0\0", {}), pack(nil, INVALID) },

  { "toMaskedBitmap16", pack("\0\12", 2, 2), pack(3, 2) },
  { "toMaskedBitmap16", pack("\0\12"), pack(0, 2) },
  { "toMaskedBitmap16", pack("\0\12", 3), pack(4, 2) },
  { "toMaskedBitmap16", pack("\0\12", {}), pack(0, 2) },
  { "toMaskedBitmap16", pack("\255\255", 0, 16), pack(65535, 2) },
  { "toMaskedBitmap16", pack("\128\0", 15, 1), pack(1, 2) },
  { "toMaskedBitmap16", pack("\255\255", 16, 0), pack(0, 2) },
  { "toMaskedBitmap16", pack("\255\255", 0, 0), pack(0, 2) },
  { "toMaskedBitmap16", pack("\0\12", 10, 8), pack(nil, "Offset + length exceeds 16 bits") },
  { "toMaskedBitmap16", pack("\255\255", 15, 2), pack(nil, "Offset + length exceeds 16 bits") },
  { "toMaskedBitmap16", pack("\255\255", -1, 2), pack(nil, "Offset + length exceeds 16 bits") },
  { "toMaskedBitmap16", pack("\255\255", 0 / 0, 2), pack(nil, "Offset + length exceeds 16 bits") },
  { "toMaskedBitmap16", pack("\255"), pack(nil, SHORT) },
  { "toMaskedBitmap16", pack({}, 1, 2), pack(nil, INVALID) },

  { "toMaskedBitmap32", pack("\255\255\255\255", 0, 32), pack(4294967295, 4) },
  { "toMaskedBitmap32", pack("\128\0\0\0", 31, 1), pack(1, 4) },
  { "toMaskedBitmap32", pack("\18\52\86\120", 8, 16), pack(0x3456, 4) },
  { "toMaskedBitmap32", pack("\255\255\255\255", 32, 0), pack(0, 4) },
  { "toMaskedBitmap32", pack("\255\255\255\255", 1, 32), pack(nil, "Offset + length exceeds 32 bits") },
  { "toMaskedBitmap32", pack("\0\12"), pack(nil, SHORT) },

  { "toTimestamp", pack(words(1, 1, 1970, 0, 0, 1500)), pack(1, 10) },
  { "toTimestamp", pack(words(2, 29, 2024, 13, 45, 30250)), pack(1709214330, 10) },
  { "toTimestamp", pack(words(1, 19, 2038, 3, 14, 7999)), pack(2147483647, 10) },
  { "toTimestamp", pack(words(12, 31, 9999, 23, 59, 59999)), pack(253402300799, 10) },
  { "toTimestamp", pack(words(12, 31, 1969, 23, 59, 59000)), pack(-1, 10) },
  { "toTimestamp", pack(words(12, 31, 1969, 23, 59, 59500)), pack(0, 10) },
  { "toTimestamp", pack(words(1, 1, 1, 0, 0, 0)), pack(-62135596800, 10) },
  { "toTimestamp", pack("ignored", words(1, 1, 1970, 0, 1, 0) .. "tail"), pack(60, 10) },
  { "toTimestamp", pack(words(2, 30, 2024, 0, 0, 0)), pack(nil, "Invalid timestamp") },
  { "toTimestamp", pack(words(13, 1, 2024, 0, 0, 0)), pack(nil, "Invalid timestamp") },
  { "toTimestamp", pack(words(1, 1, 2024, 24, 0, 0)), pack(nil, "Invalid timestamp") },
  { "toTimestamp", pack(words(1, 1, 2024, 0, 0, 60000)), pack(nil, "Invalid timestamp") },
  { "toTimestamp", pack(words(0, 0, 0, 0, 0, 0)), pack(nil, "Invalid timestamp") },
  { "toTimestamp", pack(words(1, 1, 1970, 0, 0, 0):sub(1, 11)), pack(nil, SHORT) },
  { "toTimestamp", pack(words(1, 1, 1970, 0, 0, 0), false), pack(nil, INVALID) },

  { "toString", pack("AB\0CD", 5), pack("AB", 5) },
  { "toString", pack("ABCDEF", 3), pack("ABC", 3) },
  { "toString", pack("ABC", 3), pack("ABC", 3) },
  { "toString", pack("\0ABC", 4), pack("", 4) },
  { "toString", pack("AB", 0), pack("", 0) },
  { "toString", pack("AB", "x"), pack("", 0) },
  { "toString", pack("AB", 5), pack(nil, "Input string is less than max length") },
  { "toString", pack("AB", -1), pack(nil, "Input string is less than max length") },
  { "toString", pack({}, 2), pack(nil, INVALID) },
  { "toString", pack("AB", {}), pack(nil, INVALID) },
  { "toString", pack("AB"), raises = "This functon requires at least 2 parameters" },
}

local function show(values)
  local shown = {}
  for i = 1, values.n do
    local value = values[i]
    shown[i] = type(value) == "number" and string.format("%.17g", value) or string.format("%q", tostring(value))
  end
  return "(" .. table.concat(shown, ", ") .. ")"
end

local function same(actual, expected)
  if actual.n ~= expected.n then return false end
  for i = 1, expected.n do
    if actual[i] ~= expected[i] then return false end
  end
  return true
end

local failures = {}
for row, case in ipairs(cases) do
  local name, arguments = case[1], case[2]
  local answer = pack(pcall(cv_convert[name], unpack(arguments, 1, arguments.n)))
  local call = string.format("row %d: %s%s", row, name, show(arguments))
  if case.raises then
    local message = answer[1] == false and tostring(answer[2]):gsub("^.-:%d+: ", "")
    if message ~= case.raises then
      failures[#failures + 1] = call .. " should raise " .. case.raises .. ", answered " .. show(answer)
    end
  elseif not answer[1] then
    failures[#failures + 1] = call .. " raised " .. tostring(answer[2])
  else
    local results = pack(select(2, unpack(answer, 1, answer.n)))
    if not same(results, case[3]) then
      failures[#failures + 1] = call .. " gave " .. show(results) .. ", expected " .. show(case[3])
    end
  end
end

if ps_convert ~= cv_convert then failures[#failures + 1] = "ps_convert and cv_convert differ" end
return #failures == 0 and "ok" or table.concat(failures, "\n")
