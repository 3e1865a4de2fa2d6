// The systemd unit that "-i NAME" installs.
//
// The unit starts the host with the options of the installation, as root or
// as the user given with "-user", restarts it a few seconds after a
// failure, and confines it: no new privileges and no capabilities but
// binding to ports below 1024; the file system read-only except for the
// directories the host writes (the configuration, log, script and audit-file
// directories, as the configuration given to -i names them); /home
// read-only and /tmp private, each unless the host works there; files
// created with UMask 0077; no kernel tunables, modules, logs, control groups,
// namespaces, realtime scheduling, SUID files, personality changes or
// system calls outside systemd's @system-service set (EPERM).
#pragma once

#include <string>
#include <vector>

namespace qrl {

struct ServiceUnit {
  std::string name;                              // installed as <name>.service
  std::string commandLine;                       // ExecStart, as serviceCommandLine() makes it
  std::string programPath;                       // absolute
  std::string workingDirectory;                  // absolute
  std::vector<std::string> writableDirectories;  // absolute
  std::string user;                              // empty: root
  std::string group;
  bool bindsPrivilegedPort = false;  // script_resource_port is below 1024
  std::string documentation;         // absolute path of the README; empty: none
};

// Fills `unit` for installing the host as `name` with the options on the
// command line (read as the run reads them) and, when `user` is not empty,
// as that user and its primary group. The directories come from the
// configuration those options name, relative paths taken from the working
// directory as the service will. False, with the reason on standard output,
// when an option is invalid, the configuration cannot be read, the user
// does not exist or a path holds a quote, a backslash or a control
// character (which a unit file cannot carry as it is).
bool describeServiceUnit(int argc, const char* const* argv, const std::string& name, const std::string& user,
                         ServiceUnit& unit);

// The unit file's text.
std::string unitFileText(const ServiceUnit& unit);

}  // namespace qrl
