/*
 * Runs posted jobs one at a time, in order, on a single thread that the first post starts. Queue
 * and thread share one State under its mutex, which is released while a job runs so posting can
 * continue. Destruction discards waiting jobs and gives the running one a limited time to end.
 */
#include "app/services/registry/push_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace kt {

struct PushQueue::State {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<PushQueue::Job> jobs;
  bool busy = false;
  bool stop = false;
  bool started = false;
  bool finished = false;
};

namespace {

void run(const std::shared_ptr<PushQueue::State>& st) {
  std::unique_lock lk(st->mu);
  for (;;) {
    st->cv.wait(lk, [&] { return st->stop || !st->jobs.empty(); });
    if (st->stop) break;
    PushQueue::Job job = std::move(st->jobs.front());
    st->jobs.pop_front();
    st->busy = true;
    lk.unlock();
    job();
    // Destroys whatever the job captured outside the lock and before busy clears, so settle()
    // cannot return while captures are still alive.
    job = nullptr;
    lk.lock();
    st->busy = false;
    st->cv.notify_all();
  }
  st->finished = true;
  st->cv.notify_all();
}

}  // namespace

PushQueue::PushQueue(std::chrono::milliseconds stop_wait)
    : st_(std::make_shared<State>()), stop_wait_(stop_wait) {}

PushQueue::~PushQueue() {
  std::unique_lock lk(st_->mu);
  if (!st_->started) return;
  st_->stop = true;
  st_->jobs.clear();
  st_->cv.notify_all();
  st_->cv.wait_for(lk, stop_wait_, [&] { return st_->finished; });
}

void PushQueue::post(Job job) {
  std::lock_guard lk(st_->mu);
  if (st_->stop) return;
  st_->jobs.push_back(std::move(job));
  if (!st_->started) {
    st_->started = true;
    // Detached: the thread holds the state, so a push still hanging at exit touches nothing freed.
    std::thread([st = st_] { run(st); }).detach();
  }
  st_->cv.notify_all();
}

void PushQueue::settle() {
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] { return st_->jobs.empty() && !st_->busy; });
}

}  // namespace kt
