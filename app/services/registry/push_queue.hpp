// PushQueue: runs the registry's cloud pushes one at a time, in the order the edits were made,
// on a thread of its own, so that saving never waits for the network. Dropping the queue
// drops pushes not yet started (their rows stay pending for the sync engine) and waits a
// little for the one in flight; a push that hangs past that is left to finish on its own
// (the job holds what it uses). Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace kt {

class PushQueue {
 public:
  using Job = std::function<void()>;

  explicit PushQueue(std::chrono::milliseconds stop_wait = std::chrono::milliseconds(2000));
  ~PushQueue();
  PushQueue(const PushQueue&) = delete;
  PushQueue& operator=(const PushQueue&) = delete;

  void post(Job job);
  // Waits until every job posted so far has run. Not to be called from a job.
  void settle();

  struct State;

 private:
  std::shared_ptr<State> st_;
  std::chrono::milliseconds stop_wait_;
};

}  // namespace kt
