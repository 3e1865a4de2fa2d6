/*
 * Starts the process: sets up libsodium, blocks the shutdown signals, ignores SIGPIPE and names
 * the logger, then scans the whole command line for its own options. The one-shot options
 * -encrypt, -version and -help print and return 0 as soon as they are met. Otherwise -i or -u
 * install or remove the service unit, and -service hands over to the service dispatcher. Any other
 * run goes to scriptHostMain, which parses the same words again.
 */
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <string_view>

#include "config/EncryptedValue.h"
#include "files/Directory.h"
#include "logging/Logger.h"
#include "startup/ConsoleWait.h"
#include "startup/ProgramInfo.h"
#include "startup/ScriptHost.h"
#include "startup/Service.h"
#include "startup/ServiceUnit.h"

namespace qrl {
namespace {

// What the entry itself takes from the command line.
struct EntryOptions {
  bool service = false;
  bool install = false;
  bool uninstall = false;
  std::string serviceName;
  bool hasUser = false;
  std::string user;
};

// A name given after an option; the next option is none.
bool isUsableName(const std::string& name) {
  // So "-i -cfg x" fails, because the word taken after -i is another option.
  return !name.empty() && name.front() != '-';
}

int usageError(logger* log, const char* programPath, const char* message) {
  logMsg(kError, programPath, "%s", message);
  if (log != nullptr) log->sync();
  printUsage();
  return 1;
}

// Prints `text` encrypted for the configuration, with the key store that a run with the same
// "-cfg" uses.
void printEncrypted(int argc, char** argv, const char* text) {
  // Every "-cfg" pair is applied, so the last one wins, as in the run that reads the
  // configuration; without one, setKeyStoreDirectory is not called.
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "-cfg") setKeyStoreDirectory(parentPath(fixPath(argv[i + 1], false)));
  }
  std::string encrypted;
  if (const int code = encryptText(text, encrypted); code == kBlobOk) {
    std::printf("############\nEncrypted String\n%s\n############\n", encrypted.c_str());
  } else {
    std::printf("Error encrypting string - %s\n", errorText(code));
  }
  std::fflush(stdout);
}

}  // namespace

int processEntry(int argc, char** argv) {
  if (sodium_init() == -1) {
    std::printf("ERROR: Unable to acquire secure entropy\n");
    return -1;
  }
  // Before the logger thread exists, so that every thread inherits the mask.
  blockShutdownSignals();
  // Writes to closed sockets then fail with EPIPE instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  logger* log = logger::getInstance();
  if (log != nullptr) {
    log->setProcessName(kProgramName);
  } else {
    std::printf("ERROR: Unable to acquire logger instance, cannot log messages\n");
  }

  const char* programPath = argv[0];
  EntryOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view word = argv[i];
    // An option at the end of the line gets an empty word, which isUsableName rejects for -i, -u
    // and -user; -encrypt then encrypts the empty text.
    const char* next = i + 1 < argc ? argv[i + 1] : "";
    if (word == "-service") {
      options.service = true;
    } else if (word == "-i" || word == "-u") {
      (word == "-i" ? options.install : options.uninstall) = true;
      options.serviceName = next;
      // The value is consumed only when there was one, so i never passes argc.
      if (i + 1 < argc) ++i;
    } else if (word == "-user") {
      options.hasUser = true;
      options.user = next;
      if (i + 1 < argc) ++i;
    } else if (word == "-encrypt") {
      printEncrypted(argc, argv, next);
      return 0;
    } else if (word == "-version" || word == "--version") {
      std::printf("Version %s\n%s\n", kVersion, buildDescription());
      return 0;
    } else if (word == "-h" || word == "--help") {
      printUsage();
      return 0;
    }
  }

  if (options.service && log != nullptr) log->setEventLog(true);
  if ((options.install || options.uninstall) && !isUsableName(options.serviceName)) {
    return usageError(log, programPath, "You must specify a Service Name\n");
  }
  if (options.hasUser && !isUsableName(options.user)) {
    return usageError(log, programPath, "You must specify a User Name\n");
  }
  if (options.install) {
    logMsg(kForce, programPath, "Installing %s as service %s\n", programPath, options.serviceName.c_str());
    if (log != nullptr) log->setConsoleLevel(kWarn);  // reading the configuration is no news here
    ServiceUnit unit;
    // The unit is described only after the name checks, and installService runs only if the
    // description succeeded.
    const bool installed =
        describeServiceUnit(argc, argv, options.serviceName, options.user, unit) && installService(unit);
    return installed ? 0 : 1;
  }
  if (options.uninstall) {
    logMsg(kForce, programPath, "Uninstalling %s as service %s\n", programPath, options.serviceName.c_str());
    return uninstallService(options.serviceName) ? 0 : 1;
  }
  if (options.service) return runServiceDispatcher(argc, argv);
  return scriptHostMain(argc, argv);
}

}  // namespace qrl
