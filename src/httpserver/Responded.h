// Responded: what every function that completes a response returns (status
// 0 when the request was aborted). Only request_rec makes one, so a
// handler, which must return one, cannot end without answering, and a
// response function whose result is dropped does not compile.
#pragma once

namespace qrl {

class [[nodiscard]] Responded {
 public:
  int status() const { return status_; }

 private:
  friend class request_rec;
  explicit Responded(int status) : status_(status) {}
  int status_;
};

}  // namespace qrl
