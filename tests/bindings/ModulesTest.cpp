// The utilities, logger, directory and conversion modules as scripts call them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "TestSupport.h"
#include "bindings/HostModules.h"
#include "bindings/InfoTableModule.h"
#include "config/KeyStore.h"
#include "logging/Logger.h"
#include "lua/LuaUniverse.h"
#include "scripting/ScriptResource.h"
#include "types/Stream.h"

namespace qrl {
namespace {

// Gives each test a fresh Lua state with the standard libraries and host modules but no p_data.
// All tests share one logger, whose file logText reads back.
class ModulesTest : public ::testing::Test {
 protected:
  // One logger for the whole suite (once destroyed, it stays gone), writing
  // everything to modules_log1.log in a directory of its own.
  static void SetUpTestSuite() {
    // The directory is created before the logger is pointed at it. It is removed only after the
    // logger has been destroyed in TearDownTestSuite.
    logs = std::make_unique<test::TempDir>();
    logger* log = logger::getInstance();
    log->setProcessName("modules");
    log->setFileLevel(kTrace);
    log->setLogPublishDirectory(logs->path());
  }
  static void TearDownTestSuite() {
    logger::destroyInstance();
    logs.reset();
  }

  // Everything logged so far.
  static std::string logText() {
    // The sync must succeed before the file is read, so the lines logged by the test are found in
    // it.
    EXPECT_TRUE(logger::instance()->sync());
    // The file holds lines from earlier tests in the suite as well, so each check searches for
    // text specific enough to come only from its own test.
    return test::readFile(logs->file("modules_log1.log"));
  }

  void SetUp() override {
    L = luaL_newstate();
    luaL_openlibs(L);
    openHostModules(L);
  }
  void TearDown() override { lua_close(L); }

  // The values `source` returns joined by "|", or "error: " and the message
  // without the position Lua puts in front.
  std::string run(const std::string& source) {
    // Clears the stack so that the values joined below are only those the chunk returned.
    lua_settop(L, 0);
    if (luaL_loadstring(L, source.c_str()) != 0 || lua_pcall(L, 0, LUA_MULTRET, 0) != 0) {
      std::string message = lua_tostring(L, -1);
      // luaL_loadstring names the chunk after its source, so a raised message begins with [string
      // " and the start of the source, and only then is everything up to "]:1: " cut off. Messages
      // returned as values, such as deserializeTable's, keep this prefix.
      const std::string position = "[string \"" + source.substr(0, 42);
      if (message.starts_with(position)) message.erase(0, message.find("]:1: ") + 5);
      return "error: " + message;
    }
    std::string joined;
    // Each value goes through Lua's own tostring, so nil prints as "nil". A chunk that returns
    // nothing gives the empty string.
    for (int i = 1; i <= lua_gettop(L); ++i) {
      if (i > 1) joined += '|';
      lua_getglobal(L, "tostring");
      lua_pushvalue(L, i);
      lua_call(L, 1, 1);
      joined += lua_tostring(L, -1);
      lua_pop(L, 1);
    }
    return joined;
  }

  lua_State* L = nullptr;
  static std::unique_ptr<test::TempDir> logs;
};

std::unique_ptr<test::TempDir> ModulesTest::logs;

// Set by the script thread and polled by the test thread, hence atomic. Each round of the stop
// loop resets it before starting its script.
std::atomic<bool> gSleeping{false};

// Lua: sleeping() marks that the script is about to sleep.
int l_sleeping(lua_State*) {
  gSleeping = true;
  return 0;
}

// A script's universe with the host's modules, sleeping() and p_data.
std::unique_ptr<LuaUniverse> makeScriptUniverse() {
  // The universe's lock is held while it is set up, as around every protectedCall in this file.
  auto universe = std::make_unique<LuaUniverse>();
  std::lock_guard guard(*universe);
  std::string error;
  universe->protectedCall(
      [](lua_State* L) {
        LuaUniverse::openStandardLibraries(L);
        openHostModules(L);
        lua_register(L, "sleeping", l_sleeping);
        // p_data.run starts as true, which gives psleep a run flag to check.
        luaL_dostring(L, "p_data = { run = true }");
      },
      error);
  return universe;
}

// Runs `source` in the universe with its lock held; Lua's status.
int runLocked(LuaUniverse& universe, const std::string& source) {
  std::lock_guard guard(universe);
  std::string error;
  return universe.protectedCall(
      [&source](lua_State* L) {
        // A syntax error is raised with lua_error, so protectedCall reports it in the status just
        // like a runtime error.
        if (luaL_loadstring(L, source.c_str()) != 0) lua_error(L);
        lua_call(L, 0, 0);
      },
      error);
}

TEST(PSleep, LongSleepsNeverEndEarlyAndAStopEndsThemAtOnce) {
  using namespace std::chrono_literals;
  using Clock = std::chrono::steady_clock;
  // Short, grid-aligned, and stepped by the second with a remainder.
  for (const int ms : {150, 250, 1100}) {
    const std::unique_ptr<LuaUniverse> universe = makeScriptUniverse();
    const auto start = Clock::now();
    ASSERT_EQ(runLocked(*universe, "cv_utils.psleep(" + std::to_string(ms) + ")"), 0);
    // Each sleep must last at least the time asked for; 1100 ms is one whole second plus 100 ms.
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(ms)) << ms;
  }
  // One wait, the steps of an hour's sleep (whose run-flag check would end
  // it only at the next second), and a sleep past the clock's range.
  for (const char* ms : {"900", "3600000", "9e18"}) {
    const std::unique_ptr<LuaUniverse> universe = makeScriptUniverse();
    gSleeping = false;
    std::atomic<bool> returned{false};
    // The script thread enters the universe before its run and leaves it after, around the locked
    // call.
    std::thread script([&] {
      universe->enterScriptThread();
      runLocked(*universe, std::string("sleeping() cv_utils.psleep(") + ms + ")");
      returned = true;
      universe->leaveScriptThread();
    });
    while (!gSleeping) std::this_thread::yield();
    universe->lock();  // only free once the script waits in psleep
    universe->unlock();
    // The lock was obtained while returned was still false, so the lock came free during the sleep
    // and not after it ended.
    EXPECT_FALSE(returned) << ms;
    const auto stop = Clock::now();
    // The stop has to wake even the 9e18 ms sleep within 500 ms of being requested.
    universe->requestStop();
    script.join();
    EXPECT_LT(Clock::now() - stop, 500ms) << ms;
  }
}

TEST_F(ModulesTest, UtilitiesAnswerAsDocumented) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"return cv_utils.datetimeToLuaTime(62135596800000)", "0"},
      {"return cv_utils.datetimeToLuaTime(62135596801999)", "1"},
      {"return cv_utils.datetimeToString(62135596800007, '%Y', true)", "1970.7"},
      {"return cv_utils.datetimeToString(-5, '%Y', true)", "error: Invalid datetime."},
      {"return cv_utils.host_os()", "linux"},
      {"return cv_utils.calculateCRC16('123456789')", "19255"},
      {"return cv_utils.calculateCRC16('A')", "nil|Input string is not long enough to convert"},
      {"return cv_utils.base64_encode('')", ""},
      {"return cv_utils.base64_decode(cv_utils.base64_encode('a\\0b'))", std::string("a\0b", 3).c_str()},
      {"return cv_utils.uri_encode('http://h/a b')", "http://h/a%20b"},
      {"return cv_utils.serializeTable({ a = 1 })", "{ a=1, }"},
      {"return cv_utils.deserializeTable('{ a=1, }').a", "1"},
      {"return cv_utils.deserializeTable('{')", "[string \"return {\"]:1: unexpected symbol near '<eof>'|nil"},
      {"return cv_utils.currentTime() > 63800000000000", "true"},
      {"return cv_utils.thread_id() > 0", "true"},
      {"return cv_utils.psleep(1) >= 0", "true"},
      {"return cv_utils.psleep(-1e15) >= 0", "true"},
      {"return type(ps_utils), ps_utils == cv_utils", "table|true"},
  };
  // Datetimes are in milliseconds: 62135596800000 maps to Lua time 0, and 1999 ms more maps only
  // to 1, so datetimeToLuaTime drops the milliseconds. datetimeToString with true appends them,
  // giving 1970.7 for 7 ms. A malformed string passed to deserializeTable comes back as a message
  // value, not as a raised error.
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
}

TEST_F(ModulesTest, WrongArgumentCountsRaiseAndWrongTypesAnswerInvalidParameter) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"return cv_utils.datetimeToLuaTime()", "error: This functon requires at least 1 parameters"},
      {"return cv_utils.datetimeToLuaTime(1, 2)", "error: This functon only can handle 1 parameters"},
      {"return cv_utils.datetimeToString(1, '', true, 4)", "error: This functon only can handle 3 parameters"},
      {"return cv_utils.psleep()", "error: The 'psleep' command requires delay setting in milliseconds."},
      {"return cv_utils.calculateCRC16()", "error: This functon requires at least 1 parameters"},
      {"return cv_utils.uri_decode('a', 'b')", "error: This functon only can handle 1 parameters"},
      {"return cv_utils.base64_encode({})", "nil|Invalid parameter"},
      {"return cv_utils.base64_decode(true)", "nil|Invalid parameter"},
      {"return cv_utils.serializeTable('x')", "nil|Invalid parameter"},
      {"return cv_utils.deserializeTable({})", "nil|Invalid parameter"},
      {"return cv_utils.calculateCRC16({})", "nil|Invalid parameter"},
      {"return cv_utils.uri_encode(nil)", "nil|Invalid parameter"},
      {"return logger.info('o')", "error: bad argument #2 to 'info' (string expected, got no value)"},
      {"return log.info({}, 'x')", "error: bad argument #1 to 'info' (string expected, got table)"},
      {"local l = log.new('o') return l:info('x')", "error: bad argument #1 to 'info' (string expected, got table)"},
      {"return log.info('o', '%d', 'x')", "error: bad argument #2 to '?' (number expected, got string)"},
      {"cv_mutex.unlock() cv_mutex.lock() cv_mutex.unlock() return 'ok'", "ok"},
  };
  // Too few or too many arguments raise an error, while an argument of the wrong type returns nil
  // and "Invalid parameter". An object from log.new is called with a dot: l:info passes the object
  // as argument 1, and that is refused. cv_mutex.unlock with no lock held returns normally.
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
}

TEST_F(ModulesTest, EncryptedValuesRoundTripThroughTheKeyStore) {
  // The key store is pointed at an empty temporary directory before the first encryption.
  test::TempDir keys;
  setKeyStoreDirectory(keys.path());
  const std::string encrypted = run("return cv_utils.aes_encrypt('secret')");
  EXPECT_TRUE(encrypted.starts_with("DP:")) << encrypted;
  const struct {
    std::string source;
    const char* result;
  } cases[] = {
      {"return cv_utils.aes_decrypt('" + encrypted + "')", "secret"},
      {"return cv_utils.aes_decrypt('unused', true, '" + encrypted + "')", "secret"},
      {"return cv_utils.aes_decrypt(false, '" + encrypted + "')", "nil|Decryption error"},
      {"return cv_utils.aes_decrypt('DP:AAAA')", "nil|Decryption error"},
      {"return cv_utils.aes_encrypt('')", "nil|Encryption error"},
      {"return cv_utils.aes_encrypt(true)", "nil|Invalid parameter"},
      {"return cv_utils.aes_decrypt({})", "nil|Invalid parameter"},
      {"return cv_utils.aes_encrypt('a', true, 'b', 'c')", "error: This functon only can handle 3 parameters"},
  };
  // Encrypted text starts with "DP:". When the second argument is true the third argument is the
  // one decrypted, and false in that place gives a decryption error. An empty string cannot be
  // encrypted.
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
  // Failed decryptions are also logged under the function's name.
  EXPECT_NE(logText().find("lua_utils::l_aes_decrypt: Error decrypting string - "), std::string::npos);
}

TEST_F(ModulesTest, LoggerModulesWriteOneLinePerCall) {
  // The chunk returns nothing and raises nothing, including data_bytes given a number, so run
  // gives the empty string.
  ASSERT_EQ(run("log.info('Pump', 'level %d of %s', 5, 'tank')"
                " logger.warn('Pump', '50% done') logger.warn('Pump', '50%% done')"
                " log.data_bytes('Pump', '\\1\\255') log.data_bytes('Pump', 5)"
                " local l = log.new('Pump') l.error('fail %s', 'x') cv_logger.audit('Pump', 'plain %s')"),
            "");
  const std::string text = logText();
  for (const char* line : {"[INFO ] ", "Pump: level 5 of tank\n", "[WARN ] ", "Pump: 50$ done\n", "Pump: 50% done\n",
                           "[TRACE] ", "Pump: 0x01 0xFF \n", "[ERROR] ", "Pump: fail x\n", "[AUDIT] ",
                           "Pump: plain $s\n"}) {
    // "50% done" is logged as "50$ done", "50%% done" as "50% done", and audit's "plain %s" given
    // no argument as "plain $s". data_bytes writes each byte as 0x.. at TRACE level.
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(ModulesTest, DirectoryModuleAndArchivesLogWithTheirOrigins) {
  // A path in the log directory that is never created, so both calls below fail.
  const std::string missing = logs->file("no-such");
  // listFiles raises for the missing directory, and pcall absorbs that. decompress of the missing
  // archive returns nil, the chunk's only value.
  ASSERT_EQ(run("pcall(cv_dir.listFiles, '" + missing + "') return cv_dir.decompress('" + missing + ".zip', '" +
                missing + "')"),
            "nil");
  const std::string text = logText();
  const std::string lines[] = {"luaDirectoryBindings::l_listFiles: Invalid directory\n", "[ERROR] ",
                               "Zip::decompress: Error opening file " + missing + ".zip\n"};
  // Each module logs its failure with its own origin, and the archive failure appears at ERROR
  // level.
  for (const std::string& line : lines) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

TEST_F(ModulesTest, ConversionLogsDecodingsAndFailures) {
  ASSERT_EQ(run("cv_convert.toFloat('\\255\\128\\0\\0') cv_convert.toFloat('\\63\\128\\0\\0')"
                " cv_convert.toInt16('\\255\\254') cv_convert.toUint32('\\1\\2\\3\\4')"
                " cv_convert.toMaskedBitmap16('\\0\\12', 2, 2) cv_convert.toMaskedBitmap16('\\0\\12', 10, 8)"
                " cv_convert.toInt32({}) cv_convert.toUint16('\\1') cv_convert.toString('A', 2)"),
            "");
  // Worked decodings from the log lines: bytes FF 80 00 00 have sign 1, exponent 255 and mantissa
  // 0, so they are logged as illegal and FLT_MAX is returned. 3F 80 00 00 gives 1.0, FF FE as
  // int16 gives -2, and 01 02 03 04 gives 16909060. 0x000C masked at bit offset 2 for 2 bits gives
  // 3, while offset 10 plus length 8 passes 16 bits.
  const std::string text = logText();
  for (const char* line :
       {"ps_convert:toFloat: Illegal floating point conversion. s = 1, e = 255, mant = 0.000000.  Returning FLT_MAX "
        "(340282346638528859811704183484516925440.000000)\n",
        "ps_convert:toFloat: s = 0, e = 127, mant = 0.000000.  Returning 1.000000E+00\n",
        "ps_convert:toInt16: returning -2\n", "ps_convert:toUint32: returning 16909060\n",
        "ps_convert:maskBitmap: returning 3\n", "lua_convert::l_toMaskedBitmap16: Offset + length exceeds 16 bits\n",
        "lua_convert::l_toInt32: Input parameter is not a string\n",
        "lua_convert::l_toUint16: Input string is not long enough to convert\n",
        "lua_convert::l_toString: Input string is less than max length\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // At least one of these failures is logged at ERROR level.
  EXPECT_NE(text.find("[ERROR] "), std::string::npos);
}

// The stream form of the info table held by the global `name`.
std::string streamOfGlobal(lua_State* L, const char* name) {
  lua_getglobal(L, name);
  const cvInfoTable* table = infoTableAt(L, -1);
  lua_pop(L, 1);
  // A null from infoTableAt gives "(no table)", so a missing global fails the comparison instead
  // of being dereferenced.
  if (table == nullptr) return "(no table)";
  // cvStream_Delete frees the stream on every return path.
  std::unique_ptr<cvStream, decltype(&cvStream_Delete)> stream(cvStream_Create(), &cvStream_Delete);
  if (cvInfoTable_ToStream(table, stream.get()) != kCvOk) return "(not written)";
  // The length the module keeps on the table must equal the bytes written, since writeTable
  // reserves by it.
  EXPECT_EQ(table->length, stream->used);
  return std::string(reinterpret_cast<const char*>(stream->buffer.get()), stream->used);
}

TEST_F(ModulesTest, InfoTablesBuiltInLuaHaveTheirBinaryForm) {
  ASSERT_EQ(run("local shape = cv_datashape.createDataShape('name', 'string', 'pump name')"
                " shape:addField('flag', 'BOOLEAN', nil, { { name = 'unit', baseType = 'STRING', value = 'x' } })"
                " shape:addField('v', 'VARIANT')"
                " items = cv_infotable.createInfoTable(shape)"
                " return items:addRow({ name = 'pump', v = { baseType = 'NUMBER', value = 3 } })"),
            "true");
  // Octal escapes: 011 is 9, 022 is 18 (VARIANT), 100 and 010 start the double 3.0.
  const char expected[] =
      "\1\4name\011pump name\0\0\0"                // STRING field with a description
      "\1\4flag\0\2\0\1\4unit\0\1x"                // BOOLEAN field, one STRING aspect
      "\1\1v\0\022\0\0"                            // VARIANT field
      "\0"                                         // end of the data shape
      "\1\0\3\0\4pump\2\0\1\100\010\0\0\0\0\0\0"  // the row: "pump", false, 3.0
      "\0";                                        // end of the rows
  // Each shape entry is written as marker, name, description, base type byte and a two-byte aspect
  // count. flag's one aspect is its name plus a STRING primitive: type 0, length 1, "x". The row
  // holds its marker and a field count of 3, then "pump" as type 0 and flag, not given to addRow,
  // as type 2 with byte 0. Last comes v's value as type 1 with the eight bytes of 3.0 and no
  // VARIANT byte in front.
  EXPECT_EQ(streamOfGlobal(L, "items"), std::string(expected, sizeof expected - 1));

  ASSERT_EQ(run("copy = cv_infotable.createInfoTable(cv_datashape.createDataShape('a', 'NUMBER', 'about a'):clone())"),
            "");
  const char copied[] = "\1\1a\7about a\1\0\0\0\0";
  // The clone keeps the name, the description and the NUMBER base type (byte 1). With no rows, the
  // shape's end marker is followed at once by the rows' end marker.
  EXPECT_EQ(streamOfGlobal(L, "copy"), std::string(copied, sizeof copied - 1));
}

TEST_F(ModulesTest, InfoTableModuleLogsWhatItRefuses) {
  ASSERT_EQ(run("local s = cv_datashape.createDataShape('f', 'BOOLEAN') s:addField('g', 'STRING')"
                " s:addField('t', 'TIMESPAN') s:addField('l', 'LONG')"
                " local t = cv_infotable.createInfoTable(s) t:addRow({ f = true })"
                " t:addRow({ f = true, g = 'x', t = 1 }) t:addRow({ f = true, g = 'x', l = 1 })"
                " t:getValueFromRow('f', 0)"
                " local u = cv_infotable.createInfoTable(cv_datashape.createDataShape('n', 'NUMBER'))"
                " u:addRow({ n = 1 }) u:getValueFromRow('zz', 1)"
                " cv_infotable.createInfoTable({}) cv_datashape.createDataShape('a', 'NUMBER', 'd',"
                " { { name = 'broken', baseType = 'LOCATION', value = {} } })"),
            "");
  const std::string text = logText();
  // The first addRow supplies one of the four fields and is refused. createInfoTable from a plain
  // table lacks a data shape. The LOCATION aspect is logged as unhandled and then skipped with a
  // null value.
  for (const char* line : {
           "[TRACE] ",
           "l_dsAddField: Added field to datashape\n",
           "[ERROR] ",
           "cv_infoTable:l_addRow: Only found 1 valid row entries.  4 required\n",
           "[WARN ] ",
           "cv_infoTable:luaInfoTable::luaToPrimitive: TIMESPAN Not handled yet\n",
           "cv_infoTable:luaInfoTable::luaToPrimitive: Invalid type specified: 23\n",
           "cv_infoTable:l_addRow: Error converting field t to primitive\n",
           "cv_infoTable:l_itGetValueFromRow: Invalid row: 0\n",
           "cv_infoTable:l_itGetValueFromRow: Error getting field zz from row: 1\n",
           "cv_infoTable:createInfoTableFromLuaTable: Missing datashape\n",
           "cv_infoTable:l_itCreate: Error creating infotable from lua table\n",
           "cv_infoTable:luaInfoTable::addAspectsFromTable: Unhandled base type 'LOCATION' for aspect\n",
           "cv_infoTable:luaInfoTable::addAspectsFromTable: NULL primitive value.  Skipping aspect broken\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
}

// Registration itself is shown working end to end by the REST tests.
TEST_F(ModulesTest, RegisterCallbackRaisesForWhatItCannotRegister) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"return cv_http.registerCallback('/a')", "error: This functon requires at least 2 parameters"},
      {"return cv_http.registerCallback('/a', 'f', 3)", "error: This functon only can handle 2 parameters"},
      {"return cv_http.registerCallback('/a', 'f')", "error: Could not get script name"},
      {"p_data = { name = 's' } return cv_http.registerCallback('/a', 'f')",
       "error: Error getting script resource instance"},
  };
  // Argument counts are checked first, then the script name in p_data, then the registry. The
  // plain state has neither p_data nor a registry.
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;

  // The registry is the one of the script's universe.
  ScriptResource registry;
  // The universe is built with the registry, so cv_http finds that registry through the universe's
  // state.
  LuaUniverse universe(&registry);
  std::lock_guard locked(universe);
  // run works on L, so L is switched to the universe's state for the next calls and restored
  // below. That way TearDown closes the state SetUp created and not the universe's.
  lua_State* plain = std::exchange(L, universe.state());
  luaL_openlibs(L);
  openHostModules(L);
  EXPECT_EQ(run("p_data = { name = 's' } return cv_http.registerCallback('/a', '')"),
            "error: Error in path or function");
  EXPECT_EQ(run("p_data = { name = 's' } return cv_http.registerCallback({}, 'f')"),
            "error: Error in path or function");
  // ps_http is the same module under another name, and a valid path and function register with
  // "Success" and 0.
  EXPECT_EQ(run("p_data = { name = 's' } return ps_http.registerCallback('a', 'f')"), "Success|0");
  L = plain;
}

// Requests that reach a server are tested end to end against real ones.
TEST_F(ModulesTest, HttpRequestsRaiseForBadCountsHostsAndPorts) {
  const struct {
    const char* source;
    const char* result;
  } cases[] = {
      {"return cv_http.get('h')", "error: This functon requires at least 2 parameters"},
      {"return cv_http.get('h', 1, '/', {}, 'q', 6)", "error: This functon only can handle 5 parameters"},
      {"return cv_http.post('h', 1, '/', 'd', {}, 6)", "error: This functon only can handle 5 parameters"},
      {"return cv_http.put('h', 1, '/', 'd', {}, 6)", "error: This functon only can handle 5 parameters"},
      {"return cv_http.delete('h', 1, '/', {}, 5)", "error: This functon only can handle 4 parameters"},
      {"return cv_http.get('', 80)", "error: Error allocating HTTP Client"},
      {"return cv_http.get({}, 80)", "error: Error allocating HTTP Client"},
      {"return cv_http.get('h', '80a')", "error: Error allocating HTTP Client"},
      {"return cv_http.get('h', 0)", "error: Error allocating HTTP Client"},
      {"return cv_http.get('h', 65536)", "error: Error allocating HTTP Client"},
      {"return cv_http.delete('h', nil)", "error: Error allocating HTTP Client"},
  };
  // Both wrong counts and bad hosts or ports raise errors. An empty host, a table host, and the
  // ports "80a", 0, 65536 and nil are all refused as "Error allocating HTTP Client".
  for (const auto& c : cases) EXPECT_EQ(run(c.source), c.result) << c.source;
}

}  // namespace
}  // namespace qrl
