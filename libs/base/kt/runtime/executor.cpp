#include "kt/runtime/executor.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <string>

#include "kt/runtime/task_failure.hpp"

namespace kt {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(30);

void report_to_stderr(std::string_view what) {
  std::fprintf(stderr, "[Executor] task failed: %.*s\n", static_cast<int>(what.size()), what.data());
}

std::atomic<TaskFailureReporter> g_reporter{&report_to_stderr};

// Runs one task; nothing it throws gets past here (a throw out of a worker ends the process).
void run_guarded(std::function<void()>& task) noexcept {
  try {
    task();
  } catch (const std::exception& e) {
    g_reporter.load()(e.what());
  } catch (...) {
    g_reporter.load()("an exception that is not a std::exception");
  }
  try {
    task = nullptr;  // the task's captures go here, outside the lock
  } catch (...) {
    g_reporter.load()("an exception from a task's destructor");
  }
}
}  // namespace

TaskFailureReporter set_task_failure_reporter(TaskFailureReporter reporter) {
  return g_reporter.exchange(reporter ? reporter : &report_to_stderr);
}

Executor::Executor(std::size_t min_threads, std::size_t max_threads)
    : min_threads_(min_threads), max_threads_(max_threads) {}

Executor::~Executor() { shutdown(); }

bool Executor::spawn(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
  } else {
    cv_.notify_one();
  }
  return true;
}

void Executor::worker_loop() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    bool got = cv_.wait_for(lk, kIdleLinger, [&] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (stopping_ || (!got && threads_ > min_threads_)) break;
    if (queue_.empty()) continue;
    auto task = std::move(queue_.front());
    queue_.pop_front();
    ++running_;
    lk.unlock();
    run_guarded(task);
    lk.lock();
    --running_;
  }
  --threads_;
  idle_cv_.notify_all();
}

void Executor::shutdown(std::chrono::milliseconds wait) {
  std::deque<std::function<void()>> dropped;
  {
    std::unique_lock lk(mu_);
    stopping_ = true;
    dropped.swap(queue_);
    cv_.notify_all();
  }
  // Destroyed outside the lock: a dropped task's captures may spawn or submit (refused now).
  dropped.clear();
  std::unique_lock lk(mu_);
  // Workers are detached: a task stuck in a blocking call is abandoned after the wait.
  idle_cv_.wait_for(lk, wait, [&] { return threads_ == 0; });
}

std::size_t Executor::threads() const {
  std::lock_guard lk(mu_);
  return threads_;
}

Executor& executor() {
  // Leaked on purpose: detached workers may still touch it while the process exits.
  static Executor* e = new Executor();
  return *e;
}

}  // namespace kt
