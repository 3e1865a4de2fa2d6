// The configuration keys applied at start-up, in the order the start-up
// applies them: the logging keys first, then (after the secrets have been
// encrypted) the defaults of the remaining keys and the library search
// paths. Messages carry the origin "Quorlane:main" unless noted.
#pragma once

#include <memory>
#include <string>

#include "config/ConfigEngine.h"
#include "logging/Logger.h"

namespace qrl {

// The configuration engine for `configFile`: the Lua configuration for a
// name ending in ".lua", the flat one for any other.
std::unique_ptr<ConfigEngine> createConfigEngine(const std::string& configFile);
// loglevel, log_level and the sdkLogger level.
void applyLogLevels(ConfigEngine& config, logger* log);
// log_audit_target, log_publish_directory, log_publish_level,
// log_max_file_storage, log_auto_flush, log_flush_chunk_size, log_buffer_size.
void applyLogOutputSettings(ConfigEngine& config, logger* log);
// fingerprint_whitelist: when set, enables the process's fingerprint
// whitelist and adds the fingerprints between its commas (an empty one
// between two commas too; a trailing comma adds nothing).
void applyFingerprintWhitelist(ConfigEngine& config);
// http_client_max_body_size: the largest response body, in bytes, that the
// scripts' HTTP requests read (0: no limit; default 64 MiB).
void applyHttpClientSettings(ConfigEngine& config);
// rap_host, rap_port, rap_ssl, fips_enabled, script_resource_host,
// script_resource_port, script_directory and config_file_path. False when
// fips_enabled asks for FIPS mode, which this build does not have (after the
// ERROR line and a 1-second pause): the start-up then ends with status 1.
bool applyConfigurationDefaults(ConfigEngine& config, const std::string& configDirectory);
// Rebuilds script_library_path and script_clib_path below `configDirectory`
// and puts the native library directories in front of PATH (messages with
// the origin `programPath`).
void buildLibrarySearchPaths(ConfigEngine& config, const std::string& configDirectory, const char* programPath);

}  // namespace qrl
