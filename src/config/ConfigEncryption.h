// Encrypting the secrets of a configuration at start-up.
//
// The secret keys are script_resource_passphrase, script_resource_password and rap_password.
// A plain value is replaced by its DP value (written into the configuration file and stored),
// an "AES:" value is converted to a DP value, and a DP value must decrypt. The key store's
// identity hash is compared with data_security_key_hash (a warning when they differ) and,
// once every secret is in order, written back.
#pragma once

#include <string_view>

#include "config/ConfigEngine.h"

namespace qrl {

// encryptConfigurationFile's result when every secret is in order.
inline constexpr int kConfigurationEncrypted = 9;

// kConfigurationEncrypted, 8 without an engine, or the code of the first secret that failed.
int encryptConfigurationFile(ConfigEngine* engine);
// 0 when the secret under `key` is missing or now held encrypted; a DataProtectionCode or -1
// otherwise.
int encryptConfigurationItem(ConfigEngine& engine, std::string_view key);

}  // namespace qrl
