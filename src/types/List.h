// cvList: an ordered list of owned values guarded by its own mutex.
//
// Values keep their insertion order and are deleted with the list (or when it
// is cleared). Every operation takes the list's mutex, so one list may be
// shared between threads; forEach holds it while it visits, so the visitor
// must not call back into the same list. Pointers handed out stay valid until
// the value is deleted.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "types/ResultCodes.h"

namespace qrl {

template <typename T>
class cvList {
 public:
  cvList() = default;
  cvList(const cvList&) = delete;
  cvList& operator=(const cvList&) = delete;

  // Appends `value`. Returns kCvOk, or kCvNoMemory when the list could not
  // grow (the value is deleted then).
  int add(std::unique_ptr<T> value) noexcept {
    std::lock_guard lock(mutex_);
    try {
      values_.push_back(std::move(value));
    } catch (const std::bad_alloc&) {
      return kCvNoMemory;
    }
    return kCvOk;
  }

  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }

  // The value at 0-based `index`, or null when the index is not below count().
  T* get(std::size_t index) const {
    std::lock_guard lock(mutex_);
    return index < values_.size() ? values_[index].get() : nullptr;
  }

  // Calls visit(T&) for each value in order until a call returns non-zero;
  // returns that result, or 0 when every value was visited.
  template <typename Visit>
  int forEach(Visit&& visit) const {
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<T>& value : values_) {
      if (int result = visit(*value)) return result;
    }
    return 0;
  }

  // Makes room for `count` values in all, so that adding them cannot fail
  // half-way for want of list storage (may throw std::bad_alloc).
  void reserve(std::size_t count) {
    std::lock_guard lock(mutex_);
    values_.reserve(count);
  }

  void clear() {
    std::vector<std::unique_ptr<T>> doomed;
    {
      std::lock_guard lock(mutex_);
      doomed.swap(values_);
    }
  }

  // Exchanges the values of two lists (each keeps its own mutex).
  void swap(cvList& other) {
    if (this == &other) return;
    std::scoped_lock lock(mutex_, other.mutex_);
    values_.swap(other.values_);
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<T>> values_;
};

}  // namespace qrl
