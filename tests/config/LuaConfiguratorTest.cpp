/*
 * Exercises luaConfigurator and its helpers against real files in a temporary directory. Each test
 * writes etc/config.lua, optionally with .setup.lua and .customizations.lua beside it, builds a
 * configurator on it and calls initialize, then reads and changes settings through getItem,
 * setItem, writeItem and getFilteredConfigData. Values set with persist go to config.lua.p_data,
 * which a later configurator reads back on initialize. The helper tests pin down the Lua text
 * built for a key and how a setting's lines are found and rewritten. Injection tests feed keys and
 * values carrying a call that creates a file named pwned, so that file's absence shows no supplied
 * text ran as code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "LogCapture.h"
#include "TestSupport.h"
#include "config/LuaConfigKey.h"
#include "config/LuaConfigurator.h"
#include "config/LuaSettingLines.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

using test::LogCapture;

class LuaConfiguratorTest : public ::testing::Test {
 protected:
  // The etc directory must exist before load writes config.lua into it.
  void SetUp() override { std::filesystem::create_directory(etc("")); }
  std::string etc(const std::string& name) const { return temp.file("etc/" + name); }

  // A configurator on etc/config.lua holding `content`, initialized.
  std::unique_ptr<luaConfigurator> load(const std::string& content) {
    test::writeFile(configPath, content);
    auto config = std::make_unique<luaConfigurator>(configPath);
    EXPECT_EQ(config->initialize(), 0);
    return config;
  }
  bool pwned() const { return std::filesystem::exists(temp.file("pwned")); }
  // A Lua call that leaves a trace if an injection ever runs; without dots, so that it stays
  // within one key part.
  std::string payload() const {
    // Running it creates the pwned file and closes it at once, so the file's existence alone is
    // the trace pwned() checks.
    return "(function() local f = io['open']('" + temp.file("pwned") + "', 'w') f['close'](f) end)()";
  }

  test::TempDir temp;
  // Both paths are built from temp, which is declared earlier and so is constructed first.
  std::string configPath = etc("config.lua");
  std::string persistedPath = etc("config.lua.p_data");
};

// Keys are trimmed. One part maps to scripts['k'], and persist prefixes p_data. With more parts,
// only the first level is made a table when it is not one. A two-part key starting with script
// names that entry's file field, but with three parts script is an ordinary name. Every part is a
// single-quoted literal with quotes escaped, so a key cannot close the bracket.
TEST(LuaConfigKey, StatementTargetsUseEscapedLiterals) {
  struct Case {
    const char* key;
    bool persist;
    const char* target;
  } cases[] = {
      {"rap_port", false, "scripts['rap_port']"},
      {" rap_port\t", true, "p_data.scripts['rap_port']"},
      {"myscript.interval", false,
       "if type(scripts['myscript']) ~= 'table' then scripts['myscript'] ={} end scripts['myscript']['interval']"},
      {"script.pump", true,
       "if type(p_data.scripts['pump']) ~= 'table' then p_data.scripts['pump'] ={} end p_data.scripts['pump']['file']"},
      {"a.b.c", false, "if type(scripts['a']) ~= 'table' then scripts['a'] ={} end scripts['a']['b']['c']"},
      {"x']=1 os_exit() --", false, "scripts['x\\']=1 os_exit() --']"},
      {"script.a.b", false,
       "if type(scripts['script']) ~= 'table' then scripts['script'] ={} end "
       "scripts['script']['a']['b']"},
  };
  for (const Case& c : cases) {
    const auto parts = splitConfigKey(c.key);
    ASSERT_TRUE(parts) << c.key;
    EXPECT_EQ(assignmentTarget(*parts, c.persist), c.target);
  }
  // Empty or blank keys, and keys with an empty part at the start, middle or end, are refused.
  for (const char* invalid : {"", " \t", "a..b", ".a", "a."}) EXPECT_FALSE(splitConfigKey(invalid)) << invalid;
}

// Every assignment of the key to a one-line string literal, long brackets included, becomes the
// new statement. It keeps a trailing comment after one space plus the line end, and drops a
// semicolon. Assignments inside comments or long strings do not count; with none left, the
// statement is appended. If any real assignment is something else, the content comes back
// unchanged as kNotALiteral. That covers a string over several lines, concatenation, a line
// continuation, a number, a second statement on the line, or a later non-literal one.
TEST(LuaSettingLines, OnlySingleLineStringLiteralsAreRewritten) {
  using enum SettingRewrite;
  struct Case {
    const char* content;
    SettingRewrite outcome;
    const char* rewritten;  // null: the content unchanged
  } cases[] = {
      {"scripts.k = \"old\" -- c\n", kReplaced, "scripts.k=\"N\" -- c\n"},
      {"scripts.k = 'o\\'ld';\nscripts.j = 1\n", kReplaced, "scripts.k=\"N\"\nscripts.j = 1\n"},
      {"scripts.k = [==[a]]'b]==]  -- c\r\nx = 1", kReplaced, "scripts.k=\"N\" -- c\r\nx = 1"},
      {"scripts.k = \"a\"\nand_more = 1\n", kReplaced, "scripts.k=\"N\"\nand_more = 1\n"},
      {"--[==[\nscripts.k = 'commented'\n]==]\nscripts.k = 'a' --[[ note\nscripts.k = 'in the note' ]]\n", kReplaced,
       "--[==[\nscripts.k = 'commented'\n]==]\nscripts.k=\"N\" --[[ note\nscripts.k = 'in the note' ]]\n"},
      {"x = [[\nscripts.k = 'in a string'\n]]\n", kAppended,
       "x = [[\nscripts.k = 'in a string'\n]]\nscripts.k=\"N\"\n"},
      {"", kAppended, "scripts.k=\"N\"\n"},
      {"scripts.k = [[pw-line1\npw-line2]]\n", kNotALiteral, nullptr},
      {"scripts.k = \"pw\" ..\n\"Tail\"\n", kNotALiteral, nullptr},
      {"scripts.k = \"pw\"\n  .. \"Tail\"\n", kNotALiteral, nullptr},
      {"scripts.k = \"pw\" -- c\n--[[ between ]] -- more\n  or \"x\"\n", kNotALiteral, nullptr},
      {"scripts.k = \"pw\\\nline2\"\n", kNotALiteral, nullptr},
      {"scripts.k = 42\n", kNotALiteral, nullptr},
      {"scripts.k = \"a\" scripts.j = 1\n", kNotALiteral, nullptr},
      {"scripts.k = 'a'\nscripts.k = os.getenv('K')\n", kNotALiteral, nullptr},
      // A chunk's return is its last statement: a new setting goes before it.
      {"scripts.j = 1\nreturn scripts\n", kAppended, "scripts.j = 1\nscripts.k=\"N\"\nreturn scripts\n"},
      {"x = {}\nreturn {\n  x = x,\n}", kAppended, "x = {}\nscripts.k=\"N\"\nreturn {\n  x = x,\n}"},
      {"function f()\nreturn 1\nend\n", kAppended, "function f()\nreturn 1\nend\nscripts.k=\"N\"\n"},
      {"returned = 1\n", kAppended, "returned = 1\nscripts.k=\"N\"\n"},
  };
  // Appending puts the statement before a return that is the chunk's last statement. A return
  // inside a function, or a name that only begins with return, does not count.
  for (const Case& c : cases) {
    SettingRewrite outcome;
    const std::string result = replaceSettingLines(c.content, "scripts.k", "scripts.k=\"N\"", outcome);
    EXPECT_EQ(outcome, c.outcome) << c.content;
    EXPECT_EQ(result, c.rewritten != nullptr ? c.rewritten : c.content) << c.content;
  }
}

// A value the rewriter cannot replace leaves the file as it was and returns 0 with a warning. The
// warning does not quote the old value.
TEST_F(LuaConfiguratorTest, WriteItemLeavesOtherFormsOfAValueWithAWarning) {
  LogCapture log;
  const std::string original = "scripts.rap_password = [[pw-line1\npw-line2]]\n";
  auto config = load(original);
  EXPECT_EQ(config->writeItem("rap_password", "DP:abc", false), 0);
  EXPECT_EQ(test::readFile(configPath), original);
  EXPECT_NE(log.text().find("[WARN ]"), std::string::npos);
  EXPECT_EQ(log.text().find("pw-line"), std::string::npos);
}

// The file is loaded again to show that the line inserted before the return runs and sets the
// value.
TEST_F(LuaConfiguratorTest, WriteItemNeverLeavesAFileThatNoLongerRuns) {
  auto config = load("scripts.rap_host = 'h'\nreturn scripts\n");
  ASSERT_EQ(config->writeItem("data_security_key_hash", "abc", false), 0);
  auto reloaded = load(test::readFile(configPath));
  EXPECT_EQ(reloaded->getItem("data_security_key_hash"), "abc");

  // No place is left for a new line after a return that ends the file on the same line.
  LogCapture log;
  // Here the return shares its line with another statement, so nothing can go before it. writeItem
  // returns -1, keeps the file and logs an error.
  const std::string original = "scripts.rap_host = 'h' return scripts\n";
  config = load(original);
  EXPECT_EQ(config->writeItem("data_security_key_hash", "abc", false), -1);
  EXPECT_EQ(test::readFile(configPath), original);
  EXPECT_NE(log.text().find("[ERROR]"), std::string::npos);
}

// Files run against one scripts table in the order .setup.lua, config.lua, .customizations.lua, as
// the order value shows. The tables named in the loop already exist when config.lua runs.
TEST_F(LuaConfiguratorTest, InitializeRunsTheFilesInOrderAndTakesOverEdgeServerValues) {
  test::writeFile(etc(".setup.lua"), "scripts.order = 'setup'\n");
  test::writeFile(etc(".customizations.lua"), "scripts.order = scripts.order .. ',customizations'\n");
  auto config = load(
      "scripts.order = scripts.order .. ',config'\n"
      "for _, t in ipairs({ extension, subscription, command, usage, node, agent, file, tunnel, freeway, thing,\n"
      "                     http, logger }) do assert(type(t) == 'table') end\n"
      "jid = 'edge@corvantis.example' password = 'secret'\n"
      "agent.host = '0.0.0.0' agent.port = 8443\n"
      "rap_host = 'a global, not a setting'\n"
      "scripts.rap_host = 'overridden' scripts.flag = true scripts.ratio = 0.5\n");
  EXPECT_EQ(config->getItem("order"), "setup,config,customizations");
  EXPECT_EQ(config->getItem("rap_userid"), "edge");
  EXPECT_EQ(config->getItem("rap_password"), "secret");
  EXPECT_EQ(config->getItem("rap_host"), "localhost");
  EXPECT_EQ(config->getItem("rap_port"), "8443");
  EXPECT_EQ(config->getItem("flag"), "true");
  EXPECT_EQ(config->getItem("ratio"), "0.5");
  EXPECT_EQ(config->getItem("missing"), "");

  // With an empty part before '@' the whole jid is the user id. Other hosts are taken unchanged,
  // and an unset port stays empty.
  auto whole = load("jid = '@first' agent.host = 'edge.local'\n");
  EXPECT_EQ(whole->getItem("rap_userid"), "@first");
  EXPECT_EQ(whole->getItem("rap_host"), "edge.local");
  EXPECT_EQ(whole->getItem("rap_port"), "");
}

// Each case starts with only the helper files it names. Load and run errors are reported per file,
// config.lua's own error text is logged, and a non-table scripts also fails. After any failure no
// setting is readable.
TEST_F(LuaConfiguratorTest, InitializeFailsOnBrokenFilesNamingTheFileAndTheError) {
  struct Case {
    const char* setup;
    const char* config;
    const char* customizations;
    const char* message;
  } cases[] = {
      {"scripts.x = ", "", nullptr, "Error while loading setup file "},
      {"error('setup failed')", "", nullptr, "Error executing setup file "},
      {nullptr, "scripts.x = = 1", nullptr, "Error while loading file "},
      {nullptr, "error('boom here')", nullptr, "boom here"},
      {nullptr, "scripts = 5", nullptr, "the global 'scripts' is not a table"},
      {nullptr, "", "error('late')", "Error executing customizations file "},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::filesystem::remove(etc(".setup.lua"));
    std::filesystem::remove(etc(".customizations.lua"));
    if (c.setup != nullptr) test::writeFile(etc(".setup.lua"), c.setup);
    if (c.customizations != nullptr) test::writeFile(etc(".customizations.lua"), c.customizations);
    test::writeFile(configPath, c.config);
    luaConfigurator config(configPath);
    EXPECT_EQ(config.initialize(), -1) << c.message;
    const std::string text = log.text();
    EXPECT_NE(text.find(c.message), std::string::npos) << c.message << "\n" << text;
    EXPECT_EQ(config.getItem("x"), "");
  }
  // A missing file and an empty path both fail initialize, each with its own message.
  LogCapture log;
  EXPECT_EQ(luaConfigurator(etc("missing.lua")).initialize(), -1);
  EXPECT_EQ(luaConfigurator("").initialize(), -1);
  const std::string text = log.text();
  EXPECT_NE(text.find("File " + etc("missing.lua") + " not found. msg: "), std::string::npos) << text;
  EXPECT_NE(text.find("Empty config file"), std::string::npos) << text;
}

// Each value is read back right after it is set. Persisted values go to p_data and shadow those
// set without persist.
TEST_F(LuaConfiguratorTest, ItemsSetAreReadBack) {
  auto config = load("scripts.pump = { file = 'pump.lua', interval = 5 }\n");
  struct Case {
    const char* key;
    const char* value;
    bool persist;
    const char* readBack;
  } cases[] = {
      {"rap_port", "8000", false, "8000"},
      {"pump.interval", "10", false, "10"},
      {"pump.interval", "20", true, "20"},
      {"script.pump", "other.lua", false, "other.lua"},
      {"script.fresh", "fresh.lua", true, "fresh.lua"},
      {"fresh.limits", "{ max=3, }", true, "{ max=3, }"},
      {"quote", "it's \"quoted\" \\ C:\\dir\nline two", false, "it's \"quoted\" \\ C:\\dir\nline two"},
      {"pump.empty", "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(config->setItem(c.key, c.value, c.persist), 0) << c.key;
    EXPECT_EQ(config->getItem(c.key), c.readBack) << c.key;
  }
  // Setting script.pump earlier wrote the pump table's file field.
  EXPECT_EQ(config->getItem("pump.file"), "other.lua");
  EXPECT_EQ(config->getItem("pump", "."), "");  // an empty last part is no key

  // A function's source is stored and read back as text.
  ASSERT_EQ(config->setItem("pump.double", "function(x) return x * 2 end", false), 0);
  EXPECT_EQ(config->getItem("pump.double"), "function(x) return x * 2 end");

  // "nil" with persist drops only the persisted value, so the 10 set without persist shows again.
  EXPECT_EQ(config->setItem("pump.interval", "nil", true), 0);  // removes the persisted value
  EXPECT_EQ(config->getItem("pump.interval"), "10");
  // removeItem clears the value, which then reads as empty.
  EXPECT_EQ(config->removeItem("fresh.limits"), 0);
  EXPECT_EQ(config->getItem("fresh.limits"), "");
  // Empty keys, empty parts and a key below a string field fail with -1.
  EXPECT_EQ(config->setItem("", "x", false), -1);
  EXPECT_EQ(config->setItem("a..b", "x", false), -1);
  EXPECT_EQ(config->setItem("pump.file.deeper", "x", false), -1) << "a string cannot hold fields";
}

// Keys with quotes, brackets and long-bracket markers become plain key parts. Each is set and read
// back under exactly the same text.
TEST_F(LuaConfiguratorTest, InjectionsInKeysAndValuesStayInert) {
  auto config = load("scripts.a = {}\n");
  const std::string code = payload();
  const std::string keys[] = {"x'] = 1 " + code + " --", "a.x'] " + code + " scripts['y", "a.]] " + code + " --[["};
  for (const std::string& key : keys) {
    EXPECT_EQ(config->setItem(key, "v", false), 0) << key;
    EXPECT_EQ(config->getItem(key), "v") << key;
  }
  // Values that try to leave a quoted string are stored as text and read back unchanged.
  const std::string values[] = {"' .. " + code + " .. '", "\\' " + code + " --", "x\n" + code + "\n", "]] " + code};
  for (const std::string& value : values) {
    EXPECT_EQ(config->setItem("a.v", value, true), 0) << value;
    EXPECT_EQ(config->getItem("a.v"), value);
  }
  // Values shaped like a table or function are refused with -1 when a call sits inside or an
  // expression follows.
  const std::string refused[] = {"{ " + code + " }",
                                 "{ x = (function() " + code + " end)() }",
                                 "{}, " + code,
                                 "function() end, " + code,
                                 "function() end " + code,
                                 "function() end or " + code};
  for (const std::string& value : refused) EXPECT_EQ(config->setItem("a.t", value, false), -1) << value;
  EXPECT_FALSE(pwned());

  // The last stored value comes back with its payload text intact, and nothing ran while p_data
  // loaded.
  auto reloaded = load("scripts.a = {}\n");  // the persisted values read back as data
  EXPECT_EQ(reloaded->getItem("a.v"), values[std::size(values) - 1]);
  EXPECT_FALSE(pwned());
}

// p_data lines outside the scripts table are kept, ahead of it, and all settings go on one scripts
// line. The file thus has three line breaks.
TEST_F(LuaConfiguratorTest, PersistedValuesSurviveARestartAndForeignLinesSurviveRewrites) {
  test::writeFile(persistedPath, "-- kept comment\nscripts={ old={ file=\"old.lua\", }, }\nlocal note = 1");
  auto config = load("scripts.pump = { file = 'pump.lua' }\n");
  // script.old reads the file field of the persisted old table.
  EXPECT_EQ(config->getItem("script.old"), "old.lua");
  ASSERT_EQ(config->setItem("pump.count", "3", true), 0);
  ASSERT_EQ(config->setItem("pump.table", "{ [1]='a', n={ x=true, }, }", true), 0);
  ASSERT_EQ(config->setItem("script.added", "added.lua", true), 0);
  ASSERT_EQ(config->setItem("pump.fn", "function() return 'persisted' end", true), 0);
  ASSERT_EQ(config->setItem("old.file", "nil", true), 0);
  std::string content = test::readFile(persistedPath);
  EXPECT_TRUE(content.starts_with("-- kept comment\nlocal note = 1\nscripts={ ")) << content;
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 3) << content;

  // Lines another program adds are kept by the next rewrite.
  struct stat before {};
  ::stat(persistedPath.c_str(), &before);
  test::writeFile(persistedPath, "-- added by hand\n" + content);
  // The modification time is set 5 seconds after the earlier one, so the hand edit shows in the
  // timestamp as well as the content.
  struct timespec times[2] = {before.st_mtim, {before.st_mtim.tv_sec + 5, 0}};
  ::utimensat(AT_FDCWD, persistedPath.c_str(), times, 0);
  ASSERT_EQ(config->setItem("pump.count", "4", true), 0);
  content = test::readFile(persistedPath);
  EXPECT_TRUE(content.starts_with("-- added by hand\n-- kept comment\nlocal note = 1\nscripts={ ")) << content;

  // Setting the current value again does not touch the file.
  test::writeFile(persistedPath, content + "-- marker\n");
  // The value equals the stored one, so the file, marker included, is not rewritten.
  EXPECT_EQ(config->setItem("pump.count", "4", true), 0);
  EXPECT_EQ(test::readFile(persistedPath), content + "-- marker\n");

  config.reset();
  auto restarted = load("scripts.pump = { file = 'pump.lua' }\n");
  EXPECT_EQ(restarted->getItem("pump.count"), "4");
  // Persisted tables are written back in one form: string values in double quotes and keys in
  // brackets.
  EXPECT_EQ(restarted->getItem("pump.table"), "{ [1]=\"a\", n={ x=true, }, }");
  EXPECT_EQ(restarted->getItem("script.added"), "added.lua");
  EXPECT_EQ(restarted->getItem("pump.fn"), "function() return 'persisted' end") << "a function's source stays source";
  // old.file was removed with "nil". script.pump comes from config.lua because no persisted value
  // shadows it.
  EXPECT_EQ(restarted->getItem("old.file"), "");
  EXPECT_EQ(restarted->getItem("script.pump"), "pump.lua");
}

// Each broken p_data gives no persisted values, so only config.lua's one script is listed: cut
// off, holding a call, not a table, a NaN key or binary. The next persisted change writes a fresh
// scripts line; a broken line starting with scripts is replaced and any other line is kept.
TEST_F(LuaConfiguratorTest, BrokenPersistedDataLeavesItEmptyAndIsReplacedByTheNextChange) {
  const std::string broken[] = {
      "scripts={ a=", "scripts=" + payload(), "scripts={ a=" + payload() + " }",
      "scripts=5",    "scripts={ [0/0]=1 }",  std::string("garbage\0\xff", 9),
  };
  for (const std::string& content : broken) {
    test::writeFile(persistedPath, "-- header\n" + content + "\n");
    auto config = load("scripts.a = { file = 'a.lua' }\n");
    KeyedTextList scripts;
    EXPECT_EQ(config->getFilteredConfigData(scripts, "script."), 1) << content;
    ASSERT_EQ(config->setItem("a.x", "1", true), 0);
    EXPECT_EQ(test::readFile(persistedPath), content.starts_with("scripts")
                                                 ? "-- header\nscripts={ a={ x=1, }, }\n"
                                                 : "-- header\n" + content + "\nscripts={ a={ x=1, }, }\n");
  }
  // No payload ran, neither on load nor on rewrite.
  EXPECT_FALSE(pwned());
}

// A directory at the p_data path blocks the write, so setItem returns -1 but keeps the value.
// persistData writes it once the path is clear.
TEST_F(LuaConfiguratorTest, AFailedPersistIsRetriedByTheNextChange) {
  auto config = load("");
  std::filesystem::create_directories(persistedPath + "/blocker");  // renaming over it fails
  EXPECT_EQ(config->setItem("a.x", "1", true), -1);
  std::filesystem::remove_all(persistedPath);
  EXPECT_EQ(config->persistData(), 0);
  EXPECT_EQ(test::readFile(persistedPath), "scripts={ a={ x=1, }, }\n");
}

// setItems sets every item, then writes p_data once. A failed write is remembered, so the next
// call writes even though no value changes.
TEST_F(LuaConfiguratorTest, SetItemsWritesOnceAndRetriesAFailedWrite) {
  auto config = load("");
  const KeyedTextList items = {{"x", "1"}, {"t", "{ 2, }"}};
  std::filesystem::create_directories(persistedPath + "/blocker");
  EXPECT_EQ(config->setItems("a.", items, true), -1);
  EXPECT_EQ(config->getItem("a.x"), "1");
  std::filesystem::remove_all(persistedPath);
  // The values are already set; the file is still written this time.
  EXPECT_EQ(config->setItems("a.", items, true), 0);
  const std::string written = test::readFile(persistedPath);
  EXPECT_NE(written.find("x=1, "), std::string::npos) << written;
  EXPECT_NE(written.find("t={ [1]=2, }, "), std::string::npos) << written;

  // With values and file in step, an unchanged call leaves the file alone.
  test::writeFile(persistedPath, "-- marker\n");
  EXPECT_EQ(config->setItems("a.", items, true), 0);
  EXPECT_EQ(test::readFile(persistedPath), "-- marker\n") << "unchanged values leave the file alone";
  EXPECT_EQ(config->setItems("a.", {{"x", "nil"}, {"", "v"}}, true), -1) << "an empty key fails, the rest is set";
  // x was removed, so only t is written, on a line after the marker.
  EXPECT_EQ(test::readFile(persistedPath), "-- marker\nscripts={ a={ t={ [1]=2, }, }, }\n");
}

// p_data supplies b's persisted fields, c and mode. config.lua supplies a, b and two settings.
TEST_F(LuaConfiguratorTest, FilteredData) {
  test::writeFile(persistedPath,
                  "scripts={ b={ file=\"persisted-b.lua\", n=2, }, c={ file=\"c.lua\", }, mode=\"p\", }\n");
  auto config = load(
      "scripts.rap_host = 'h' scripts.flag = false\n"
      "scripts.a = { file = 'a.lua', interval = 5, [1] = 'first', [true] = 'skipped' }\n"
      "scripts.b = { file = 'b.lua', n = 1 }\n");
  KeyedTextList scripts;
  // "script." lists each script table's file field by name. b shows config.lua's file, while c
  // exists only in p_data.
  EXPECT_EQ(config->getFilteredConfigData(scripts, "script."), 3);
  EXPECT_EQ(scripts, (KeyedTextList{{"a", "a.lua"}, {"b", "b.lua"}, {"c", "c.lua"}}));

  // "_GLOBAL_" lists scalar settings, config.lua's first and then mode from p_data; tables are
  // left out.
  KeyedTextList settings;
  config->getFilteredConfigData(settings, "_GLOBAL_");
  EXPECT_EQ(settings, (KeyedTextList{{"rap_host", "h"}, {"flag", "false"}, {"mode", "p"}}));

  KeyedTextList a;
  // For a table prefix the fields are listed with keys as text: [1] as "1", while the boolean key
  // is skipped.
  EXPECT_EQ(config->getFilteredConfigData(a, "a."), 3);
  EXPECT_EQ(a, (KeyedTextList{{"1", "first"}, {"file", "a.lua"}, {"interval", "5"}}));
  KeyedTextList b;
  // A prefix without the trailing dot names the same table. b's fields come from p_data here.
  config->getFilteredConfigData(b, "b");
  EXPECT_EQ(b, (KeyedTextList{{"file", "persisted-b.lua"}, {"n", "2"}}));
  KeyedTextList none;
  // An empty or unknown prefix finds nothing and returns 0.
  EXPECT_EQ(config->getFilteredConfigData(none, ""), 0);
  EXPECT_EQ(config->getFilteredConfigData(none, "zzz."), 0);

  // removeFilteredItems drops b's persisted fields, which uncovers config.lua's.
  EXPECT_EQ(config->removeFilteredItems("b."), 0);
  KeyedTextList afterRemoval;
  config->getFilteredConfigData(afterRemoval, "b.");
  EXPECT_EQ(afterRemoval, (KeyedTextList{{"file", "b.lua"}, {"n", "1"}}));
}

// Both assignments of rap_password are rewritten, each keeping what follows its value; the final
// line also gains a newline. A key with no assignment is appended, with quote and newline escaped.
// A key with a space, or a Lua keyword, is refused.
TEST_F(LuaConfiguratorTest, WriteItemRewritesTheConfigurationFile) {
  const std::string original =
      "-- settings\n"
      "scripts.rap_password = \"pa--ss\"  -- the RAP password\r\n"
      "scripts.rap_host = 'h'\n"
      "scripts.rap_password=\"again\"";
  auto config = load(original);
  ASSERT_EQ(config->writeItem("rap_password", "DP:abc", false), 0);
  ASSERT_EQ(config->writeItem("data_security_key_hash", "q\"uote\n", false), 0);
  EXPECT_EQ(config->writeItem("rap_host", "h", false), 0);  // unchanged: no rewrite
  EXPECT_EQ(config->writeItem("bad key", "x", false), -1);
  EXPECT_EQ(config->writeItem("end", "x", false), -1);
  EXPECT_EQ(test::readFile(configPath),
            "-- settings\n"
            "scripts.rap_password=\"DP:abc\" -- the RAP password\r\n"
            "scripts.rap_host = 'h'\n"
            "scripts.rap_password=\"DP:abc\"\n"
            "scripts.data_security_key_hash=\"q\\\"uote\\n\"\n");
  EXPECT_EQ(config->getItem("rap_password"), "again") << "writeItem changes only the file";

  auto reloaded = load(test::readFile(configPath));
  EXPECT_EQ(reloaded->getItem("rap_password"), "DP:abc");
  EXPECT_EQ(reloaded->getItem("data_security_key_hash"), "q\"uote\n");
}

// log_level and loglevel both set the console level from a name in either case; an unknown name
// leaves it unchanged. The logger comes from getInstance for every test, so the old level is
// restored.
TEST_F(LuaConfiguratorTest, LogLevelKeysSetTheConsoleThreshold) {
  logger* log = logger::getInstance();
  ASSERT_NE(log, nullptr);
  const int saved = log->consoleLevel();
  auto config = load("");
  ASSERT_EQ(config->setItem("log_level", "AUDIT", false), 0);
  EXPECT_EQ(log->consoleLevel(), kAudit);
  ASSERT_EQ(config->setItem("loglevel", "debug", false), 0);
  EXPECT_EQ(log->consoleLevel(), kDebug);
  ASSERT_EQ(config->setItem("loglevel", "verbose", false), 0);
  EXPECT_EQ(log->consoleLevel(), kDebug);
  log->setConsoleLevel(saved);
}

// Setting the same secret twice, and a failed set below a string field, log nothing of the value,
// though the failure itself is logged.
TEST_F(LuaConfiguratorTest, SecretsNeverReachTheLog) {
  LogCapture log;
  auto config = load("scripts.a = { b = 'x' }\n");
  config->setItem("rap_password", "hunter2", false);
  config->setItem("rap_password", "hunter2", false);
  EXPECT_EQ(config->setItem("a.b.rap_password", "hunter3", false), -1);  // a.b is a string
  const std::string text = log.text();
  EXPECT_NE(text.find("Error executing command"), std::string::npos) << text;
  EXPECT_EQ(text.find("hunter"), std::string::npos) << text;
}

// Four threads each set, read back and list their own key 100 times, the even-numbered ones
// persisting. Every read must see that thread's last write, and at the end exactly four keys
// exist.
TEST_F(LuaConfiguratorTest, ConcurrentCallersSeeConsistentValues) {
  auto config = load("scripts.shared = {}\n");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&config, t] {
      const std::string key = "shared.k" + std::to_string(t);
      for (int i = 0; i < 100; ++i) {
        const std::string value = std::to_string(i);
        EXPECT_EQ(config->setItem(key, value, t % 2 == 0), 0);
        EXPECT_EQ(config->getItem(key), value);
        KeyedTextList entries;
        config->getFilteredConfigData(entries, "shared.");
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  KeyedTextList entries;
  EXPECT_EQ(config->getFilteredConfigData(entries, "shared."), 4);
}

}  // namespace
}  // namespace qrl
