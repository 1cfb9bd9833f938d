// SingleFlight<T>: concurrent callers of run() share one execution of the work; the first one
// runs it, the others wait for its result. A later call after completion starts a new flight.
// Thread-safe.
#pragma once

#include <functional>
#include <future>
#include <mutex>
#include <optional>

namespace kt {

template <typename T>
class SingleFlight {
 public:
  T run(const std::function<T()>& work) {
    std::shared_future<T> fut;
    std::optional<std::promise<T>> mine;
    {
      std::lock_guard lk(mu_);
      if (in_flight_) {
        fut = *in_flight_;
      } else {
        mine.emplace();
        fut = mine->get_future().share();
        in_flight_ = fut;
      }
    }
    if (mine) {
      try {
        T v = work();
        finish();
        mine->set_value(std::move(v));
      } catch (...) {
        finish();
        mine->set_exception(std::current_exception());
      }
    }
    return fut.get();
  }

 private:
  void finish() {
    std::lock_guard lk(mu_);
    in_flight_.reset();
  }
  std::mutex mu_;
  std::optional<std::shared_future<T>> in_flight_;
};

}  // namespace kt
