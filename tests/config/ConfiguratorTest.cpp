/*
 * Exercises Configurator and standaloneCfg on real files in a temporary directory: parsing of
 * key=value lines, prefix filtering, writing changes back, removal, key validation and masking of
 * secrets in the log. Each test writes the file before initialize, which reads it. Persisted
 * setItem calls and removals rewrite the file, and readFile checks its exact text. When persisting
 * fails, the change still stays in memory.
 */
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "config/Configurator.h"
#include "logging/Logger.h"

namespace qrl {
namespace {

class ConfiguratorTest : public ::testing::Test {
 protected:
  void load(standaloneCfg& config, const std::string& content) {
    test::writeFile(path, content);
    ASSERT_EQ(config.initialize(), 0);
  }
  test::TempDir temp;
  std::string path = temp.file("host.cfg");
};

TEST_F(ConfiguratorTest, ParsesKeysValuesAndComments) {
  Configurator config(path);
  // Surrounding spaces and a trailing "--" comment are trimmed, and lines starting with "--" or
  // lacking '=' are skipped. Only the first '=' splits key from value, and the later dup wins,
  // leaving 4 items.
  test::writeFile(path,
                  "  log_level =  info  -- the level\n"
                  "-- rap_host=ignored\n"
                  "no equals sign here\n"
                  "a=b=c\n"
                  "dup=1\r\n"
                  "dup=2\n"
                  "empty=\n");
  ASSERT_EQ(config.initialize(), 0);
  EXPECT_EQ(config.getItem("log_level"), "info");
  EXPECT_EQ(config.getItem("rap_host"), "");
  EXPECT_EQ(config.getItem("a"), "b=c");
  EXPECT_EQ(config.getItem("dup"), "2");
  EXPECT_EQ(config.getItem("empty"), "");
  EXPECT_EQ(config.getItem("log_", "level"), "info");
  EXPECT_EQ(config.getItems()->size(), 4u);
}

TEST_F(ConfiguratorTest, InitializeFailsWithoutAReadableFile) {
  EXPECT_EQ(Configurator("").initialize(), -1);
  EXPECT_EQ(Configurator(temp.file("missing.cfg")).initialize(), -1);
}

TEST_F(ConfiguratorTest, FilteredData) {
  standaloneCfg config(path);
  load(config, "script.a.file=a.lua\nscript.b=x\nrap_host=h\n");
  KeyedTextList scripts;
  // The prefix is stripped from the returned keys; "_GLOBAL_" selects rap_host alone and leaves
  // out both script. keys.
  EXPECT_EQ(config.getFilteredConfigData(scripts, "script."), 2);
  EXPECT_EQ(scripts, (KeyedTextList{{"a.file", "a.lua"}, {"b", "x"}}));
  KeyedTextList globals;
  EXPECT_EQ(config.getFilteredConfigData(globals, "_GLOBAL_"), 1);
  EXPECT_EQ(globals.at("rap_host"), "h");
}

TEST_F(ConfiguratorTest, PersistedSetKeepsCommentsAndAppendsNewKeys) {
  standaloneCfg config(path);
  load(config, "-- header\nrap_host = old  -- where the edge server runs\nrap_port=1\n");
  // A persisted change rewrites its line in place as key=value and keeps the trailing comment
  // after one space, while a new key is appended. rap_port with persist false changes only memory,
  // so the file still says 1.
  EXPECT_EQ(config.setItem("rap_host", "new", true), 0);
  EXPECT_EQ(config.setItem("rap_timeout", "30", true), 0);
  EXPECT_EQ(config.setItem("rap_port", "2", false), 0);
  EXPECT_EQ(test::readFile(path),
            "-- header\nrap_host=new -- where the edge server runs\nrap_port=1\nrap_timeout=30\n");
  EXPECT_EQ(config.getItem("rap_port"), "2");

  standaloneCfg reread(path);
  ASSERT_EQ(reread.initialize(), 0);
  EXPECT_EQ(reread.getItem("rap_host"), "new");
  EXPECT_EQ(reread.getItem("rap_timeout"), "30");
}

// A line break would add a line of its own, and a key that the reader takes
// apart or trims would come back as another key.
TEST_F(ConfiguratorTest, PersistRefusesWhatTheFileCannotHoldOnOneLine) {
  const std::string original = "rap_host=h\nscript.x=x.lua\n";
  const std::pair<const char*, const char*> refused[] = {{"rap_host", "evil\nrap_password=known"},
                                                         {"script.x=y", "v"},
                                                         {"script.x\nrap_port", "1"},
                                                         {" padded", "v"},
                                                         {"--commented", "v"}};
  for (const auto& [key, value] : refused) {
    test::writeFile(path, original);
    Configurator config(path);
    ASSERT_EQ(config.initialize(), 0);
    EXPECT_EQ(config.setItem(key, value, true), -1) << key;
    EXPECT_EQ(test::readFile(path), original) << key;
    EXPECT_EQ(config.getItem(key), value) << key;  // the change stays in memory
  }
}

TEST_F(ConfiguratorTest, RemovalRewritesTheFileWithoutTheKey) {
  standaloneCfg config(path);
  load(config, "rap_host=h\nscript.a.file=a.lua\nscript.a.interval=5\nscript.b.file=b.lua\n");
  // Removing an absent key, or a prefix that matches nothing, returns -1; after the two successful
  // removals only script.b.file remains in the file.
  EXPECT_EQ(config.removeItem("rap_host"), 0);
  EXPECT_EQ(config.removeItem("rap_host"), -1);
  EXPECT_EQ(config.removeFilteredItems("script.a."), 0);
  EXPECT_EQ(config.removeFilteredItems("script.zzz."), -1);
  EXPECT_EQ(test::readFile(path), "script.b.file=b.lua\n");
  EXPECT_EQ(config.getItem("script.a.file"), "");
}

TEST_F(ConfiguratorTest, StandaloneAcceptsOnlyKnownKeysAndLevelNames) {
  standaloneCfg config(path);
  load(config, "script.pump=pump.lua\n");
  // log_level names match regardless of case, and "loglevel" is accepted too. script. keys take
  // any value, and "<name>.interval" passes only when script.<name> exists, as pump shows.
  struct Case {
    const char* key;
    const char* value;
    int expected;
  } cases[] = {{"log_level", "verbose", -1}, {"log_level", "Info", 0},    {"loglevel", "FORCE", 0},
               {"rap_port", "8000", 0},      {"rap_host", "anything", 0}, {"script.x.y", "anything", 0},
               {"unknown_key", "1", -1},     {"pump.interval", "5", 0},   {"other.interval", "5", -1}};
  for (const Case& c : cases) {
    EXPECT_EQ(config.validateItem(c.key, c.value), c.expected) << c.key << "=" << c.value;
  }
  // An invalid value is refused before it is stored, unlike the persistence failures, where memory
  // keeps the change.
  EXPECT_EQ(config.setItem("log_level", "verbose", false), -1);
  EXPECT_EQ(config.getItem("log_level"), "");
}

TEST_F(ConfiguratorTest, SecretsNeverReachTheLog) {
  logger* log = logger::getInstance();
  ASSERT_NE(log, nullptr);
  log->setProcessName("ConfigTest");
  // A console level above kForce keeps output off the console; the file takes everything from
  // kTrace up and is named after the process.
  log->setConsoleLevel(kForce + 1);
  log->setFileLevel(kTrace);
  log->setLogPublishDirectory(temp.path());
  standaloneCfg config(path);
  load(config, "rap_password = hunter2\nscript_resource_passphrase=open sesame\nrap_host=h\n");
  config.setItem("rap_password", "changed", false);
  ASSERT_TRUE(log->sync());
  const std::string content = test::readFile(temp.file("ConfigTest_log1.log"));
  // rap_password's value is logged as asterisks while rap_host's plain value appears; neither the
  // passphrase nor the later value may appear anywhere.
  EXPECT_NE(content.find("Added rap_password = ******** to configuration item list"), std::string::npos);
  EXPECT_NE(content.find("Added rap_host = h to"), std::string::npos);
  for (const char* secret : {"hunter2", "open sesame", "changed"}) {
    EXPECT_EQ(content.find(secret), std::string::npos) << secret;
  }
}

TEST_F(ConfiguratorTest, PersistWithoutAFileFails) {
  Configurator config("");
  EXPECT_EQ(config.setItem("k", "v", true), -1);
  EXPECT_EQ(config.getItem("k"), "v");  // the change stays in memory
}

}  // namespace
}  // namespace qrl
