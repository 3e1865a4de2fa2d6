#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <string_view>

#include "logging/Logger.h"
#include "startup/ConsoleWait.h"
#include "startup/ProgramInfo.h"
#include "startup/ScriptHost.h"

namespace qrl {

int processEntry(int argc, char** argv) {
  if (sodium_init() == -1) {
    std::printf("ERROR: Unable to acquire secure entropy\n");
    return -1;
  }
  // Before the logger thread exists, so that every thread inherits the mask.
  blockShutdownSignals();
  std::signal(SIGPIPE, SIG_IGN);

  if (logger* log = logger::getInstance()) {
    log->setProcessName(kProgramName);
  } else {
    std::printf("ERROR: Unable to acquire logger instance, cannot log messages\n");
  }

  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "-version") {
      std::printf("Version %s\n%s\n", kVersion, buildDescription());
      return 0;
    }
  }
  return scriptHostMain(argc, argv);
}

}  // namespace qrl
