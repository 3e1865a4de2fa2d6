/*
 * Installs, removes and runs the program as a systemd service. Installing creates the writable
 * directories and then writes a unit file into QUORLANE_UNIT_DIR or /etc/systemd/system; removing
 * deletes that file. runServiceDispatcher starts ServiceMainThread, which runs scriptHostMain on
 * the consoleMain thread and reports READY and STOPPING over NOTIFY_SOCKET, while the dispatcher
 * reads shutdown signals through a signalfd. A signal sets serviceStopEvent. ServiceMainThread
 * then calls shutdownHost and sets consoleMain's stop event, which ends the run's
 * waitForServiceStop.
 */
#include "startup/Service.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>

#include "files/AtomicFile.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "platform/Event.h"
#include "platform/Thread.h"
#include "startup/ScriptHost.h"
#include "startup/StopRequest.h"

namespace qrl {
namespace {

// The codes the host has always printed for these failures.
constexpr int kErrorServiceDoesNotExist = 1060;
constexpr int kErrorServiceExists = 1073;
constexpr int kErrorInvalidName = 123;

// Only Running and StopPending reach the service manager; the other states are reported to no one.
enum class ServiceState { Stopped = 1, StartPending = 2, StopPending = 3, Running = 4 };

std::string unitDirectory() {
  const char* configured = std::getenv("QUORLANE_UNIT_DIR");
  // An empty QUORLANE_UNIT_DIR counts as unset.
  return configured != nullptr && *configured != '\0' ? configured : "/etc/systemd/system";
}

// Only letters, digits and - _ . : @ are allowed, so the name cannot carry a slash into the unit
// path.
bool isValidUnitName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.' || c == ':' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

// Creates the directories the service may write that do not exist yet (it
// could not create them itself below a read-only file system), owned by the
// service's user.
bool createWritableDirectories(const ServiceUnit& unit) {
  // Without a user, or when getpwnam finds none, the new directories keep the installer's
  // ownership.
  const passwd* account = unit.user.empty() ? nullptr : ::getpwnam(unit.user.c_str());
  for (const std::string& directory : unit.writableDirectories) {
    if (isDirectory(directory)) continue;
    std::error_code error;
    std::filesystem::create_directories(directory, error);
    if (!error && account != nullptr && ::chown(directory.c_str(), account->pw_uid, account->pw_gid) != 0) {
      error = std::error_code(errno, std::generic_category());
    }
    if (error) {
      std::printf("Could not create %s: %s\n", directory.c_str(), error.message().c_str());
      return false;
    }
  }
  return true;
}

// Sends one state line to systemd's notification socket, if there is one.
void notifyServiceManager(const char* state) {
  const char* socketPath = std::getenv("NOTIFY_SOCKET");
  // Only absolute paths and '@' abstract names are accepted, as the notification protocol defines.
  if (socketPath == nullptr || (socketPath[0] != '/' && socketPath[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::size_t length = std::strlen(socketPath);
  if (length >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, socketPath, length);
  // The abstract namespace is marked by a leading null byte, and the address length still counts
  // that byte.
  if (address.sun_path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  const int descriptor = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (descriptor < 0) return;
  ::sendto(descriptor, state, std::strlen(state), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&address),
           static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length));
  ::close(descriptor);
}

void reportStatus(ServiceState state) {
  switch (state) {
    case ServiceState::Running: notifyServiceManager("READY=1"); break;
    case ServiceState::StopPending: notifyServiceManager("STOPPING=1"); break;
    default: break;
  }
}

// The host's run function on a thread of its own, with the event its wait
// ends on.
class ConsoleMain : public Thread {
 public:
  // Must be called before start(), since execute() reads these fields on the new thread.
  void prepare(int argc, char** argv) {
    argc_ = argc;
    argv_ = argv;
  }
  int result() const { return result_; }
  Event& stopEvent() { return stopEvent_; }

 protected:
  void execute() override { result_ = scriptHostMain(argc_, argv_); }

 private:
  int argc_ = 0;
  char** argv_ = nullptr;
  int result_ = 0;
  // Set by ServiceMainThread after shutdownHost; waitForServiceStop blocks on it.
  Event stopEvent_;
};

// These are file-scope, so waitForServiceStop, called inside scriptHostMain, reaches the same
// event that ServiceMainThread sets.
ConsoleMain consoleMain;
Event serviceStopEvent;

void serviceControlStop() {
  // STOPPING is reported before the service thread wakes, so the manager knows the stop has begun.
  reportStatus(ServiceState::StopPending);
  serviceStopEvent.set();
}

class ServiceMainThread : public Thread {
 public:
  ServiceMainThread(int argc, char** argv) : argc_(argc), argv_(argv) {}

 protected:
  void execute() override {
    constexpr const char* kOrigin = "SvcMain";
    if (logger* log = logger::instance()) log->setEventLog(true);
    std::string arguments;
    for (int i = 0; i < argc_; ++i) arguments += (i > 0 ? " " : "") + std::string(argv_[i]);
    logMsg(kForce, kOrigin, "Service Starting...");
    logMsg(kForce, kOrigin, "Argument Count = %d, Arguments = %s", argc_, arguments.c_str());
    reportStatus(ServiceState::StartPending);
    consoleMain.prepare(argc_, argv_);
    if (!consoleMain.start()) {
      reportStatus(ServiceState::Stopped);
      return;
    }
    reportStatus(ServiceState::Running);
    // Polls every 100 ms, so a run that ends by itself, for example after a start-up error, ends
    // this loop without any stop request.
    while (!consoleMain.isFinished()) {
      if (serviceStopEvent.wait(std::chrono::milliseconds(100))) {
        // The host is stopped first; the event then lets scriptHostMain return from its wait and
        // call shutdownHost, which finds the host already taken.
        shutdownHost();
        consoleMain.stopEvent().set();
        break;
      }
    }
    consoleMain.join();
    reportStatus(ServiceState::Stopped);
  }

 private:
  int argc_;
  char** argv_;
};

}  // namespace

std::string serviceCommandLine(const std::string& programPath, int argc, const char* const* argv, bool hasServiceFlag) {
  // The program path and every -cfg value are quoted, so paths with spaces survive in the unit's
  // command line.
  std::string commandLine = "\"" + programPath + "\"";
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    if (word == "-i" || word == "-u" || word == "-user") {
      // Drops -i, -u and -user together with their values, so the service's own command line does
      // not carry them.
      ++i;
      continue;
    }
    commandLine += " ";
    commandLine += word;
    if (word == "-cfg" && i + 1 < argc) commandLine += " \"" + std::string(argv[++i]) + "\"";
  }
  // Adds -service unless the caller says the line already has it.
  if (!hasServiceFlag) commandLine += " -service";
  return commandLine;
}

bool installService(const ServiceUnit& unit) {
  const std::string directory = unitDirectory();
  if (!isDirectory(directory)) {
    std::printf("OpenSCManager failed (%d)\n", ENOENT);
    return false;
  }
  if (!isValidUnitName(unit.name)) {
    std::printf("CreateService failed (%d)\n", kErrorInvalidName);
    return false;
  }
  const std::string unitFile = unit.name + ".service";
  const std::string unitPath = joinPath(directory, unitFile);
  if (::access(unitPath.c_str(), F_OK) == 0) {
    std::printf("CreateService failed (%d)\n", kErrorServiceExists);
    std::printf("Service Name already exists\n");
    return false;
  }
  if (!createWritableDirectories(unit)) return false;
  std::string error;
  // Written only after the directories exist, so a failed directory step leaves no unit file.
  if (!createFileContent(unitPath, unitFileText(unit), error, 0644)) {
    std::printf("CreateService failed (%d)\n", errno);
    return false;
  }
  std::printf("Service installed successfully\n");
  std::string writable;
  for (const std::string& path : unit.writableDirectories) writable += "\n  " + path;
  std::printf("\nThe service runs as %s and may write only to:%s\n", unit.user.empty() ? "root" : unit.user.c_str(),
              writable.c_str());
  std::printf("\nTo start it now and at every boot:\n  systemctl daemon-reload\n  systemctl enable --now %s\n",
              unitFile.c_str());
  return true;
}

bool uninstallService(const std::string& name) {
  const std::string directory = unitDirectory();
  if (!isDirectory(directory)) {
    std::printf("OpenSCManager failed (%d)\n", ENOENT);
    return false;
  }
  const std::string unitPath = joinPath(directory, name + ".service");
  // An invalid name is reported like a missing unit, before any path built from it is unlinked.
  if (!isValidUnitName(name) || ::access(unitPath.c_str(), F_OK) != 0) {
    std::printf("OpenService failed (%d)\n", kErrorServiceDoesNotExist);
    return false;
  }
  if (::unlink(unitPath.c_str()) != 0) {
    std::printf("DeleteService failed (%d)\n", errno);
    return false;
  }
  std::printf("Service deleted successfully\n");
  return true;
}

int runServiceDispatcher(int argc, char** argv) {
  ServiceMainThread serviceMain(argc, argv);
  if (!serviceMain.start()) return 1;
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // processEntry has already blocked these signals in every thread, so they arrive here; if
  // signalfd fails, poll ignores the negative descriptor and the loop only waits for the service
  // thread.
  const int signalDescriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);
  bool stopping = false;
  while (!serviceMain.waitFinished(std::chrono::milliseconds(0))) {
    pollfd watched{signalDescriptor, POLLIN, 0};
    // The 100 ms timeout lets the loop notice that the service thread has finished.
    if (::poll(&watched, 1, 100) != 1) continue;
    signalfd_siginfo info;
    if (::read(signalDescriptor, &info, sizeof info) <= 0) continue;
    // A second request ends the process at once.
    requestStopForSignal(static_cast<int>(info.ssi_signo));
    // Only the first signal wakes the service thread; later ones go only to requestStopForSignal.
    if (!stopping) serviceControlStop();
    stopping = true;
  }
  serviceMain.join();
  if (signalDescriptor >= 0) ::close(signalDescriptor);
  return 0;
}

void waitForServiceStop() {
  // Blocks the service's run of scriptHostMain until ServiceMainThread sets the stop event.
  consoleMain.stopEvent().wait();
}

}  // namespace qrl
