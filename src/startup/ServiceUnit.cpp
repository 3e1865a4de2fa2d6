/*
 * Builds the systemd unit that installs the host as a service. describeServiceUnit() reads the
 * installation's own arguments and configuration into a ServiceUnit, and unitFileText() turns that
 * ServiceUnit into the file's text. describeServiceUnit() refuses, through refuse(), any argument
 * or path that isPlainUnitText() rejects, so unitFileText() only has to double the '%' and '$'
 * that systemd would expand. Which confinement lines get written depends on where the program, the
 * working directory and the writable directories lie, as judged by isBelow().
 */
#include "startup/ServiceUnit.h"

#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

#include "config/ConfigEngine.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "platform/Text.h"
#include "startup/HostArguments.h"
#include "startup/Service.h"
#include "startup/StartupSettings.h"

namespace qrl {
namespace {

// Confinement that does not depend on where the host works.
constexpr const char* kConfinement =
    "ProtectKernelTunables=yes\nProtectKernelModules=yes\nProtectKernelLogs=yes\nProtectControlGroups=yes\n"
    "ProtectHostname=yes\nLockPersonality=yes\nRestrictRealtime=yes\nRestrictSUIDSGID=yes\nRestrictNamespaces=yes\n"
    "SystemCallArchitectures=native\nSystemCallFilter=@system-service\nSystemCallErrorNumber=EPERM\n"
    "CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n";

constexpr int kFirstUnprivilegedPort = 1024;

// True when `path` is `directory` itself or lies inside it: "/tmp/x" is below "/tmp" but "/tmpfoo"
// is not, because the next character must be '/'. Both are compared as given, with no
// normalization.
bool isBelow(std::string_view path, std::string_view directory) {
  return path == directory ||
         (path.starts_with(directory) && path.size() > directory.size() && path[directory.size()] == '/');
}

bool isBelowAny(std::string_view path, std::initializer_list<std::string_view> directories) {
  return std::any_of(directories.begin(), directories.end(),
                     [path](std::string_view directory) { return isBelow(path, directory); });
}

// Whether `text` can stand in a unit file as it is: inside double quotes,
// systemd reads a backslash as an escape and a quote as the end.
bool isPlainUnitText(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    return c == '"' || c == '\\' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// systemd expands "%" specifiers everywhere and "$" variables in ExecStart.
std::string escapeForUnit(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    // Doubling makes each one literal: "50%" becomes "50%%" and "$HOME" becomes "$$HOME".
    if (c == '%' || c == '$') escaped += c;
    escaped += c;
  }
  return escaped;
}

// A file: URI of an absolute path, with "%" doubled for the unit file.
std::string fileUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string uri = "file://";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    // Unreserved characters pass through, and every other byte becomes "%%" plus two hex digits.
    // So a space in "/opt/a b" comes out as "/opt/a%%20b", which systemd reads back as "%20".
    if (std::isalnum(byte) != 0 || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      uri += c;
    } else {
      uri += "%%";
      uri += kHex[byte >> 4];
      uri += kHex[byte & 15];
    }
  }
  return uri;
}

// The README beside the program or in the directory above it (the program
// of a source tree is build/quorlane).
std::string findReadme(const std::string& programPath) {
  const std::string directory = parentPath(programPath);
  for (const std::string& candidate :
       {joinPath(directory, "README.md"), joinPath(parentPath(directory), "README.md")}) {
    std::error_code error;
    // The first candidate that is a regular file wins, and a filesystem error counts as absent.
    // The result is empty when neither exists, which unitFileText() treats as no Documentation
    // line.
    if (std::filesystem::is_regular_file(candidate, error)) return absolutePath(candidate);
  }
  return "";
}

// The directories the host writes, as `config` names them; relative paths
// are taken from the working directory, as the host takes them.
std::vector<std::string> writableDirectories(ConfigEngine& config, const std::string& configDirectory) {
  std::vector<std::string> directories = {absolutePath(configDirectory)};
  const std::string logDirectory = config.getItem("log_publish_directory");
  if (!logDirectory.empty()) directories.push_back(absolutePath(logDirectory));
  std::string scriptDirectory = config.getItem("script_directory");
  // Without script_directory, the host's default <config directory>/custom/scripts is made
  // writable instead.
  if (scriptDirectory.empty()) scriptDirectory = joinPath(joinPath(configDirectory, "custom"), "scripts");
  directories.push_back(absolutePath(scriptDirectory));
  std::string auditTarget = config.getItem("log_audit_target");
  if (auditTarget.starts_with("file://")) auditTarget.erase(0, 7);
  if (!auditTarget.empty() && auditTarget.find("://") == std::string::npos) {
    directories.push_back(parentPath(absolutePath(auditTarget)));
  }
  std::vector<std::string> unique;
  // Duplicates are dropped while first order is kept, so no directory repeats in ReadWritePaths.
  for (std::string& directory : directories) {
    if (std::find(unique.begin(), unique.end(), directory) == unique.end()) unique.push_back(std::move(directory));
  }
  return unique;
}

bool refuse(const std::string& reason) {
  // Syncing the logger first puts the reason after the configuration's own messages.
  if (logger* log = logger::instance()) log->sync();  // after what the configuration logged
  std::printf("%s\nThe service is not installed.\n", reason.c_str());
  return false;
}

}  // namespace

bool describeServiceUnit(int argc, const char* const* argv, const std::string& name, const std::string& user,
                         ServiceUnit& unit) {
  const HostArguments arguments = parseHostArguments(argc, argv);
  // A refusal before the reset below leaves `unit` as the caller passed it.
  if (!arguments.invalidWord.empty()) return refuse("Invalid Argument " + arguments.invalidWord);
  if (arguments.configFile.empty()) return refuse("You must specify a configuration file");
  for (int i = 1; i < argc; ++i) {
    if (!isPlainUnitText(argv[i])) return refuse("A unit file cannot carry the word '" + std::string(argv[i]) + "'.");
  }

  unit = ServiceUnit{};
  unit.name = name;
  unit.workingDirectory = absolutePath(currentDirectory());
  const std::string program = currentExecutablePath();
  // Falls back to argv[0], made absolute, when the running executable's path is unknown.
  unit.programPath = program.empty() ? absolutePath(argv[0]) : program;
  unit.commandLine = serviceCommandLine(unit.programPath, argc, argv, arguments.service);
  unit.documentation = findReadme(unit.programPath);

  const std::unique_ptr<ConfigEngine> config = createConfigEngine(arguments.configFile);
  if (config->initialize() != 0) return refuse("The configuration " + arguments.configFile + " cannot be read.");
  unit.writableDirectories = writableDirectories(*config, arguments.configDirectory);
  const std::optional<std::uint32_t> port = parseUint32(config->getItem("script_resource_port"));
  // A missing or unparsable port gives no capability. For example, 443 sets the flag and 8001 does
  // not.
  unit.bindsPrivilegedPort = port && *port < kFirstUnprivilegedPort;

  std::vector<std::string> paths = unit.writableDirectories;
  paths.insert(paths.end(), {unit.programPath, unit.workingDirectory, unit.documentation});
  for (const std::string& path : paths) {
    if (!isPlainUnitText(path)) return refuse("A unit file cannot carry the path '" + path + "'.");
  }

  if (!user.empty()) {
    // A name with characters a unit file cannot carry is not looked up and is reported as an
    // unknown user.
    const passwd* account = isPlainUnitText(user) ? ::getpwnam(user.c_str()) : nullptr;
    if (account == nullptr) return refuse("There is no user " + user + ".");
    unit.user = user;
    const group* primary = ::getgrgid(account->pw_gid);
    // Uses the primary group's name, or the user name when the group ID has no group entry.
    unit.group = primary != nullptr ? primary->gr_name : user;
  }
  return true;
}

std::string unitFileText(const ServiceUnit& unit) {
  // PrivateTmp would hide the host's own files, so it is written only when neither the program,
  // the working directory nor any writable directory lies in /tmp or /var/tmp.
  bool worksInTmp =
      isBelowAny(unit.programPath, {"/tmp", "/var/tmp"}) || isBelowAny(unit.workingDirectory, {"/tmp", "/var/tmp"});
  bool writesHome = false;
  std::string writable;
  for (const std::string& directory : unit.writableDirectories) {
    worksInTmp = worksInTmp || isBelowAny(directory, {"/tmp", "/var/tmp"});
    // Likewise, ProtectHome=read-only is left out when any writable directory is under /home,
    // /root or /run/user.
    writesHome = writesHome || isBelowAny(directory, {"/home", "/root", "/run/user"});
    // Each directory is quoted and separated by a space, giving "/etc/q" "/var/log/q".
    writable += (writable.empty() ? "\"" : " \"") + escapeForUnit(directory) + "\"";
  }

  std::string text = "[Unit]\nDescription=Quorlane script host (" + unit.name + ")\n";
  if (!unit.documentation.empty()) text += "Documentation=" + fileUri(unit.documentation) + "\n";
  text += "After=network-online.target\nWants=network-online.target\n\n[Service]\nType=notify\n";
  if (!unit.user.empty()) {
    text += "User=" + unit.user + "\nGroup=" + unit.group + "\n";
    // Only a non-root user needs the ambient capability to bind a port below 1024.
    if (unit.bindsPrivilegedPort) text += "AmbientCapabilities=CAP_NET_BIND_SERVICE\n";
  }
  text += "WorkingDirectory=" + escapeForUnit(unit.workingDirectory) + "\n";
  text += "ExecStart=" + escapeForUnit(unit.commandLine) + "\n";
  text += "Restart=on-failure\nRestartSec=5\n";
  text += "UMask=0077\nNoNewPrivileges=yes\n";
  if (!worksInTmp) text += "PrivateTmp=yes\n";
  text += "ProtectSystem=strict\nReadWritePaths=" + writable + "\n";
  if (!writesHome) text += "ProtectHome=read-only\n";
  text += kConfinement;
  text += "\n[Install]\nWantedBy=multi-user.target\n";
  return text;
}

}  // namespace qrl
