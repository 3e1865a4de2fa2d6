// luaScriptProxyMonitor: the thread that stops a script which runs longer
// than its maximum run time.
//
// The proxy starts it with the script and signals it when the script ends.
// When the time runs out first, it logs "Timed out" and stops the script
// (p_data.run false, then the shutdown hook after the grace time).
#pragma once

#include "platform/Thread.h"
#include "scripting/ScriptProxy.h"

namespace qrl {

class luaScriptProxyMonitor : public Thread {
 public:
  luaScriptProxyMonitor(ScriptProxy* script, int maxRunTime);
  ~luaScriptProxyMonitor() override;

 protected:
  void execute() override;

 private:
  ScriptProxy* const script_;
  const int maxRunTime_;
};

}  // namespace qrl
