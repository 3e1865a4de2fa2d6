// ScriptProxy: one running script, as the script registry sees it.
//
// Calling order: construct; initialize(); runScript(); then, from any
// thread, the queries, property operations and executeScriptRequest();
// stopScript(); destroy. A proxy runs its script once. None of the
// operations throws; failures are logged and reported by result.
//
// Status texts: "Uninitialized", "Ready" (initialized), "Running",
// "Finished". The result text is the script's return values joined by ","
// (last value first) or "Error: " and the Lua error message.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/KeyedTextList.h"
#include "platform/Thread.h"
#include "scripting/ScriptHistory.h"

namespace qrl {

class ScriptProxy : public Thread {
 public:
  using Thread::Thread;

  // What is kept about the script across its runs: its log records (the
  // host's lines about it among them) go there. Set before initialize();
  // none: the process log only.
  void setHistory(std::shared_ptr<ScriptHistory> history) { history_ = std::move(history); }
  const std::shared_ptr<ScriptHistory>& history() const { return history_; }

  // Prepares the script: its state with the modules, the sandbox text (none
  // when empty), the script file and p_data from the persisted and global
  // properties. 0 or -1.
  virtual int initialize(const std::string& name, const std::string& file, const KeyedTextList& persisted,
                         const KeyedTextList& global, const std::string& libraryPath, const std::string& clibPath,
                         const std::string& sandbox) = 0;
  // Starts the script's thread; a positive `maxRunTime` (milliseconds) also
  // starts a monitor that stops the script when it runs longer. 0 or -1.
  virtual int runScript(int maxRunTime) = 0;

  using TimePoint = std::chrono::steady_clock::time_point;

  // Asks the script to end: p_data.run becomes false at once.
  virtual void requestStop() = 0;
  // Makes the script and its callbacks in flight raise "HookRoutine:
  // Shutdown requested!" at their next Lua instruction, and again after
  // every pcall that catches it. Code in a call into native code (other
  // than the host's waits) goes on until that call returns.
  virtual void halt() = 0;
  // Waits until the script's thread has ended and no callback of it runs
  // (on other threads than the caller's), at most until `deadline`; true
  // when so. A halted script still running at the deadline is logged as
  // stuck. On the script's own thread: false at once.
  virtual bool waitStopped(TimePoint deadline) = 0;
  // waitStopped(graceEnd); else halt() and waitStopped(deadline). True when
  // the script's thread has ended by then (a stuck callback holds its own
  // reference to the proxy). A script that stops itself is only halted.
  virtual bool completeStop(TimePoint graceEnd, TimePoint deadline) = 0;
  // requestStop() and completeStop() with kStopGrace of grace and
  // kStopLimit in all.
  bool stopScript();

  // Properties travel as texts (tables in their text form, functions as
  // source or "<functionDump>...</functionDump>"). Properties set here are
  // persisted ones from then on. 0 or -1.
  virtual int setProperties(const KeyedTextList& properties) = 0;
  // The text of p_data[name]; empty when it does not exist.
  virtual std::string getProperty(const std::string& name) = 0;
  // The persisted properties. 0 or -1 (also when the script's state stays
  // busy until `deadline`).
  virtual int getProperties(KeyedTextList& out, TimePoint deadline = TimePoint::max()) = 0;

  // True when called on the script's own thread (from one of its modules):
  // that thread can neither wait for the script's end nor delete the proxy.
  virtual bool runsOnCallingThread() const = 0;

  virtual std::string getStatus() = 0;
  virtual std::string getResult() = 0;
  // The Lua message of the error that ended the script, or of the syntax
  // error that kept its file from loading; none while it has not failed.
  virtual std::optional<std::string> getFailure() = 0;
  std::string getFilename() const { return file_; }
  std::string getName() const { return name_; }
  std::string getLibraryPath() const { return libraryPath_; }

  // Calls the global function `callback` in a new Lua thread of the
  // script's state with the method, the path segments after the script's
  // name, the headers, the query and the form variables. Returns the
  // callback's status code; `body` gets its text values and `headers` its
  // response headers.
  virtual int executeScriptRequest(const std::string& callback, HeaderMap& headers, const std::string& method,
                                   const std::vector<std::string>& segments, const KeyedTextList& query,
                                   const KeyedTextList& post, std::string& body) = 0;

  static constexpr std::chrono::milliseconds kStopGrace{5000};
  static constexpr std::chrono::milliseconds kStopLimit{15000};

 protected:
  std::string name_;
  std::string file_;
  std::string libraryPath_;
  int maxRunTime_ = 0;
  std::shared_ptr<ScriptHistory> history_;
};

}  // namespace qrl
