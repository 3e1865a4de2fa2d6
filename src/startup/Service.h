// Service mode: installing, removing and running the host as a systemd
// service.
//
// A service is a unit file "<name>.service" in the unit directory
// ($QUORLANE_UNIT_DIR, default /etc/systemd/system) whose ExecStart is the
// command line built by serviceCommandLine(). Install and removal print
// their outcome to standard output in the words the host has always used
// ("Service installed successfully", "CreateService failed (1073)", ...)
// and report failure to the caller, which exits with status 1.
//
// runServiceDispatcher() runs the host under the service manager: the host's
// run function works on a thread of its own while the dispatcher turns
// SIGTERM/SIGINT/SIGHUP into the stop control and reports the service's state to
// systemd's notification socket (when NOTIFY_SOCKET is set).
#pragma once

#include <string>

#include "startup/ServiceUnit.h"

namespace qrl {

// The quoted program path, then every later word except "-i", "-u" and
// "-user" and their names; the word after "-cfg" is quoted; " -service" is appended
// unless `hasServiceFlag`.
std::string serviceCommandLine(const std::string& programPath, int argc, const char* const* argv, bool hasServiceFlag);

// Writes the unit file (startup/ServiceUnit.h) and creates the directories
// the service may write that are missing; then prints what was installed
// and the systemctl commands that start it. False after a failure.
bool installService(const ServiceUnit& unit);
// False after a failure.
bool uninstallService(const std::string& name);

// Returns the dispatcher's result (0).
int runServiceDispatcher(int argc, char** argv);
// In service mode the run function waits here for the stop control.
void waitForServiceStop();

}  // namespace qrl
