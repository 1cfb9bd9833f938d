// Executor: the elastic worker pool that runs every command body and background task. A task
// never waits for a free worker: when all are busy a new one starts; idle workers above the
// floor leave after a while. Blocking work is fine here (never on the GTK main thread).
// Thread-safe; shutdown() waits for running tasks up to a limit and drops queued ones. After it,
// spawn() refuses new tasks, and submit() runs its task on the caller, whose own thread outlived
// the drain and waits for the result anyway (a refused future would throw in that thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace kt {

class Executor {
 public:
  explicit Executor(std::size_t min_threads = 2, std::size_t max_threads = 512);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // False once shut down: the task is dropped unrun.
  bool spawn(std::function<void()> task);

  template <typename F>
  auto submit(F&& f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto p = std::make_shared<std::packaged_task<R()>>(std::forward<F>(f));
    auto fut = p->get_future();
    if (!spawn([p] { (*p)(); })) (*p)();
    return fut;
  }

  // Runs f on a worker and waits for it (the start-up's block-on).
  template <typename F>
  auto block_on(F&& f) -> std::invoke_result_t<F> {
    return submit(std::forward<F>(f)).get();
  }

  void shutdown(std::chrono::milliseconds wait = std::chrono::milliseconds(2000));
  std::size_t threads() const;

 private:
  void worker_loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t min_threads_, max_threads_;
  std::size_t threads_ = 0, idle_ = 0, running_ = 0;
  bool stopping_ = false;
};

// The process-wide executor, created on first use.
Executor& executor();

}  // namespace kt
