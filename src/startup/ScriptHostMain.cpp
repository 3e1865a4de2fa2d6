#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/ConfigEncryption.h"
#include "config/KeyStore.h"
#include "files/Directory.h"
#include "httpserver/ServerSettings.h"
#include "logging/Logger.h"
#include "logging/SdkLogger.h"
#include "platform/Text.h"
#include "startup/ConsoleWait.h"
#include "startup/Host.h"
#include "startup/HostArguments.h"
#include "startup/ProgramInfo.h"
#include "startup/RestSetup.h"
#include "startup/ScriptHost.h"
#include "startup/Service.h"
#include "startup/StartupSettings.h"
#include "startup/StopRequest.h"

namespace qrl {
namespace {

constexpr const char* kOrigin = "Quorlane:main";

// The host of this run, for shutdownHost(), which may run on another thread
// (a service's stop) while the run function still holds it.
std::shared_ptr<Host> gRunningHost;
std::mutex gRunningHostLock;

void bridgeSdkRecord(int level, const char* timestamp, const char* message) {
  if (logger* log = logger::instance()) log->logWithTimestamp(level, "SDK", timestamp, message);
}

void routeSdkLogging() {
  const int rc = sdkSetLogFunction(&bridgeSdkRecord);
  if (rc == kSdkAllocationFailed) {
    std::printf(
        "Quorlane:main CRITICAL ERROR: Failed to access logging subsystem. The QRL will be unable to log "
        "messages.\n");
  } else if (rc != 0) {
    std::printf(
        "Quorlane:main CRITICAL ERROR: Failed to access logging subsystem (unexpected error code %d). The QRL will "
        "be unable to log messages.\n",
        rc);
  }
}

// The usage text follows the log line that explains it.
void printUsageAfterLog() {
  if (logger* log = logger::instance()) log->sync();
  printUsage();
}

// The first line of every run in the log file, so that runs are told apart.
void logStartBanner(ConfigEngine& config, const std::string& configFile, bool serving) {
  const std::string file = absolutePath(configFile);
  std::string where = "no REST interface";
  if (serving) {
    std::string host = config.getItem("script_resource_host");
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    const char* scheme = toLower(config.getItem("script_resource_ssl")) == "true" ? "https" : "http";
    where = "REST interface at " + std::string(scheme) + "://" + host + ":" + config.getItem("script_resource_port");
  }
  logMsg(kForce, kOrigin, "%s %s running: configuration %s, %s", kProgramName, kVersion, file.c_str(), where.c_str());
}

// Initializes the configuration; a stop request while its code runs ends
// that code (a configuration that never returns cannot hold the start up).
bool loadConfiguration(ConfigEngine& config, const std::string& configFile) {
  int result = 0;
  {
    const StopInterruption interruption([&config] { config.interruptInitialize(); });
    result = config.initialize();
  }
  if (result != 0 && stopRequested()) {
    logMsg(kError, kOrigin, "Stopped while the configuration %s was being loaded. Shutting down QRL.",
           configFile.c_str());
  }
  return result == 0;
}

}  // namespace

int scriptHostMain(int argc, char** argv) {
  const char* programPath = argv[0];
  routeSdkLogging();

  const HostArguments arguments = parseHostArguments(argc, argv);
  if (!arguments.invalidWord.empty()) {
    logMsg(kError, programPath, "Invalid Argument %s\n", arguments.invalidWord.c_str());
    printUsageAfterLog();
    return 1;
  }
  logger* log = logger::instance();
  if (arguments.service && log != nullptr) log->setEventLog(true);
  if (arguments.configFile.empty()) {
    logMsg(kError, programPath, "You must specify a configuration file\n");
    printUsageAfterLog();
    return 1;
  }
  setKeyStoreDirectory(arguments.configDirectory);
  logMsg(kInfo, kOrigin, "Using config file: %s", arguments.configFile.c_str());
  const std::string sandbox = sandboxText(arguments);

  if (log != nullptr) log->setConsoleLevel(kWarn);
  logMsg(kForce, programPath, "Starting up ....\n");

  if (!arguments.service) startConsoleWatch();
  auto host = std::make_shared<Host>(createConfigEngine(arguments.configFile));
  {
    std::lock_guard guard(gRunningHostLock);
    gRunningHost = host;
  }
  ConfigEngine* config = &host->config();
  if (!loadConfiguration(*config, arguments.configFile)) return stopRequested() ? 0 : 1;

  applyLogLevels(*config, log);
  if (encryptConfigurationFile(config) != kConfigurationEncrypted) {
    logMsg(kWarn, kOrigin, "Unable to encrypt configuration file.  Exiting...");
    return 1;
  }
  applyLogOutputSettings(*config, log);
  // After the log file is set, which then names the password file too.
  if (!generateRestPassword(*config, arguments.configFile, arguments.service)) return 1;
  applyFingerprintWhitelist(*config);
  applyHttpClientSettings(*config);
  if (!applyConfigurationDefaults(*config, arguments.configDirectory)) return 1;
  buildLibrarySearchPaths(*config, arguments.configDirectory, programPath);
  if (const int rc = host->initialize(sandbox); rc != 0) {
    logMsg(kError, programPath, "Error initiatizing script resource");
    if (rc == kInsecureConfiguration) {
      logMsg(kError, kOrigin, "Insecure configuration. Shutting down QRL.\n");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      host.reset();  // shutdownHost() takes it down
      shutdownHost();
      return 1;
    }
    logStartBanner(*config, arguments.configFile, false);
  } else {
    logStartBanner(*config, arguments.configFile, host->startHttpServer() == 0);
  }
  host.reset();  // from here on the host is shutdownHost()'s

  if (arguments.service) {
    waitForServiceStop();
  } else {
    waitForStopRequest();
  }
  logMsg(kForce, "Main", "Shutdown signal received.  Shutting down ....");
  shutdownHost();
  return 0;
}

void shutdownHost() {
  std::shared_ptr<Host> host;
  {
    std::lock_guard guard(gRunningHostLock);
    host = std::move(gRunningHost);
  }
  if (host) {
    if (!host->stop()) {
      // Threads that did not end may still use the host and the logger:
      // the process ends without taking them down.
      logMsg(kForce, kOrigin, "%s stopped", kProgramName);
      endProcessNow(0);
    }
    host.reset();
    logMsg(kForce, kOrigin, "%s stopped", kProgramName);
  }
  if (logger* log = logger::instance()) {
    log->sync();
    logger::destroyInstance();
  }
}

}  // namespace qrl
