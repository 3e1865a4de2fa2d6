#include "scripting/ScriptProxy.h"

namespace qrl {

void ScriptProxy::stopScript() {
  requestStop();
  completeStop(std::chrono::steady_clock::now() + kStopGrace);
}

}  // namespace qrl
