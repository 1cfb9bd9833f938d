#include "app/services/mcp/mcp_thread_pool.hpp"

#include <algorithm>

namespace kt {

OnDemandThreadPool::OnDemandThreadPool(std::size_t max_threads) : max_(std::max<std::size_t>(1, max_threads)) {}

OnDemandThreadPool::~OnDemandThreadPool() { shutdown(); }

void OnDemandThreadPool::enqueue(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  jobs_.push_back(std::move(fn));
  // Idle threads that have not yet woken still count as idle, so a burst starts one thread per
  // job beyond them.
  if (idle_ < jobs_.size() && threads_.size() < max_)
    threads_.emplace_back([this] { work(); });
  else
    cv_.notify_one();
}

void OnDemandThreadPool::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lk(mu_);
    shutdown_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
}

std::size_t OnDemandThreadPool::threads() const {
  std::lock_guard lk(mu_);
  return threads_.size();
}

void OnDemandThreadPool::work() {
  std::unique_lock lk(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lk, [&] { return !jobs_.empty() || shutdown_; });
    --idle_;
    if (jobs_.empty()) return;
    auto fn = std::move(jobs_.front());
    jobs_.pop_front();
    lk.unlock();
    fn();
    lk.lock();
  }
}

}  // namespace kt
