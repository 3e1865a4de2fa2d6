/*
 * Implements the Lua functions of the utilities module and registers them in one table. Each
 * function checks its arguments, calls a conversion from UtilityCodecs.h, EncryptedValue.h,
 * Base64.h or DateTime.h, and pushes its results. Work that can block, such as sleeping and
 * key-store encryption, runs inside an UnlockedScope so that other threads can use the interpreter
 * meanwhile. psleep combines the universe's stop-signal count, the p_data.run flag and the wake-up
 * grid to end long sleeps early or in step with other scripts.
 */
#include "bindings/UtilitiesModule.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

#include "bindings/UtilityCodecs.h"
#include "config/EncryptedValue.h"
#include "logging/Logger.h"
#include "lua/LuaSupport.h"
#include "lua/LuaUniverse.h"
#include "lua/LuaValueText.h"
#include "platform/Base64.h"
#include "platform/DateTime.h"
#include "platform/WakeGrid.h"

namespace qrl {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Longer sleeps are cut to this (a century), which keeps deadlines on the
// clock's range.
constexpr milliseconds kLongestSleep = std::chrono::hours(24 * 365 * 100);

#if defined(__linux__)
constexpr const char* kHostOs = "linux";
#elif defined(_WIN32)
constexpr const char* kHostOs = "win32";
#else
constexpr const char* kHostOs = "unix";
#endif

int l_datetimeToLuaTime(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  const auto dateTime = static_cast<std::int64_t>(luaL_checknumber(L, 1));
  // The date-time is shifted to the Unix epoch and divided by 1000, so the result is Unix seconds
  // truncated towards zero.
  lua_pushnumber(L, static_cast<lua_Number>((dateTime - kUnixEpochDateTime) / 1000));
  return 1;
}

// Formats into `out`; false for a date-time that cannot be shown.
bool dateTimeText(DateTime dateTime, std::string_view format, bool noShift, std::string& out) {
  std::optional<std::string> text = formatDateTime(dateTime, format, noShift);
  if (!text) {
    logMsg(kWarn, "lua_utils::l_datetimeToString", "Invalid Datetime");
    return false;
  }
  out = std::move(*text);
  return true;
}

int l_datetimeToString(lua_State* L) {
  lua::validateParameterCount(L, 1, 3);
  // A nil first argument means now. A number is truncated to a whole date-time count by the cast.
  const DateTime dateTime =
      lua_isnil(L, 1) ? currentDateTime() : static_cast<DateTime>(luaL_checknumber(L, 1));
  std::size_t formatLength = 0;
  const char* format = luaL_optlstring(L, 2, "", &formatLength);
  // A missing or false third argument keeps the local-time shift.
  const bool noShift = lua_toboolean(L, 3) != 0;
  bool valid = false;
  {
    std::string text;
    valid = dateTimeText(dateTime, {format, formatLength}, noShift, text);
    if (valid) lua::pushText(L, text);
  }
  if (!valid) return luaL_error(L, "Invalid datetime.");
  return 1;
}

// Sleeps without the interpreter lock until `deadline`; a stop request made
// after `seen` cuts the sleep short.
void sleepUnlocked(lua_State* L, Clock::time_point deadline, std::uint32_t seen) {
  LuaUniverse* universe = LuaUniverse::of(L);
  // The interpreter lock stays released while this scope is alive, including during the whole
  // wait.
  UnlockedScope unlocked(L);
  if (universe != nullptr) {
    universe->waitForStopSignal(deadline, seen);
  } else {
    // Without a universe no stop signal can arrive, so this is a plain sleep until the deadline.
    std::this_thread::sleep_until(deadline);
  }
}

// p_data.run as the script sees it; only an explicit false stops a sleep.
bool runFlagCleared(lua_State* L) {
  // A pending stop is applied first so that p_data.run already reflects it when it is read below.
  if (LuaUniverse* universe = LuaUniverse::of(L)) universe->applyPendingStop(L);
  lua_pushliteral(L, "p_data");
  // rawget reads the globals table directly, without running any metamethods.
  lua_rawget(L, LUA_GLOBALSINDEX);
  bool cleared = false;
  if (lua_istable(L, -1)) {
    lua_pushliteral(L, "run");
    lua_rawget(L, -2);
    // A nil run field, a missing field or any non-boolean value keeps the sleep going.
    cleared = lua_type(L, -1) == LUA_TBOOLEAN && lua_toboolean(L, -1) == 0;
    lua_pop(L, 1);
  }
  // Pops the value of p_data, whatever its type, so the stack is left as it was found.
  lua_pop(L, 1);
  return cleared;
}

int pushMemoryInUse(lua_State* L) {
  // LUA_GCCOUNT gives the memory in use in kilobytes, and that number is psleep's return value on
  // every path.
  lua_pushinteger(L, lua_gc(L, LUA_GCCOUNT, 0));
  return 1;
}

void logSleepExit() {
  logMsg(kInfo, "lua_utils::psleep", "[%d] Script shutdown. Exiting sleep.", static_cast<int>(gettid()));
}

// The sleep's time includes the collection before it. A long sleep ends on
// the wake-up grid of platform/WakeGrid.h, and so do the once-a-second
// checks of p_data.run within it, so that many sleeping scripts wake
// together.
int l_psleep(lua_State* L) {
  if (lua_gettop(L) < 1) return luaL_error(L, "The 'psleep' command requires delay setting in milliseconds.");
  // Clamping keeps the value in range: for example, -5 becomes 0 and anything longer than
  // kLongestSleep becomes a century.
  const milliseconds length(std::clamp<lua_Integer>(luaL_checkinteger(L, 1), 0, kLongestSleep.count()));
  const Clock::time_point start = Clock::now();
  // A stop that came while the script was busy ends its next sleep before it
  // begins; later sleeps run their course.
  LuaUniverse* universe = LuaUniverse::of(L);
  // Stop requests counted before this snapshot do not cut the waits below short. Only the
  // pending-stop check right after this line sees them.
  const std::uint32_t seen = universe != nullptr ? universe->stopSignals() : 0;
  if (universe != nullptr && universe->applyPendingStop(L)) {
    logSleepExit();
    return pushMemoryInUse(L);
  }
  Clock::time_point now = start;
  // Only sleeps longer than 100 ms pay for a full collection. Because `end` is measured from
  // `start`, the time the collection takes is deducted from the sleep.
  if (length > milliseconds(100)) {
    if (universe != nullptr) {
      universe->collectGarbage();
    } else {
      lua_gc(L, LUA_GCCOLLECT, 0);
    }
    now = Clock::now();
  }
  const Clock::time_point end = start + length;
  // If the collection took longer than the whole sleep, the function returns without waiting at
  // all.
  if (now >= end) return pushMemoryInUse(L);
  // Steps of a second while more than a second is left, then the rest.
  Clock::time_point stepEnd = now;
  if (end - now > std::chrono::seconds(1)) {
    // The number of steps is fixed up front as the whole seconds left. For example, 3.4 s gives
    // three one-second steps and then a 0.4 s remainder.
    for (auto steps = (end - now) / std::chrono::seconds(1); steps > 0; --steps) {
      stepEnd += std::chrono::seconds(1);
      // stepEnd advances by exact seconds, while the actual wait ends at the point that
      // coalescedDeadline chooses for it.
      sleepUnlocked(L, coalescedDeadline(stepEnd, length), seen);
      if (runFlagCleared(L)) {
        logSleepExit();
        return pushMemoryInUse(L);
      }
    }
  }
  // With exactly 3.0 s left, the three steps reach `end` and nothing more is slept. With exactly
  // 1.0 s left, the loop is skipped and the whole second is slept here. This last wait does not
  // check p_data.run afterwards.
  if (stepEnd < end) sleepUnlocked(L, coalescedDeadline(end, length), seen);
  return pushMemoryInUse(L);
}

int l_host_os(lua_State* L) {
  lua_pushstring(L, kHostOs);
  return 1;
}

int l_serializeTable(lua_State* L) {
  lua::validateParameterCount(L, 1, 0);
  // The table is taken from the top of the stack, not from argument 1.
  if (!lua_istable(L, -1)) {
    return lua::invalidParameter(L, "lua_utils::l_serializeTable", "Input parameter is not a table");
  }
  std::string text;
  // A nonzero result is a failure. Like deserializeTable, the answer is then the message first and
  // nil second.
  if (serialize_lua(L, text) != 0) {
    lua_pushliteral(L, "Error serializing table.");
    lua_pushnil(L);
    return 2;
  }
  lua::pushText(L, text);
  return 1;
}

int l_deserializeTable(lua_State* L) {
  lua::validateParameterCount(L, 1, 0);
  if (!lua_isstring(L, -1)) return lua::invalidParameter(L, "lua_utils::l_deserializeTable");
  // The text is copied before the pop because the view points into a Lua string that the stack no
  // longer holds afterwards.
  const std::string text(lua::argumentText(L, -1));
  lua_pop(L, 1);
  std::string error;
  // On success deserializeValue has already pushed the value, which is the single result.
  if (deserializeValue(L, text, error)) return 1;
  lua::pushText(L, error);
  lua_pushnil(L);
  return 2;
}

int l_currentTime(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(currentDateTime()));
  return 1;
}

// This template is shared by base64_encode and base64_decode, and it converts the argument at the
// top of the stack.
template <std::string (*Convert)(std::string_view)>
int convertLastArgument(lua_State* L, const char* origin) {
  lua::validateParameterCount(L, 1, 0);
  if (!lua_isstring(L, -1)) return lua::invalidParameter(L, origin);
  lua::pushText(L, Convert(lua::argumentText(L, -1)));
  return 1;
}

int l_base64_encode(lua_State* L) {
  return convertLastArgument<base64Encode>(L, "lua_utils::l_base64_encode");
}

int l_base64_decode(lua_State* L) {
  return convertLastArgument<base64Decode>(L, "lua_utils::l_base64_decode");
}

// The outcome of aes_encrypt / aes_decrypt, made without the interpreter
// lock (the first use reads the key store).
struct CryptoOutcome {
  int code = 0;
  std::string text;
};

CryptoOutcome encryptUnlocked(lua_State* L, std::string_view plain) {
  CryptoOutcome outcome;
  UnlockedScope unlocked(L);
  outcome.code = encryptText(plain, outcome.text);
  return outcome;
}

CryptoOutcome decryptUnlocked(lua_State* L, std::string_view value, bool textForm) {
  CryptoOutcome outcome;
  UnlockedScope unlocked(L);
  outcome.code = decryptText(value, outcome.text, textForm);
  return outcome;
}

// aes_encrypt / aes_decrypt([unused text,] [flag,] text): the text is the
// last argument; before it, a boolean flag is read (the value in its place
// is dropped in any case).
template <bool Encrypt>
int cryptText(lua_State* L, const char* origin) {
  lua::validateParameterCount(L, 1, 3);
  // Numbers are accepted because Lua converts them to their text form.
  if (lua_type(L, -1) != LUA_TSTRING && lua_type(L, -1) != LUA_TNUMBER) return lua::invalidParameter(L, origin);
  // textForm is false only when the value just below the text is the boolean false. For example,
  // aes_decrypt(false, s) gives false, while aes_decrypt("x", s) gives true. Encryption ignores
  // it.
  const bool textForm = lua_gettop(L) < 2 || lua_type(L, -2) != LUA_TBOOLEAN || lua_toboolean(L, -2) != 0;
  bool failed = false;
  {
    const CryptoOutcome outcome =
        Encrypt ? encryptUnlocked(L, lua::argumentText(L, -1)) : decryptUnlocked(L, lua::argumentText(L, -1), textForm);
    failed = outcome.code != kBlobOk;
    if (failed) {
      logMsg(kWarn, origin, Encrypt ? "Error encrypting string - %s" : "Error decrypting string - %s",
             errorText(outcome.code));
    } else {
      lua::pushText(L, outcome.text);
    }
  }
  if (!failed) return 1;
  // The caller gets only nil and a fixed message; the detailed error text goes to the log alone.
  lua_pushnil(L);
  lua_pushstring(L, Encrypt ? "Encryption error" : "Decryption error");
  return 2;
}

int l_aes_encrypt(lua_State* L) {
  return cryptText<true>(L, "lua_utils::l_aes_encrypt");
}

int l_aes_decrypt(lua_State* L) {
  return cryptText<false>(L, "lua_utils::l_aes_decrypt");
}

int l_calculateCRC16(lua_State* L) {
  lua::validateParameterCount(L, 1, 1);
  if (!lua_isstring(L, 1)) return lua::invalidParameter(L, "lua_utils::l_calculateCRC16");
  const std::string_view bytes = lua::argumentText(L, 1);
  // Inputs shorter than two bytes are refused before any CRC is computed.
  if (bytes.size() < 2) {
    return lua::operationFailed(L, "lua_utils::l_calculateCRC16", "Input string is not long enough to convert");
  }
  // The CRC is pushed as an integer from 0 to 65535.
  lua_pushinteger(L, crc16Modbus(bytes));
  return 1;
}

template <std::string (*Convert)(std::string_view)>
int convertUri(lua_State* L, const char* origin) {
  lua::validateParameterCount(L, 1, 1);
  // Unlike convertLastArgument, this reads argument 1 rather than the top of the stack.
  if (!lua_isstring(L, 1)) return lua::invalidParameter(L, origin);
  lua::pushText(L, Convert(lua::argumentText(L, 1)));
  return 1;
}

int l_uri_encode(lua_State* L) {
  return convertUri<uriEncode>(L, "lua_utils::l_uri_encode");
}

int l_uri_decode(lua_State* L) {
  return convertUri<uriDecode>(L, "lua_utils::l_uri_decode");
}

int l_thread_id(lua_State* L) {
  lua_pushnumber(L, static_cast<lua_Number>(gettid()));
  return 1;
}

// registerModule needs the null pair at the end to find where the list stops.
constexpr luaL_Reg kUtilityFunctions[] = {
    {"datetimeToLuaTime", l_datetimeToLuaTime},
    {"datetimeToString", l_datetimeToString},
    {"psleep", l_psleep},
    {"host_os", l_host_os},
    {"serializeTable", l_serializeTable},
    {"deserializeTable", l_deserializeTable},
    {"currentTime", l_currentTime},
    {"base64_encode", l_base64_encode},
    {"base64_decode", l_base64_decode},
    {"aes_encrypt", l_aes_encrypt},
    {"aes_decrypt", l_aes_decrypt},
    {"calculateCRC16", l_calculateCRC16},
    {"uri_encode", l_uri_encode},
    {"uri_decode", l_uri_decode},
    {"thread_id", l_thread_id},
    {nullptr, nullptr},
};

}  // namespace

void openUtilitiesModule(lua_State* L) {
  lua::registerModule(L, "ps_utils", kUtilityFunctions, "cv_utils");
}

}  // namespace qrl
