#include "bindings/ConvertModule.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>

#include "bindings/RegisterCodecs.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"

namespace qrl {
namespace {

constexpr const char* kNotLongEnough = "Input string is not long enough to convert";

// Takes the last argument off the stack when it is a number, leaving the
// data at index 1 in place.
lua_Number takeTrailingNumber(lua_State* L, lua_Number fallback) {
  // lua_isnumber also accepts numeric strings, so a trailing "2" is taken as 2. The gettop guard
  // keeps the data at index 1 from being popped when it is the only argument.
  if (lua_gettop(L) < 2 || !lua_isnumber(L, -1)) return fallback;
  const lua_Number value = lua_tonumber(L, -1);
  lua_pop(L, 1);
  return value;
}

// Every scaled and bitmap converter answers this pair: the value, then the byte count from its
// format, which is the register width rather than the length of the data given.
int pushConverted(lua_State* L, lua_Number value, std::size_t byteCount) {
  lua_pushnumber(L, value);
  lua_pushinteger(L, static_cast<lua_Integer>(byteCount));
  return 2;
}

// A register of `size` bytes decoded to a number that is then scaled.
struct ScaledFormat {
  // origin names the function in Lua error results; logOrigin tags the debug and error log lines
  // written while decoding.
  const char* origin;
  const char* logOrigin;
  // Bytes required and the count reported; longer data is accepted and only its leading bytes are
  // decoded.
  std::size_t size;
  double (*decode)(std::string_view bytes, const char* logOrigin);
};

// The integer in the first sizeof(Integer) bytes.
template <typename Integer>
double decodeInteger(std::string_view bytes, const char* logOrigin) {
  // The cast narrows the value read to the register's width and signedness before it becomes a
  // double.
  const auto value = static_cast<Integer>(readBigEndian(bytes, sizeof(Integer)));
  if constexpr (std::is_signed_v<Integer>) {
    logMsg(kDebug, logOrigin, "returning %d", static_cast<int>(value));
  } else {
    logMsg(kDebug, logOrigin, "returning %u", static_cast<unsigned>(value));
  }
  return value;
}

double decodeFloatRegister(std::string_view bytes, const char* logOrigin) {
  const DecodedFloat decoded = decodeFloat(readBigEndian(bytes, 4));
  // An illegal bit pattern is only logged; its decoded value is still returned and then scaled
  // like any other.
  if (decoded.illegal) {
    logMsg(kError, logOrigin, "Illegal floating point conversion. s = %d, e = %d, mant = %f.  Returning FLT_MAX (%f)",
           decoded.sign, decoded.exponent, decoded.fraction, decoded.value);
  }
  logMsg(kDebug, logOrigin, "s = %d, e = %d, mant = %f.  Returning %E", decoded.sign, decoded.exponent,
         decoded.fraction, decoded.value);
  return decoded.value;
}

constexpr ScaledFormat kUint32{"lua_convert::l_toUint32", "ps_convert:toUint32", 4, decodeInteger<std::uint32_t>};
constexpr ScaledFormat kInt32{"lua_convert::l_toInt32", "ps_convert:toInt32", 4, decodeInteger<std::int32_t>};
constexpr ScaledFormat kUint16{"lua_convert::l_toUint16", "ps_convert:toUint16", 2, decodeInteger<std::uint16_t>};
constexpr ScaledFormat kInt16{"lua_convert::l_toInt16", "ps_convert:toInt16", 2, decodeInteger<std::int16_t>};
constexpr ScaledFormat kFloat{"lua_convert::l_toFloat", "ps_convert:toFloat", 4, decodeFloatRegister};

// f(data [, scale] [, offset]): raw value times scale plus offset.
int convertScaled(lua_State* L, const ScaledFormat& format) {
  lua::validateParameterCount(L, 1, 5);
  // lua_isstring is also true for numbers, so the last argument may be the data, a number or a
  // numeric string; a table, boolean or nil there fails.
  if (!lua_isstring(L, -1) || !lua_isstring(L, 1)) return lua::invalidParameter(L, format.origin);
  // Offset is popped before scale because it is the last argument. With (data, 2) the 2 is the
  // offset and scale stays 1. With (data, 2, 3) scale is 2 and offset 3, so a raw 10 becomes
  // 10*2+3 = 23. With four or five arguments only the last two are read.
  const lua_Number offset = takeTrailingNumber(L, 0.0);
  const lua_Number scale = takeTrailingNumber(L, 1.0);
  const std::string_view data = lua::argumentText(L, 1);
  if (data.size() < format.size) return lua::operationFailed(L, format.origin, kNotLongEnough);
  return pushConverted(L, format.decode(data, format.logOrigin) * scale + offset, format.size);
}

int l_toUint32(lua_State* L) {
  return convertScaled(L, kUint32);
}

int l_toInt32(lua_State* L) {
  return convertScaled(L, kInt32);
}

int l_toUint16(lua_State* L) {
  return convertScaled(L, kUint16);
}

int l_toInt16(lua_State* L) {
  return convertScaled(L, kInt16);
}

int l_toFloat(lua_State* L) {
  return convertScaled(L, kFloat);
}

int l_toDouble(lua_State* L) {
  constexpr const char* kOrigin = "lua_convert::l_toDouble";
  lua::validateParameterCount(L, 1, 5);
  if (!lua_isstring(L, -1) || !lua_isstring(L, 1)) return lua::invalidParameter(L, kOrigin);
  const std::string_view data = lua::argumentText(L, 1);
  if (data.size() < 8) return lua::operationFailed(L, kOrigin, kNotLongEnough);
  // No scale or offset applies; extra arguments pass validation but are never read, and the count
  // is always 8.
  return pushConverted(L, decodePackedDouble(data), 8);
}

// A bit field of a 16- or 32-bit word.
struct BitmapFormat {
  const char* origin;
  // Width in bytes; the bit field must fit inside size*8 bits.
  std::size_t size;
  const char* rangeError;
};

constexpr BitmapFormat kBitmap16{"lua_convert::l_toMaskedBitmap16", 2, "Offset + length exceeds 16 bits"};
constexpr BitmapFormat kBitmap32{"lua_convert::l_toMaskedBitmap32", 4, "Offset + length exceeds 32 bits"};

// f(data [, bitOffset] [, bitLength]): the bits moved down to bit 0.
int convertBitmap(lua_State* L, const BitmapFormat& format) {
  lua::validateParameterCount(L, 1, 5);
  if (!lua_isstring(L, 1)) return lua::invalidParameter(L, format.origin);
  // Length is popped first, so a single extra number is the bit length, not the offset: (data, 3)
  // reads 3 bits starting at bit 0. Fractions are truncated, 2.9 becoming 2.
  const lua_Number length = std::trunc(takeTrailingNumber(L, 1.0));
  const lua_Number offset = std::trunc(takeTrailingNumber(L, 0.0));
  const std::string_view data = lua::argumentText(L, 1);
  if (data.size() < format.size) return lua::operationFailed(L, format.origin, kNotLongEnough);
  // Written so that NaN fails as well.
  if (!(offset >= 0 && length >= 0 && offset + length <= static_cast<lua_Number>(format.size * 8))) {
    return lua::operationFailed(L, format.origin, format.rangeError);
  }
  // The unsigned casts are in range only because of the check above. For example, offset 4 with
  // length 8 passes on 16 bits, while offset 10 with length 8 (18 bits) was rejected.
  const std::uint32_t bits =
      maskBitmap(readBigEndian(data, format.size), static_cast<unsigned>(offset), static_cast<unsigned>(length));
  logMsg(kDebug, "ps_convert:maskBitmap", "returning %u", bits);
  return pushConverted(L, bits, format.size);
}

int l_toMaskedBitmap16(lua_State* L) {
  return convertBitmap(L, kBitmap16);
}

int l_toMaskedBitmap32(lua_State* L) {
  return convertBitmap(L, kBitmap32);
}

int l_toTimestamp(lua_State* L) {
  constexpr const char* kOrigin = "lua_convert::l_toTimestamp";
  lua::validateParameterCount(L, 1, 5);
  // Unlike the other converters, the data is the last argument, so in (a, b) only b is decoded.
  if (!lua_isstring(L, -1)) return lua::invalidParameter(L, kOrigin);
  const std::string_view data = lua::argumentText(L, -1);
  if (data.size() < 12) return lua::operationFailed(L, kOrigin, kNotLongEnough);
  const std::optional<std::int64_t> seconds = decodeTimestamp(data);
  // decodeTimestamp answers no value for bytes it rejects, and that becomes this error rather than
  // a zero time.
  if (!seconds) return lua::operationFailed(L, kOrigin, "Invalid timestamp");
  lua_pushinteger(L, static_cast<lua_Integer>(*seconds));
  lua_pushinteger(L, 10);
  return 2;
}

int l_toString(lua_State* L) {
  constexpr const char* kOrigin = "lua_convert::l_toString";
  lua::validateParameterCount(L, 2, 5);
  if (!lua_isstring(L, -1) || !lua_isstring(L, 1)) return lua::invalidParameter(L, kOrigin);
  // Without a trailing number the length defaults to 0, giving an empty text. Example: with 6
  // bytes, a maximum of 4.9 truncates to 4 and returns the decoded text with count 4, while a
  // maximum of 8 fails.
  const lua_Number maxLength = std::trunc(takeTrailingNumber(L, 0.0));
  const std::string_view data = lua::argumentText(L, 1);
  // A negative length stands for a huge unsigned one; NaN fails too.
  if (!(maxLength >= 0 && maxLength <= static_cast<lua_Number>(data.size()))) {
    return lua::operationFailed(L, kOrigin, "Input string is less than max length");
  }
  const auto length = static_cast<std::size_t>(maxLength);
  lua::pushText(L, decodeFixedText(data, length));
  lua_pushinteger(L, static_cast<lua_Integer>(length));
  return 2;
}

// The null pair ends the list, as luaL_Reg arrays require.
constexpr luaL_Reg kConvertFunctions[] = {
    {"toUint32", l_toUint32},
    {"toInt32", l_toInt32},
    {"toUint16", l_toUint16},
    {"toInt16", l_toInt16},
    {"toFloat", l_toFloat},
    {"toDouble", l_toDouble},
    {"toMaskedBitmap16", l_toMaskedBitmap16},
    {"toMaskedBitmap32", l_toMaskedBitmap32},
    {"toTimestamp", l_toTimestamp},
    {"toString", l_toString},
    {nullptr, nullptr},
};

}  // namespace

void openConvertModule(lua_State* L) {
  lua::registerModule(L, "ps_convert", kConvertFunctions, "cv_convert");
}

}  // namespace qrl
