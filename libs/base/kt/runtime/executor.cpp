#include "kt/runtime/executor.hpp"

namespace kt {

namespace {
constexpr auto kIdleLinger = std::chrono::seconds(30);
}

Executor::Executor(std::size_t min_threads, std::size_t max_threads)
    : min_threads_(min_threads), max_threads_(max_threads) {}

Executor::~Executor() { shutdown(); }

void Executor::spawn(std::function<void()> task) {
  std::unique_lock lk(mu_);
  if (stopping_) return;
  queue_.push_back(std::move(task));
  if (idle_ < queue_.size() && threads_ < max_threads_) {
    ++threads_;
    std::thread([this] { worker_loop(); }).detach();
  } else {
    cv_.notify_one();
  }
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
    task();
    task = nullptr;
    lk.lock();
    --running_;
  }
  --threads_;
  idle_cv_.notify_all();
}

void Executor::shutdown(std::chrono::milliseconds wait) {
  std::unique_lock lk(mu_);
  stopping_ = true;
  queue_.clear();
  cv_.notify_all();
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
