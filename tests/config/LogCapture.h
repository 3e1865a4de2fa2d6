// Routes the process logger into a file of a temporary directory for one test.
#pragma once

#include <string>

#include "TestSupport.h"
#include "logging/Logger.h"

namespace qrl::test {

class LogCapture {
 public:
  LogCapture() {
    log_->setProcessName("ConfigTestLog");
    log_->setConsoleLevel(kForce + 1);
    log_->setFileLevel(kTrace);
    log_->setLogPublishDirectory(dir_.path());
  }
  // Everything logged so far.
  std::string text() {
    log_->sync();
    return readFile(dir_.file("ConfigTestLog_log1.log"));
  }

 private:
  logger* log_ = logger::getInstance();
  TempDir dir_;
};

}  // namespace qrl::test
