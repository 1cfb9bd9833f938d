// OnceSlot<T>: filled at most once; later fills are ignored. Readers see nothing or the whole
// value. Thread-safe. T may be incomplete where the slot is only declared.
#pragma once

#include <memory>
#include <mutex>

namespace kt {

template <typename T>
class OnceSlot {
 public:
  // Returns false (and drops v) when the slot already holds a value.
  bool set(std::shared_ptr<T> v) {
    std::lock_guard lk(mu_);
    if (value_) return false;
    value_ = std::move(v);
    return true;
  }
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    return value_;
  }
  explicit operator bool() const { return get() != nullptr; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<T> value_;
};

}  // namespace kt
