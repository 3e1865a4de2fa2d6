/*
 * Applies the configuration's start-up keys to the logger, the SDK logger, the fingerprint
 * whitelist, the HTTP client and the process environment, and fills in defaults for keys left
 * empty. Each apply function reads its keys with getItem(), where an empty value means unset, and
 * logs what it applied or why it ignored a value. A bad value is logged and skipped rather than
 * ending the start-up, except for FIPS. applyConfigurationDefaults() and buildLibrarySearchPaths()
 * write keys back with setItem(), so later readers of the same ConfigEngine see the filled-in and
 * rebuilt values.
 */
#include "startup/StartupSettings.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <thread>
#include <vector>

#include "config/Configurator.h"
#include "config/LuaConfigurator.h"
#include "files/Directory.h"
#include "httpclient/HttpClient.h"
#include "logging/SdkLogger.h"
#include "platform/Text.h"
#include "transport/FingerprintManager.h"
#include "transport/TlsClient.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "Quorlane:main";

// Applies one unsigned 32-bit logger setting with the start-up's messages;
// `setMessage` reports the applied value.
void applyUint32Setting(ConfigEngine& config, const char* key, const char* setMessage,
                        const std::function<void(std::uint32_t)>& apply, bool enforceBufferMinimum = false) {
  const std::string value = config.getItem(key);
  // An empty value counts as unset: only a trace message is logged and nothing is applied.
  if (value.empty()) {
    logMsg(kTrace, kOrigin, "Unable to get item: %s", key);
    return;
  }
  const std::optional<std::uint32_t> number = parseUint32(value);
  if (!number) {
    logMsg(kWarn, kOrigin, "%s value %s could not be converted to uint32_t.", key, value.c_str());
    logMsg(kError, kOrigin, "Failed to set item: %s.", key);
    return;
  }
  // Zero is rejected outright and never reaches `apply`.
  if (*number == 0) {
    logMsg(kWarn, kOrigin, "Ignoring %s; it cannot be zero.", key);
    return;
  }
  std::uint32_t applied = *number;
  // Only log_buffer_size asks for the minimum: 64 is raised to 128 with a warning, while 200 is
  // applied as is.
  if (enforceBufferMinimum && applied < 128) {
    logMsg(kTrace, kOrigin, "%s: %lu", key, static_cast<unsigned long>(applied));
    logMsg(kWarn, kOrigin, "%s minimum value: 128", key);
    applied = 128;
  }
  apply(applied);
  // `setMessage` is a printf format with one %lu, filled with the value actually applied.
  logMsg(kTrace, kOrigin, setMessage, static_cast<unsigned long>(applied));
}

void setDefault(ConfigEngine& config, const char* key, const std::string& value) {
  // Only a missing or empty value is replaced; a value the configuration gives is kept.
  if (config.getItem(key).empty()) config.setItem(key, value, false);
}

// Logs "<what>. Error: <rc>." and gives the logger a second before the
// start-up ends.
bool fipsFailure(const char* what, int rc) {
  logMsg(kError, kOrigin, "%s. Error: %d.\n", what, rc);
  // Returns false so callers can return its result directly.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  return false;
}

std::string joinAll(const std::string& directory, std::initializer_list<const char*> pieces) {
  std::string path = directory;
  for (const char* piece : pieces) path = joinPath(path, piece);
  return path;
}

std::string joinEntries(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    // Entries are joined with ';' and none is placed at either end, so {"a", "b"} gives "a;b".
    if (!joined.empty()) joined += ';';
    joined += entry;
  }
  return joined;
}

}  // namespace

std::unique_ptr<ConfigEngine> createConfigEngine(const std::string& configFile) {
  // The suffix test is case-sensitive, so "host.LUA" gets the flat engine.
  if (configFile.ends_with(".lua")) return std::make_unique<luaConfigurator>(configFile);
  return std::make_unique<standaloneCfg>(configFile);
}

void applyLogLevels(ConfigEngine& config, logger* log) {
  const std::string loglevel = config.getItem("loglevel");
  // Both spellings are applied in turn, so log_level wins over loglevel when both are set.
  if (!loglevel.empty() && log != nullptr) log->setLevel(loglevel);
  const std::string logLevel = config.getItem("log_level");
  if (!logLevel.empty() && log != nullptr) log->setLevel(logLevel);

  static constexpr std::pair<const char*, int> kSdkLevels[] = {{"force", 5}, {"error", 4}, {"warn", 3},
                                                               {"info", 2},  {"debug", 1}, {"trace", 0}};
  // The SDK level comes from log_level alone, compared in lower case, so "Debug" gives 1. An empty
  // or unknown log_level, including one set only through loglevel, leaves the SDK level unchanged
  // and logs a warning.
  const std::string lowered = toLower(logLevel);
  for (const auto& [name, level] : kSdkLevels) {
    if (lowered == name) {
      sdkSetLogLevel(level);
      logMsg(kTrace, kOrigin, "Set log_level: %s.", lowered.c_str());
      return;
    }
  }
  logMsg(kWarn, kOrigin, "Failed to set log_level: %s.", lowered.c_str());
}

void applyLogOutputSettings(ConfigEngine& config, logger* log) {
  // Without a logger, none of these keys is read.
  if (log == nullptr) return;
  const std::string auditTarget = config.getItem("log_audit_target");
  if (auditTarget.empty()) {
    logMsg(kTrace, kOrigin, "Unable to get item: log_audit_target.");
  } else {
    log->setAuditPublishTarget(auditTarget);
    logMsg(kTrace, kOrigin, "Set log_audit_target: %s", auditTarget.c_str());
  }

  const std::string publishDirectory = config.getItem("log_publish_directory");
  if (publishDirectory.empty()) {
    logMsg(kTrace, kOrigin, "Unable to get item: log_publish_directory.");
  } else {
    log->setLogPublishDirectory(publishDirectory);
    logMsg(kTrace, kOrigin, "Set log_publish_directory: %s", publishDirectory.c_str());
  }

  const std::string publishLevel = config.getItem("log_publish_level");
  if (publishLevel.empty()) {
    logMsg(kTrace, kOrigin, "Unable to get item: log_publish_level.");
  } else {
    log->setPublishLevel(publishLevel);
    logMsg(kTrace, kOrigin, "Set log_publish_level: %s.", publishLevel.c_str());
  }

  applyUint32Setting(config, "log_max_file_storage", "Set log_max_file_storage: %lu.",
                     [log](std::uint32_t v) { log->setMaxFileStorage(v); });

  // The value is compared in lower case, so "TRUE" enables auto flush; anything other than true or
  // false is ignored with two warnings.
  const std::string autoFlush = toLower(config.getItem("log_auto_flush"));
  if (autoFlush.empty()) {
    logMsg(kTrace, kOrigin, "Unable to get item: log_auto_flush");
  } else if (autoFlush == "true" || autoFlush == "false") {
    log->setAutoFlush(autoFlush == "true");
    logMsg(kTrace, kOrigin, "Set log_auto_flush: %s", autoFlush.c_str());
  } else {
    logMsg(kWarn, kOrigin, "Ignoring log_auto_flush, invalid value: %s.", autoFlush.c_str());
    logMsg(kWarn, kOrigin, "log_auto_flush can only be true or false.");
  }

  applyUint32Setting(config, "log_flush_chunk_size", "Set log_flush_chunk_size: %lu",
                     [log](std::uint32_t v) { log->setFlushChunkSize(v); });
  applyUint32Setting(
      config, "log_buffer_size", "Set log_buffer_size: %lu", [log](std::uint32_t v) { log->setBufferSize(v); }, true);
}

void applyFingerprintWhitelist(ConfigEngine& config) {
  const std::string value = config.getItem("fingerprint_whitelist");
  if (value.empty()) return;
  FingerprintManager& whitelist = FingerprintManager::getInstance();
  whitelist.setEnabled(true);
  for (std::size_t start = 0; start < value.size();) {
    // find() returns npos when no comma follows, and min() turns that into the end. "a,,b," adds
    // "a", "" and "b", then stops because start equals the size.
    const std::size_t comma = std::min(value.find(',', start), value.size());
    whitelist.addFingerprint(std::string_view(value).substr(start, comma - start));
    start = comma + 1;
  }
}

void applyHttpClientSettings(ConfigEngine& config) {
  const std::string value = config.getItem("http_client_max_body_size");
  if (value.empty()) return;
  // The whole trimmed text must be digits: "100" is applied, while "100MB" or "-1" is ignored with
  // a warning, as is a value too large for 64 bits.
  const std::string_view digits = trimControl(value);
  std::uint64_t bytes = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), bytes);
  if (error != std::errc() || end != digits.data() + digits.size()) {
    logMsg(kWarn, kOrigin, "Ignoring http_client_max_body_size, invalid value: %s.", value.c_str());
    return;
  }
  HttpClient::setDefaultMaxBodySize(bytes);
  logMsg(kTrace, kOrigin, "Set http_client_max_body_size: %llu", static_cast<unsigned long long>(bytes));
}

bool applyConfigurationDefaults(ConfigEngine& config, const std::string& configDirectory) {
  setDefault(config, "rap_host", "localhost");
  setDefault(config, "rap_port", "8000");
  // rap_ssl is only reported here; any value other than exactly "true" counts as disabled.
  logMsg(kInfo, kOrigin,
         config.getItem("rap_ssl") == "true" ? "Encryption is enabled on the RAP connection."
                                             : "Encryption is disabled on the RAP connection.");
  if (config.getItem("fips_enabled") == "true") {
    // Support is checked before FIPS is enabled. A failure returns before the script defaults and
    // config_file_path are set.
    if (const int rc = cvTls_IsFipsModeSupported(); rc != 0) return fipsFailure("FIPS mode is not supported", rc);
    if (const int rc = cvTls_EnableFipsMode(); rc != 0) return fipsFailure("Failed to enable FIPS mode", rc);
    logMsg(kInfo, kOrigin, "FIPS is enabled.");
  } else {
    logMsg(kInfo, kOrigin, "FIPS is disabled.");
  }
  setDefault(config, "script_resource_host", "localhost");
  setDefault(config, "script_resource_port", "8001");
  setDefault(config, "script_directory", joinAll(configDirectory, {"custom", "scripts"}));
  // config_file_path is always overwritten with the configuration directory.
  config.setItem("config_file_path", configDirectory, false);
  return true;
}

void buildLibrarySearchPaths(ConfigEngine& config, const std::string& configDirectory, const char* programPath) {
  const std::string& d = configDirectory;
  // The Lua search order is the configuration directory's own pattern, then the corvantis entries,
  // the configured script_library_path, and finally the custom and community entries.
  std::vector<std::string> luaPath = {joinAll(d, {"?.lua"}), joinAll(d, {"corvantis", "?.lua"}),
                                      joinAll(d, {"corvantis", "lua", "?.lua"})};
  if (std::string configured = config.getItem("script_library_path"); !configured.empty()) {
    luaPath.push_back(std::move(configured));
  }
  for (const std::string& entry : {joinAll(d, {"custom", "?.lua"}), joinAll(d, {"custom", "lua", "?.lua"}),
                                   joinAll(d, {"community", "lua", "?.lua"})}) {
    luaPath.push_back(entry);
  }
  // The built path replaces the key, so the configured value survives only as one entry in the
  // middle.
  config.setItem("script_library_path", joinEntries(luaPath), false);

  // Native libraries follow the same order: corvantis, the configured script_clib_path, custom,
  // then community.
  std::vector<std::string> nativePath = {joinAll(d, {"corvantis", "clibs", "?.so"})};
  if (std::string configured = config.getItem("script_clib_path"); !configured.empty()) {
    nativePath.push_back(std::move(configured));
  }
  nativePath.push_back(joinAll(d, {"custom", "clibs", "?.so"}));
  nativePath.push_back(joinAll(d, {"community", "clibs", "?.so"}));
  const std::string nativeSearchPath = joinEntries(nativePath);
  config.setItem("script_clib_path", nativeSearchPath, false);

  // The directories of the native search path, in front of PATH.
  std::string directories = nativeSearchPath;
  const std::string pattern = std::string(1, kPathSeparator) + "?.so";
  // Removing each separator-plus-"?.so" and turning ';' into ':' gives a PATH-style list. With '/'
  // as the separator, "/q/corvantis/clibs/?.so;/q/custom/clibs/?.so" becomes
  // "/q/corvantis/clibs:/q/custom/clibs", and a configured entry without that suffix is kept
  // whole.
  for (std::size_t found; (found = directories.find(pattern)) != std::string::npos;) {
    directories.erase(found, pattern.size());
  }
  for (char& c : directories) {
    if (c == ';') c = ':';
  }
  const char* spelling = nullptr;
  // The first of these spellings found in the environment is the one that is read and rewritten.
  for (const char* candidate : {"PATH", "path", "Path"}) {
    if (std::getenv(candidate) != nullptr) {
      spelling = candidate;
      break;
    }
  }
  if (spelling == nullptr) {
    logMsg(kWarn, programPath, "Could not retrieve current path from the enviornment");
    return;
  }
  const std::string oldValue = std::getenv(spelling);
  logMsg(kDebug, programPath, "Appending %s to current path %s", directories.c_str(), oldValue.c_str());
  // The library directories go first, so they are searched before the inherited PATH.
  const std::string newValue = directories + ":" + oldValue;
  ::setenv(spelling, newValue.c_str(), 1);
  logMsg(kInfo, programPath, "New path is %s", std::getenv(spelling));
}

}  // namespace qrl
