/*
 * Turns the shutdown signals and a typed q or Q into stop requests. blockShutdownSignals() blocks
 * SIGINT, SIGTERM and SIGHUP in the calling thread, so threads started later inherit the mask.
 * startConsoleWatch() then reads those signals through a signalfd on a detached thread, which also
 * polls standard input.
 */
#include "startup/ConsoleWait.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "startup/StopRequest.h"

namespace qrl {
namespace {

// Both the blocking and the signalfd use this one set; if they differed, a signal could be blocked
// and never read.
sigset_t shutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);  // a closed terminal or session ends the run cleanly too
  return signals;
}

void watchConsole(int signalDescriptor) {
  pollfd watched[2] = {{signalDescriptor, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
  nfds_t watchedCount = 2;
  for (;;) {
    if (::poll(watched, watchedCount, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (signalDescriptor >= 0 && (watched[0].revents & POLLIN) != 0) {
      signalfd_siginfo info{};
      if (::read(signalDescriptor, &info, sizeof info) == sizeof info) {
        requestStopForSignal(static_cast<int>(info.ssi_signo));
      }
    }
    // Any event on standard input counts, since a hang-up or error shows up through the read
    // below; the slot is checked only while it is still polled.
    if (watchedCount == 2 && watched[1].revents != 0) {
      char c = 0;
      const ssize_t got = ::read(STDIN_FILENO, &c, 1);
      if (got == 1 && (c == 'q' || c == 'Q')) requestStop("q");
      if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
        // End of input: only a signal can end the run now.
        if (signalDescriptor < 0) return;
        watchedCount = 1;
      }
    }
  }
}

}  // namespace

void blockShutdownSignals() {
  const sigset_t signals = shutdownSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void startConsoleWatch() {
  const sigset_t signals = shutdownSignals();
  const int signalDescriptor = ::signalfd(-1, &signals, SFD_CLOEXEC);
  std::thread(watchConsole, signalDescriptor).detach();
}

}  // namespace qrl
