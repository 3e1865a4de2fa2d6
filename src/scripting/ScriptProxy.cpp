/*
 * Stops a script by request, then by halt, with both deadlines measured from one clock reading.
 */
#include "scripting/ScriptProxy.h"

namespace qrl {

bool ScriptProxy::stopScript() {
  const TimePoint now = std::chrono::steady_clock::now();
  requestStop();
  return completeStop(now + kStopGrace, now + kStopLimit);
}

}  // namespace qrl
