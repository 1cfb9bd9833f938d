// with_timeout: runs work on the executor and waits up to a limit. On time-out it requests stop
// through the work's stop_token and abandons it (the work keeps its own state alive and finishes
// on its own); the caller gets kTimedOut at once. Never use it to wait on the main thread for
// longer than the window may freeze.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <stop_token>

#include "kt/result.hpp"
#include "kt/runtime/executor.hpp"

namespace kt {

inline constexpr const char* kTimedOut = "timed out";

template <typename T, typename F>
Result<T> with_timeout(std::chrono::milliseconds limit, F&& work, Executor& ex = executor()) {
  auto stop = std::make_shared<std::stop_source>();
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto fut = promise->get_future();
  const bool started = ex.spawn([stop, promise, work = std::forward<F>(work)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        work(stop->get_token());
        promise->set_value(Result<T>{});
      } else {
        promise->set_value(Result<T>(work(stop->get_token())));
      }
    } catch (const std::exception& e) {
      promise->set_value(fail(e.what()));
    }
  });
  // After the exit's drain: a step on a thread of its own (a watchdog's) is told, not thrown at.
  if (!started) return std::unexpected(Error("SHUTDOWN", kShuttingDown));
  if (fut.wait_for(limit) != std::future_status::ready) {
    stop->request_stop();
    return std::unexpected(Error("TIMEOUT", kTimedOut));
  }
  return fut.get();
}

}  // namespace kt
