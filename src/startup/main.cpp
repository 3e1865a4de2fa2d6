/*
 * Runs processEntry, then shutdownHost, and returns the entry's exit status.
 */
#include "logging/Logger.h"
#include "startup/ScriptHost.h"

int main(int argc, char** argv) {
  const int status = qrl::processEntry(argc, argv);
  qrl::shutdownHost();
  return status;
}
