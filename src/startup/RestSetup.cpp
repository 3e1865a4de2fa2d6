#include "startup/RestSetup.h"

#include <sodium.h>

#include <cstdio>
#include <string>

#include "httpserver/ScriptHandler.h"
#include "logging/Logger.h"
#include "platform/Text.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "Quorlane:main";
constexpr std::size_t kPasswordLength = 24;

// Letters and digits only, so that the password needs no quoting anywhere.
std::string randomPassword() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string password;
  for (std::size_t i = 0; i < kPasswordLength; ++i) password += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return password;
}

}  // namespace

bool generateRestPassword(ConfigEngine& config) {
  if (toLower(config.getItem("script_resource_authenticate")) != "true") return true;
  const std::string user = config.getItem("script_resource_userid");
  if (user.empty() || !config.getItem("script_resource_password").empty()) return true;
  std::string password = randomPassword();
  const bool stored = config.setEncryptedItem("script_resource_password", password, false) == 0;
  if (stored) {
    std::printf(
        "\nA password was generated for the REST interface.\n  User:     %s\n  Password: %s\n"
        "It is stored encrypted in the configuration file and is not shown again.\n\n",
        user.c_str(), password.c_str());
    std::fflush(stdout);
  } else {
    logMsg(kError, kOrigin, "Could not store a generated script_resource_password");
  }
  sodium_memzero(password.data(), password.size());
  return stored;
}

void handTemplateScript(ConfigEngine& config, ScriptResource& registry) {
  KeyedTextList configured;
  config.getFilteredConfigData(configured, "script.");
  int count = 0;
  std::string last;
  for (const auto& [name, file] : configured) {
    KeyedTextList properties;
    config.getFilteredConfigData(properties, name + ".");
    const auto entry = properties.find("template");
    if (entry != properties.end() && !entry->second.empty()) {
      ++count;
      last = name;
    }
  }
  if (count == 1 && registry.scriptHandler() != nullptr) registry.scriptHandler()->setTemplateScript(last);
}

}  // namespace qrl
