// The register conversions, on arbitrary bytes and through the conversion
// module with arbitrary arguments.
//
// The decoders agree with independent references: the float with the machine's
// own reading of the word, bit fields with a bit-by-bit copy, time stamps with
// the C library's calendar (a field out of its range is no time stamp), fixed
// texts with their definition. The module answers every call with a wrong
// argument count by a Lua error and every other call with a number and its
// byte count, or with nil and a text.
//
// Input: one byte selects the function, one byte the argument count (0 to 6);
// each argument is a kind byte followed by its bytes: a number from eight raw
// bytes (any double, NaN and infinities included), a small integer from one
// byte, or a string of up to 16 bytes. The whole input also feeds the decoders.
#include <cfloat>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>

#include "bindings/ConvertModule.h"
#include "bindings/RegisterCodecs.h"

namespace {

using namespace qrl;

// The big-endian word of the first four bytes (zeros for missing ones).
std::uint32_t wordOf(std::string_view bytes) {
  std::uint32_t word = 0;
  for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i)
    word |= std::uint32_t{static_cast<unsigned char>(bytes[i])} << (24 - 8 * i);
  return word;
}

void checkFloat(std::uint32_t word) {
  const DecodedFloat decoded = decodeFloat(word);
  float expected;
  std::memcpy(&expected, &word, sizeof expected);
  const bool illegal = (word >> 23 & 0xFF) == 0xFF;
  if (illegal) expected = FLT_MAX;
  if (decoded.illegal != illegal || std::memcmp(&decoded.value, &expected, sizeof expected) != 0) std::abort();
}

void checkBitmap(std::uint32_t word, unsigned offset, unsigned length) {
  std::uint32_t expected = 0;
  for (unsigned bit = 0; bit < length; ++bit) expected |= (word >> (offset + bit) & 1u) << bit;
  if (maskBitmap(word, offset, length) != expected) std::abort();
}

// The time stamp of the six 16-bit fields after the C library's calendar, or
// nothing when a field is outside its range.
std::optional<std::int64_t> referenceTimestamp(std::string_view bytes) {
  unsigned field[6];
  for (int i = 0; i < 6; ++i)
    field[i] = static_cast<unsigned char>(bytes[2 * i]) << 8 | static_cast<unsigned char>(bytes[2 * i + 1]);
  const unsigned month = field[0], day = field[1], year = field[2], hour = field[3], minute = field[4];
  if (month < 1 || month > 12 || day < 1 || day > 31 || year < 1 || year > 9999 || hour > 23 || minute > 59 ||
      field[5] > 59999)
    return std::nullopt;
  std::tm date{};
  date.tm_year = static_cast<int>(year) - 1900;
  date.tm_mon = static_cast<int>(month) - 1;
  date.tm_mday = static_cast<int>(day);
  const std::time_t midnight = ::timegm(&date);
  std::tm back{};
  if (::gmtime_r(&midnight, &back) == nullptr || back.tm_mday != static_cast<int>(day) ||
      back.tm_mon != static_cast<int>(month) - 1)
    return std::nullopt;  // a day past the end of its month, which timegm moved on
  return (static_cast<std::int64_t>(midnight) * 1000 + (hour * 60 + minute) * 60000LL + field[5]) / 1000;
}

void checkDecoders(std::string_view bytes) {
  checkFloat(wordOf(bytes));
  if (bytes.size() >= 2) {
    const unsigned offset = static_cast<unsigned char>(bytes[0]) % 33;
    checkBitmap(wordOf(bytes.substr(2)), offset, static_cast<unsigned char>(bytes[1]) % (33 - offset));
  }
  if (bytes.size() >= 12 && decodeTimestamp(bytes) != referenceTimestamp(bytes)) std::abort();
  if (!bytes.empty()) {
    const std::size_t length = static_cast<unsigned char>(bytes[0]) % (bytes.size() + 1);
    const std::string_view text = decodeFixedText(bytes, length);
    if (text.size() > length || text != bytes.substr(0, text.size()) || text.find('\0') != std::string_view::npos ||
        (text.size() < length && bytes[text.size()] != '\0'))
      std::abort();
  }
}

struct Function {
  const char* name;
  int minimumArguments;
  int byteCount;  // the second result on success; 0 when it is the length argument
};
constexpr Function kFunctions[] = {
    {"toUint32", 1, 4},     {"toInt32", 1, 4},  {"toUint16", 1, 2},         {"toInt16", 1, 2},
    {"toFloat", 1, 4},      {"toDouble", 1, 8}, {"toMaskedBitmap16", 1, 2}, {"toMaskedBitmap32", 1, 4},
    {"toTimestamp", 1, 10}, {"toString", 2, 0},
};

// Pushes one argument read from `input`; false when the input has run out.
bool pushArgument(lua_State* L, std::string_view& input) {
  if (input.empty()) return false;
  const unsigned kind = static_cast<unsigned char>(input[0]) % 3;
  input.remove_prefix(1);
  if (kind == 0 && input.size() >= sizeof(double)) {
    double number;
    std::memcpy(&number, input.data(), sizeof number);
    input.remove_prefix(sizeof number);
    lua_pushnumber(L, number);
  } else if (kind == 1 && !input.empty()) {
    lua_pushnumber(L, static_cast<signed char>(input[0]));
    input.remove_prefix(1);
  } else {
    const std::size_t length = input.empty() ? 0 : static_cast<unsigned char>(input[0]) % 17;
    if (!input.empty()) input.remove_prefix(1);
    const std::string_view text = input.substr(0, length);
    input.remove_prefix(text.size());
    lua_pushlstring(L, text.data(), text.size());
  }
  return true;
}

void checkModule(lua_State* L, std::string_view input) {
  if (input.size() < 2) return;
  const Function& function = kFunctions[static_cast<unsigned char>(input[0]) % std::size(kFunctions)];
  const int wanted = static_cast<unsigned char>(input[1]) % 7;
  input.remove_prefix(2);
  lua_getglobal(L, "cv_convert");
  lua_getfield(L, -1, function.name);
  lua_remove(L, -2);
  int count = 0;
  while (count < wanted && pushArgument(L, input)) ++count;
  const bool countAllowed = count >= function.minimumArguments && count <= 5;
  if (lua_pcall(L, count, 2, 0) != 0) {
    if (countAllowed) std::abort();
    lua_settop(L, 0);
    return;
  }
  if (!countAllowed) std::abort();
  if (lua_isnil(L, -2)) {
    if (lua_type(L, -1) != LUA_TSTRING) std::abort();
  } else {
    const bool isText = function.byteCount == 0;
    if (lua_type(L, -2) != (isText ? LUA_TSTRING : LUA_TNUMBER) || lua_type(L, -1) != LUA_TNUMBER) std::abort();
    if (!isText && lua_tointeger(L, -1) != function.byteCount) std::abort();
  }
  lua_settop(L, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static lua_State* const L = [] {
    lua_State* made = luaL_newstate();
    openConvertModule(made);
    return made;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  checkDecoders(input);
  checkModule(L, input);
  lua_gc(L, LUA_GCCOLLECT, 0);  // so that libFuzzer's leak check finds nothing left over
  return 0;
}
