// Executor: the elastic worker pool that runs every command body and background task. A task
// never waits for a free worker: when all are busy a new one starts; idle workers above the
// floor leave after a while. Blocking work is fine here (never on the GTK main thread).
// Thread-safe; shutdown() waits for running tasks up to a limit and drops queued ones (a dropped
// submit() reports ExecutorStopped through its future). After it, spawn() refuses new tasks, and
// submit() runs its task on the caller, whose own thread outlived the drain and waits for the
// result anyway (a refused future would throw in that thread).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <vector>

namespace kt {

// What work the exit's drain refused or dropped says, here and in with_timeout.
inline constexpr const char* kShuttingDown = "the application is shutting down";

// What a submitted task's future holds when the exit's drain dropped the task unrun.
struct ExecutorStopped : std::runtime_error {
  ExecutorStopped() : std::runtime_error(kShuttingDown) {}
};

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
    auto job = std::make_shared<Job<std::decay_t<F>, R>>(std::forward<F>(f));
    auto fut = job->promise.get_future();
    if (!spawn([job] { job->run(); })) job->run();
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
  // A submitted task and its result. One that shutdown drops unrun tells its waiter so with
  // ExecutorStopped instead of a broken promise.
  template <typename F, typename R>
  struct Job {
    explicit Job(F fn) : f(std::move(fn)) {}
    ~Job() {
      if (!done) promise.set_exception(std::make_exception_ptr(ExecutorStopped()));
    }
    void run() {
      done = true;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          promise.set_value();
        } else {
          promise.set_value(f());
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
    }
    F f;
    std::promise<R> promise;
    bool done = false;
  };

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
