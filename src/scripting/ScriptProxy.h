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
#include <string>
#include <vector>

#include "platform/KeyedTextList.h"
#include "platform/Thread.h"

namespace qrl {

class ScriptProxy : public Thread {
 public:
  using Thread::Thread;

  // Prepares the script: its state with the modules, the sandbox text (none
  // when empty), the script file and p_data from the persisted and global
  // properties. 0 or -1.
  virtual int initialize(const std::string& name, const std::string& file, const KeyedTextList& persisted,
                         const KeyedTextList& global, const std::string& libraryPath, const std::string& clibPath,
                         const std::string& sandbox) = 0;
  // Starts the script's thread; a positive `maxRunTime` (milliseconds) also
  // starts a monitor that stops the script when it runs longer. 0 or -1.
  virtual int runScript(int maxRunTime) = 0;

  // Asks the script to end: p_data.run becomes false at once.
  virtual void requestStop() = 0;
  // Waits until the script has ended or `graceEnd` has passed, then halts
  // it (it raises "HookRoutine: Shutdown requested!") and waits until it
  // has ended.
  virtual void completeStop(std::chrono::steady_clock::time_point graceEnd) = 0;
  // requestStop() and completeStop() with 5 seconds of grace.
  void stopScript();

  // Properties travel as texts (tables in their text form, functions as
  // source or "<functionDump>...</functionDump>"). Properties set here are
  // persisted ones from then on. 0 or -1.
  virtual int setProperties(const KeyedTextList& properties) = 0;
  // The text of p_data[name]; empty when it does not exist.
  virtual std::string getProperty(const std::string& name) = 0;
  // The persisted properties. 0 or -1.
  virtual int getProperties(KeyedTextList& out) = 0;

  // True when called on the script's own thread (from one of its modules):
  // that thread can neither wait for the script's end nor delete the proxy.
  virtual bool runsOnCallingThread() const = 0;

  virtual std::string getStatus() = 0;
  virtual std::string getResult() = 0;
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

 protected:
  std::string name_;
  std::string file_;
  std::string libraryPath_;
  int maxRunTime_ = 0;
};

}  // namespace qrl
