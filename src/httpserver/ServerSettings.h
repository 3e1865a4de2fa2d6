// Sets an HttpServer up from the configuration: address, client limit, CSRF
// tokens, body limit, TLS and the user of Basic authentication.
//
// Items: script_resource_port and script_resource_host (required),
// max_clients (8), script_resource_enable_csrf_tokens (on unless "false"),
// script_resource_csrf_token_rotation_period (10 minutes),
// script_resource_max_body_size (16 MiB), the time limits on slow clients
// script_resource_header_timeout, script_resource_tls_handshake_timeout and
// script_resource_body_timeout (milliseconds, 10000 each), script_resource_ssl and
// script_resource_authenticate ("true" or "false", any case, required),
// with TLS script_resource_certificate_chain, script_resource_private_key
// and script_resource_passphrase, with authentication script_resource_userid
// and script_resource_password. Secrets are read through the decrypting
// look-up.
#pragma once

#include "config/ConfigEngine.h"
#include "httpserver/HttpServer.h"

namespace qrl {

// Result of configureHttpServer for TLS or authentication settings that are
// missing, unknown or unsafe: the host must not run on them.
inline constexpr int kInsecureConfiguration = 8;

// 0; -1 when the address is missing or the server cannot be initialized;
// kInsecureConfiguration. Failures are logged with `origin`.
int configureHttpServer(HttpServer& server, ConfigEngine& cfg, const char* origin);

}  // namespace qrl
