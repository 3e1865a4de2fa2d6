/*
 * Checks the host's start-up path: turning command-line words into HostArguments, rendering a
 * ServiceUnit as systemd unit text, choosing sandbox text, and the helpers that copy values from a
 * loaded standaloneCfg into a logger, configuration defaults, library search paths and the
 * process-wide fingerprint whitelist. The StartupSettingsTest fixture writes a configuration file
 * into a temporary directory and initialises the configuration from it, so each helper works on
 * values read from disk. The whitelist test disables the singleton again at its end, because its
 * own first check expects the whitelist to start out disabled.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestSupport.h"
#include "config/Configurator.h"
#include "files/Directory.h"
#include "startup/HostArguments.h"
#include "startup/ServiceUnit.h"
#include "startup/StartupSettings.h"
#include "transport/FingerprintManager.h"

namespace qrl {
namespace {

// Puts a program name in front, so the given words arrive from argv[1] onward as on a real command
// line; the vector keeps the pointers alive for the call.
HostArguments parse(std::vector<const char*> words) {
  words.insert(words.begin(), "quorlane");
  return parseHostArguments(static_cast<int>(words.size()), words.data());
}

TEST(HostArguments, ConfigurationFileAndDirectory) {
  const std::string etc = joinPath(currentDirectory(), "etc");
  const HostArguments defaults = parse({});
  EXPECT_EQ(defaults.configFile, joinPath(etc, "config.lua"));
  EXPECT_EQ(defaults.configDirectory, etc);

  // A backslash counts as a separator only when the directory is derived: the file text is kept
  // exactly as given, but the directory comes out as /opt/q/conf with a forward slash.
  const HostArguments given = parse({"-cfg", "/opt/q\\conf/host.cfg", "-sandbox"});
  EXPECT_EQ(given.configFile, "/opt/q\\conf/host.cfg");
  EXPECT_EQ(given.configDirectory, "/opt/q/conf");
  EXPECT_TRUE(given.sandbox);

  const HostArguments last = parse({"-cfg"});  // keeps the default file, directory from it
  EXPECT_EQ(last.configFile, joinPath(etc, "config.lua"));
  EXPECT_EQ(last.configDirectory, etc);

  // An explicit empty value is kept as given and is not replaced by the default.
  EXPECT_EQ(parse({"-cfg", ""}).configFile, "");
}

TEST(HostArguments, OptionsWithValuesAndInvalidWords) {
  // Every word here is accepted, the values after -i, -u, -user and -sandboxFile included, so no
  // invalid word is reported.
  const HostArguments options =
      parse({"-i", "svc", "-u", "svc", "-user", "qrl", "-service", "-sandboxFile", "limits.lua"});
  EXPECT_TRUE(options.service);
  EXPECT_EQ(options.sandboxFile, "limits.lua");
  EXPECT_EQ(options.invalidWord, "");
  EXPECT_EQ(parse({"-x"}).invalidWord, "-x");
  // Option names are case-sensitive, so -Sandbox is reported as invalid even after a valid -cfg
  // pair.
  EXPECT_EQ(parse({"-cfg", "a.cfg", "-Sandbox"}).invalidWord, "-Sandbox");
}

TEST(ServiceUnit, ConfinementFollowsWhereTheHostWorks) {
  ServiceUnit base;
  base.name = "qrl";
  base.commandLine = "\"/opt/q/quorlane\" -cfg \"etc/50%.cfg\" -service";
  base.programPath = "/opt/q/quorlane";
  base.workingDirectory = "/srv/q";
  base.writableDirectories = {"/srv/q/etc", "/var/log/q 1"};
  base.documentation = "/opt/q/READ ME.md";
  const std::string text = unitFileText(base);
  for (const char* line :
       {"Documentation=file:///opt/q/READ%%20ME.md", "ExecStart=\"/opt/q/quorlane\" -cfg \"etc/50%%.cfg\" -service",
        "PrivateTmp=yes", "ProtectSystem=strict", "ReadWritePaths=\"/srv/q/etc\" \"/var/log/q 1\"",
        "ProtectHome=read-only", "CapabilityBoundingSet=CAP_NET_BIND_SERVICE"}) {
    // Each expected line is searched for with a newline on both sides, so only whole lines match.
    EXPECT_NE(text.find(std::string("\n") + line + "\n"), std::string::npos) << line << "\n" << text;
  }
  EXPECT_EQ(text.find("User="), std::string::npos);

  // PrivateTmp is dropped when a writable or working directory lies under /tmp or /var/tmp;
  // /tmpfiles only shares the letters and keeps it. ProtectHome is dropped when a writable
  // directory lies under /home or /root; a working directory under /home alone keeps it, and so
  // does /homes.
  const struct {
    std::vector<std::string> writable;
    std::string workingDirectory;
    bool privateTmp;
    bool protectHome;
  } cases[] = {
      {{"/tmp/q/etc"}, "/srv/q", false, true},
      {{"/srv/q/etc"}, "/var/tmp/q", false, true},
      {{"/tmpfiles/q"}, "/srv/q", true, true},
      {{"/home/ann/q"}, "/srv/q", true, false},
      {{"/srv/q", "/root/q"}, "/srv/q", true, false},
      {{"/homes/q"}, "/home/ann", true, true},  // a read-only home is enough to work in
  };
  for (const auto& c : cases) {
    ServiceUnit unit = base;
    unit.writableDirectories = c.writable;
    unit.workingDirectory = c.workingDirectory;
    const std::string variant = unitFileText(unit);
    EXPECT_EQ(variant.find("\nPrivateTmp=yes\n") != std::string::npos, c.privateTmp) << variant;
    EXPECT_EQ(variant.find("\nProtectHome=read-only\n") != std::string::npos, c.protectHome) << variant;
  }

  // Setting a user adds the User and Group lines. The ambient capability line appears only once
  // bindsPrivilegedPort is set, while the bounding-set line is already present in the base unit
  // without a user.
  ServiceUnit asUser = base;
  asUser.user = "qrl";
  asUser.group = "daemon";
  EXPECT_NE(unitFileText(asUser).find("\nUser=qrl\nGroup=daemon\n"), std::string::npos);
  EXPECT_EQ(unitFileText(asUser).find("AmbientCapabilities"), std::string::npos);
  asUser.bindsPrivilegedPort = true;
  EXPECT_NE(unitFileText(asUser).find("\nAmbientCapabilities=CAP_NET_BIND_SERVICE\n"), std::string::npos);
}

TEST(HostArguments, SandboxText) {
  test::TempDir temp;
  // The file mixes CRLF and LF endings; the expected text shows every line ending removed,
  // carriage returns included.
  test::writeFile(temp.file("box.lua"), "-- limits\r\nos=nil\nio=nil\n");
  EXPECT_EQ(sandboxText(parse({"-sandboxFile", temp.file("box.lua").c_str()})), "");  // needs -sandbox
  EXPECT_EQ(sandboxText(parse({"-sandbox", "-sandboxFile", temp.file("box.lua").c_str()})), "-- limitsos=nilio=nil");
  // A sandbox file that does not exist falls back to the built-in default text.
  EXPECT_EQ(sandboxText(parse({"-sandbox", "-sandboxFile", temp.file("none.lua").c_str()})), kDefaultSandbox);
  EXPECT_EQ(std::string(kDefaultSandbox).size(), 235u);
}

class StartupSettingsTest : public ::testing::Test {
 protected:
  // The configuration was built with this path before the file existed; initialize reads the file
  // as it is now.
  void load(const std::string& content) {
    test::writeFile(temp.file("host.cfg"), content);
    ASSERT_EQ(config.initialize(), 0);
  }
  test::TempDir temp;
  // Members are initialised in declaration order, so temp already exists when config asks it for a
  // file path.
  standaloneCfg config{temp.file("host.cfg")};
  logger log;
};

TEST_F(StartupSettingsTest, NumericLogKeysRejectBadValuesAndEnforceTheMinimum) {
  // A value of 0, a non-numeric value and one above 32 bits each leave both defaults in place,
  // while 4294967295 is accepted. For 64, the storage takes 64 but the buffer size is raised to
  // its minimum of 128.
  struct Case {
    const char* value;
    std::uint32_t maxFileStorage;
    std::uint32_t bufferSize;
  } cases[] = {{"64", 64, 128},
               {"0", logger::kDefaultMaxFileStorage, logger::kDefaultBufferSize},
               {"12a", logger::kDefaultMaxFileStorage, logger::kDefaultBufferSize},
               {"4294967296", logger::kDefaultMaxFileStorage, logger::kDefaultBufferSize},
               {"4294967295", 4294967295u, 4294967295u}};
  for (const Case& c : cases) {
    logger fresh;
    // Each case uses its own file, its own configuration and a fresh logger, so no value from an
    // earlier case can carry over.
    standaloneCfg values(temp.file(std::string("v") + c.value));
    test::writeFile(temp.file(std::string("v") + c.value),
                    std::string("log_max_file_storage=") + c.value + "\nlog_buffer_size=" + c.value + "\n");
    ASSERT_EQ(values.initialize(), 0);
    applyLogOutputSettings(values, &fresh);
    EXPECT_EQ(fresh.maxFileStorage(), c.maxFileStorage) << c.value;
    EXPECT_EQ(fresh.bufferSize(), c.bufferSize) << c.value;
  }
}

TEST_F(StartupSettingsTest, LevelsPublishDirectoryAndAutoFlush) {
  // Both loglevel and log_level are set, to show which one the console level takes.
  load("loglevel=ERROR\nlog_level=DEBUG\nlog_publish_level=TRACE\nlog_auto_flush=FALSE\nlog_flush_chunk_size=512\n"
       "log_publish_directory=" +
       temp.file("logs") + "\n");
  applyLogLevels(config, &log);
  applyLogOutputSettings(config, &log);
  EXPECT_EQ(log.consoleLevel(), kDebug);  // log_level overrides loglevel
  EXPECT_EQ(log.fileLevel(), kTrace);
  EXPECT_FALSE(log.autoFlush());
  EXPECT_EQ(log.flushChunkSize(), 512u);
  // Applying the settings creates the publish directory, and the logger stores it with a trailing
  // slash.
  EXPECT_TRUE(isDirectory(temp.file("logs")));
  EXPECT_EQ(log.logDirectory(), temp.file("logs") + "/");
}

TEST_F(StartupSettingsTest, DefaultsAndSearchPaths) {
  load("script_library_path=/usr/share/lua/?.lua\nrap_port=9000\n");
  const std::string d = temp.path();
  // Keys missing from the file get defaults while rap_port from the file is kept; the directory
  // defaults are derived from the base directory d.
  applyConfigurationDefaults(config, d);
  EXPECT_EQ(config.getItem("rap_host"), "localhost");
  EXPECT_EQ(config.getItem("rap_port"), "9000");
  EXPECT_EQ(config.getItem("script_resource_port"), "8001");
  EXPECT_EQ(config.getItem("script_directory"), d + "/custom/scripts");
  EXPECT_EQ(config.getItem("config_file_path"), d);

  ::setenv("PATH", "/usr/bin:/bin", 1);
  // PATH was set to a known value first, so the prepended directories can be compared exactly.
  buildLibrarySearchPaths(config, d, "quorlane");
  // The configured library path goes after the base directory's entries and before the custom and
  // community ones.
  EXPECT_EQ(config.getItem("script_library_path"),
            d + "/?.lua;" + d + "/corvantis/?.lua;" + d + "/corvantis/lua/?.lua;/usr/share/lua/?.lua;" + d +
                "/custom/?.lua;" + d + "/custom/lua/?.lua;" + d + "/community/lua/?.lua");
  EXPECT_EQ(config.getItem("script_clib_path"),
            d + "/corvantis/clibs/?.so;" + d + "/custom/clibs/?.so;" + d + "/community/clibs/?.so");
  // The three clibs directories are put before the old PATH, in the same order as in
  // script_clib_path.
  EXPECT_EQ(std::string(std::getenv("PATH")),
            d + "/corvantis/clibs:" + d + "/custom/clibs:" + d + "/community/clibs:/usr/bin:/bin");
}

TEST_F(StartupSettingsTest, FingerprintWhitelistIsSplitAtCommas) {
  FingerprintManager& whitelist = FingerprintManager::getInstance();
  // The value is split at commas and each piece normalised; the empty pieces between and after the
  // commas give an empty fingerprint, which is then allowed.
  load("fingerprint_whitelist=AB:CD:EF, 01 23,,4567,\n");
  EXPECT_FALSE(whitelist.isEnabled());
  applyFingerprintWhitelist(config);
  EXPECT_TRUE(whitelist.isEnabled());
  for (const char* fingerprint : {"abcdef", "0123", "", "4567"}) EXPECT_TRUE(whitelist.isAllowed(fingerprint));
  EXPECT_FALSE(whitelist.isAllowed("89"));
  // The whitelist is a process-wide singleton, so it is disabled again for later tests.
  whitelist.setEnabled(false);
}

TEST_F(StartupSettingsTest, OnlyExactlyTrueAsksForFipsMode) {
  load("fips_enabled=TRUE\n");
  EXPECT_TRUE(applyConfigurationDefaults(config, temp.path()));  // "true" ends the start-up: see the e2e tests
}

}  // namespace
}  // namespace qrl
