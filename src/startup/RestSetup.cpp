/*
 * Prepares the REST interface's credentials and template script from the configuration.
 * generateRestPassword draws a random password with libsodium and stores it encrypted through the
 * configuration engine. It then reveals the password once, on the console or in an owner-only
 * file, and wipes the plain copies with sodium_memzero. handTemplateScript scans the script
 * entries for a template.
 */
#include "startup/RestSetup.h"

#include <sodium.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "files/AtomicFile.h"
#include "files/Directory.h"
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
  // sizeof kAlphabet - 1 leaves out the terminating null, so randombytes_uniform picks evenly
  // among 62 characters; 24 of them give about 143 bits.
  for (std::size_t i = 0; i < kPasswordLength; ++i) password += kAlphabet[randombytes_uniform(sizeof kAlphabet - 1)];
  return password;
}

// Replaces the file at `path` by one that only its owner can read.
bool writePasswordFile(const std::string& path, const std::string& user, const std::string& password) {
  ::unlink(path.c_str());
  // The content holds the plain password and is wiped right after the write, whether or not the
  // write succeeded.
  std::string content = "User:     " + user + "\nPassword: " + password + "\n";
  std::string error;
  const bool written = createFileContent(path, content, error, 0600);
  sodium_memzero(content.data(), content.size());
  if (!written) logMsg(kError, kOrigin, "Could not write %s: %s", path.c_str(), error.c_str());
  return written;
}

}  // namespace

bool generateRestPassword(ConfigEngine& config, const std::string& configFile, bool service) {
  if (toLower(config.getItem("script_resource_authenticate")) != "true") return true;
  const std::string user = config.getItem("script_resource_userid");
  if (user.empty() || !config.getItem("script_resource_password").empty()) return true;
  std::string password = randomPassword();
  const std::string passwordFile = absolutePath(configFile) + ".password";
  // A console run writes no file; the printed text is then the only copy.
  bool stored = !service || writePasswordFile(passwordFile, user, password);
  stored = stored && config.setEncryptedItem("script_resource_password", password, false) == 0;
  if (!stored) {
    logMsg(kError, kOrigin, "Could not store a generated script_resource_password");
    // A file written before storing in the configuration failed is removed, so it never holds a
    // password that was not stored.
    if (service) ::unlink(passwordFile.c_str());
  } else if (service) {
    // The service's output goes to the system log, which must not keep it.
    logMsg(kForce, kOrigin, "A password was generated for the REST user %s; it is in %s, readable by this user only.",
           user.c_str(), passwordFile.c_str());
  } else {
    std::printf(
        "\nA password was generated for the REST interface.\n  User:     %s\n  Password: %s\n"
        "It is stored encrypted in the configuration file and is not shown again.\n\n",
        user.c_str(), password.c_str());
    std::fflush(stdout);
  }
  sodium_memzero(password.data(), password.size());
  return stored;
}

void handTemplateScript(ConfigEngine& config, ScriptHandler& handler) {
  KeyedTextList configured;
  config.getFilteredConfigData(configured, "script.");
  int count = 0;
  std::string last;
  // For each entry under "script.", its key plus "." is the prefix of that script's own
  // properties.
  for (const auto& [name, file] : configured) {
    KeyedTextList properties;
    config.getFilteredConfigData(properties, name + ".");
    const auto entry = properties.find("template");
    if (entry != properties.end() && !entry->second.empty()) {
      ++count;
      last = name;
    }
  }
  // With no template, or several, nothing is set; for example, two template scripts give a count
  // of 2.
  if (count == 1) handler.setTemplateScript(last);
}

}  // namespace qrl
