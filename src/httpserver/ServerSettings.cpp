/*
 * Reads the configuration items into an HttpServer in a fixed order: address, client limit and
 * CSRF settings go to initialize, then the body size limit, the slow-client time limits, TLS and
 * finally authentication. Numeric items that do not parse or lie out of range fall back to
 * defaults. The TLS and authentication steps refuse anything other than "true" or "false" with
 * kInsecureConfiguration. Each step returns on failure, so the steps after a failed one are never
 * applied.
 */
#include "httpserver/ServerSettings.h"

#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr std::uint16_t kDefaultMaxClients = 8;
constexpr std::uint16_t kDefaultRotationMinutes = 10;

// A decimal item up to `limit`, else `fallback`.
std::uint32_t numberItem(ConfigEngine& cfg, const char* key, std::uint32_t limit, std::uint32_t fallback) {
  // A value above `limit` gives `fallback` rather than being truncated, e.g. max_clients "70000"
  // with limit 65535 gives 8, not 4464 as a 16-bit cast would.
  const std::optional<std::uint32_t> value = parseUint32(trimControl(cfg.getItem(key)));
  return value && *value <= limit ? *value : fallback;
}

// A time limit in milliseconds, from 1 to an hour; its default when unset or otherwise.
std::chrono::milliseconds timeLimitItem(ConfigEngine& cfg, const char* key, const char* origin) {
  constexpr std::uint32_t kLongest = 3600000;
  const std::string text(trimControl(cfg.getItem(key)));
  // An unset item is silent; only a non-empty bad value is warned about, e.g. "0" or "3600001"
  // logs a warning and gives 10000 ms.
  if (text.empty()) return ClientTimeLimits::kDefault;
  const std::optional<std::uint32_t> value = parseUint32(text);
  if (!value || *value == 0 || *value > kLongest) {
    logMsg(kWarn, origin, "Ignoring %s %s: not a number of milliseconds from 1 to %u", key, text.c_str(), kLongest);
    return ClientTimeLimits::kDefault;
  }
  return std::chrono::milliseconds(*value);
}

int configureTls(HttpServer& server, ConfigEngine& cfg, const char* origin) {
  // Lower-cased first, so "TRUE" enables TLS; any other value, empty included, is refused as
  // insecure.
  const std::string ssl = toLower(cfg.getItem("script_resource_ssl"));
  const bool tls = ssl == "true";
  if (tls) {
    if (const int rc = server.enableSSL(); rc != 0) {
      logMsg(kError, origin, "Failed to enable encryption on HTTP Server. Error: %d.", rc);
      return kInsecureConfiguration;
    }
  } else if (ssl == "false") {
    logMsg(kWarn, origin, "Encryption is disabled on HTTP Server.");
  } else {
    logMsg(kWarn, origin, "Failed to get HTTP Server ssl configuration.");
    return kInsecureConfiguration;
  }

  const std::string chain = cfg.getItem("script_resource_certificate_chain");
  // With TLS off a configured chain is still handed to the server; only a missing chain with TLS
  // on is fatal.
  if (!chain.empty()) {
    server.setCertificateChain(chain);
  } else if (tls) {
    logMsg(kError, origin, "Failed to get HTTP Server certificate.");
    return kInsecureConfiguration;
  }
  const std::string key = cfg.getItem("script_resource_private_key");
  if (key.empty()) {
    // Without TLS a missing key ends setup successfully, but a key given with TLS off still
    // requires the passphrase and is installed.
    if (!tls) return 0;
    logMsg(kError, origin, "Failed to get HTTP Server private_key.");
    return kInsecureConfiguration;
  }
  // Read through the decrypting look-up; an empty result refuses the key.
  const std::string passphrase = cfg.getEncryptedItem("script_resource_passphrase");
  if (passphrase.empty()) {
    logMsg(kError, origin, "Unencrypted private keys are not supported. Passphrase must be specified.");
    return kInsecureConfiguration;
  }
  server.setPrivateKey(key, passphrase);
  server.setPassphraseSource(&cfg);
  return 0;
}

int configureAuthentication(HttpServer& server, ConfigEngine& cfg, const char* origin) {
  // Compared lower-cased like the ssl item; "false" is allowed but warned about, and returns
  // before any user is read.
  const std::string authenticate = toLower(cfg.getItem("script_resource_authenticate"));
  if (authenticate == "false") {
    logMsg(kWarn, origin, "Authentication is disabled on the HTTP Server.");
    return 0;
  }
  if (authenticate != "true") {
    logMsg(kError, origin, "Failed to get HTTP Server authenticate configuration.");
    return kInsecureConfiguration;
  }
  const std::string user = cfg.getItem("script_resource_userid");
  const std::string password = cfg.getEncryptedItem("script_resource_password");
  if (user.empty() || password.empty()) {
    logMsg(kError, origin,
           "script_resource_userid and script_resource_password can not be empty when script_resource_authenticate "
           "is enabled.");
    return kInsecureConfiguration;
  }
  // Any nonzero result from addUser becomes kInsecureConfiguration.
  return server.addUser(user, password) == 0 ? 0 : kInsecureConfiguration;
}

}  // namespace

int configureHttpServer(HttpServer& server, ConfigEngine& cfg, const char* origin) {
  // Read raw only to check presence; the port is parsed separately below.
  const std::string port = cfg.getItem("script_resource_port");
  const std::string host = cfg.getItem("script_resource_host");
  if (port.empty() || host.empty()) {
    logMsg(kError, origin, "Config File missing script_resource_port (%s) or script_resource_host (%s)", port.c_str(),
           host.c_str());
    return -1;
  }
  const auto maxClients = static_cast<std::uint16_t>(numberItem(cfg, "max_clients", UINT16_MAX, kDefaultMaxClients));
  logMsg(kDebug, origin, "Setting max clients to %d", maxClients);
  // Only the exact text "false" turns tokens off, with no case folding, so "False" leaves them on.
  const bool csrfTokens = cfg.getItem("script_resource_enable_csrf_tokens") != "false";
  const auto rotation = static_cast<std::uint16_t>(
      numberItem(cfg, "script_resource_csrf_token_rotation_period", UINT16_MAX, kDefaultRotationMinutes));
  // A port beyond 65535 is refused rather than wrapped onto another port.
  const std::uint32_t portNumber = numberItem(cfg, "script_resource_port", UINT16_MAX, 0);
  // A port that does not parse or exceeds 65535, e.g. "http", reaches initialize as 0.
  if (const int rc = server.initialize(portNumber, host, 0, maxClients, csrfTokens, rotation); rc != 0) {
    logMsg(kError, origin, "Failed to initialize HTTP Server. Error: %d.", rc);
    return -1;
  }
  // Unset leaves the server's default; a value parses only up to the 32-bit range, so the limit
  // set here is at most about 4 GiB.
  const std::string bodyLimit = cfg.getItem("script_resource_max_body_size");
  if (!bodyLimit.empty()) {
    if (const std::optional<std::uint32_t> bytes = parseUint32(trimControl(bodyLimit))) {
      server.setMaxBodySize(*bytes);
    } else {
      logMsg(kWarn, origin, "Ignoring script_resource_max_body_size %s: not a number of bytes", bodyLimit.c_str());
    }
  }
  // Each limit falls back to 10000 ms on its own, so one bad item does not reset the others.
  server.setClientTimeLimits({.header = timeLimitItem(cfg, "script_resource_header_timeout", origin),
                              .handshake = timeLimitItem(cfg, "script_resource_tls_handshake_timeout", origin),
                              .body = timeLimitItem(cfg, "script_resource_body_timeout", origin)});
  // TLS is configured before users; a TLS failure returns its code and no user is added.
  if (const int rc = configureTls(server, cfg, origin); rc != 0) return rc;
  return configureAuthentication(server, cfg, origin);
}

}  // namespace qrl
