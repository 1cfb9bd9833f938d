/*
 * Lets a terminal's reader sleep while its session is paused and wakes it on resume. Copies of a
 * FlowGate share one GateInner, so a flag set through the registry's copy is seen by the reader's.
 * Readers check the atomic flag without a lock; the gate's mutex covers sleeping and the
 * callbacks. TerminalFlow holds its own mutex just for map work and opens gates after releasing
 * it, so no resume callback runs under the map lock.
 */
#include "app/services/terminal/terminal_flow.hpp"

#include <vector>

#include "logger_qm.hpp"

namespace kt {

struct GateInner {
  std::atomic<bool> paused{false};
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t next_waker = 1;
  std::map<std::uint64_t, std::function<void()>> wakers;
};

// Takes the lock the resume loop holds, so once this returns the callback is not running and will
// not run again. It must not be called from a callback of the same gate, which would lock the
// mutex twice.
void FlowGate::Waker::reset() {
  if (!gate_) return;
  {
    std::lock_guard lk(gate_->mu);
    gate_->wakers.erase(id_);
  }
  // Done after the lock is released: this may be the last reference, and dropping it destroys the
  // mutex.
  gate_.reset();
}

FlowGate::FlowGate() : inner_(std::make_shared<GateInner>()) {}

bool FlowGate::paused() const { return inner_->paused.load(std::memory_order_acquire); }

void FlowGate::set_paused(bool paused) const {
  inner_->paused.store(paused, std::memory_order_release);
  if (paused) return;
  // Notify under the lock: a blocking waiter reads the flag under it before sleeping, so it
  // either sees the flag cleared or gets this wake-up.
  std::lock_guard lk(inner_->mu);
  inner_->cv.notify_all();
  for (auto& [id, fn] : inner_->wakers) fn();
}

bool FlowGate::wait_while_paused_until(Deadline deadline) const {
  if (!paused()) return false;
  std::unique_lock lk(inner_->mu);
  // The predicate absorbs spurious wake-ups, and wait_until returns its final value: false means
  // the deadline passed with the gate still paused.
  bool opened = inner_->cv.wait_until(lk, deadline, [&] { return !paused(); });
  return !opened;
}

bool FlowGate::wait_while_paused_blocking_for(std::chrono::steady_clock::duration timeout) const {
  if (!paused()) return false;
  return wait_while_paused_until(std::chrono::steady_clock::now() + timeout);
}

FlowGate::Waker FlowGate::on_resume(std::function<void()> fn) const {
  std::lock_guard lk(inner_->mu);
  std::uint64_t id = inner_->next_waker++;
  inner_->wakers.emplace(id, std::move(fn));
  return Waker(inner_, id);
}

FlowGate TerminalFlow::register_gate(const std::string& session_id) {
  FlowGate gate;
  std::optional<FlowGate> older;
  {
    std::lock_guard lk(mu_);
    auto [it, inserted] = gates_.try_emplace(session_id, gate);
    if (!inserted) {
      older = it->second;
      it->second = gate;
    }
  }
  if (older) {
    // The old flag is read before the old gate is opened; the other way round the new gate would
    // start open every time.
    gate.set_paused(older->paused());
    older->set_paused(false);
  }
  return gate;
}

void TerminalFlow::unregister_gate(const std::string& session_id, const FlowGate& gate) {
  {
    std::lock_guard lk(mu_);
    auto it = gates_.find(session_id);
    // After a replacement the entry belongs to the newer reader, so an older gate leaves it alone.
    if (it != gates_.end() && it->second == gate) gates_.erase(it);
  }
  gate.set_paused(false);
}

void TerminalFlow::set_paused(std::string_view session_id, bool paused) {
  std::optional<FlowGate> gate = find(session_id);
  if (!gate) {
    LOG_DEBUG("[TerminalFlow] set_paused for unknown session paused:{} session_id:{}", paused, session_id);
    return;
  }
  if (gate->paused() != paused) {
    LOG_DEBUG("[TerminalFlow] session flow paused:{} session_id:{}", paused, session_id);
  }
  gate->set_paused(paused);
}

std::size_t TerminalFlow::resume_all() {
  std::vector<FlowGate> all;
  {
    std::lock_guard lk(mu_);
    all.reserve(gates_.size());
    for (auto& [id, g] : gates_) all.push_back(g);
  }
  std::size_t count = 0;
  for (auto& g : all) {
    if (!g.paused()) continue;
    g.set_paused(false);
    ++count;
  }
  if (count != 0) LOG_INFO("[TerminalFlow] resumed all sessions count:{}", count);
  return count;
}

std::optional<FlowGate> TerminalFlow::find(std::string_view session_id) const {
  std::lock_guard lk(mu_);
  auto it = gates_.find(session_id);
  if (it == gates_.end()) return std::nullopt;
  return it->second;
}

namespace terminal_flow {

FlowGate register_gate(TerminalFlow* flow, const std::string& session_id) {
  if (!flow) return FlowGate();
  return flow->register_gate(session_id);
}

void unregister_gate(TerminalFlow* flow, const std::string& session_id, const FlowGate& gate) {
  if (!flow) {
    gate.set_paused(false);
    return;
  }
  flow->unregister_gate(session_id, gate);
}

// gate_ is declared last, so flow_ and session_id_ are already set when register_gate reads them.
Registration::Registration(std::shared_ptr<TerminalFlow> flow, std::string session_id)
    : flow_(std::move(flow)), session_id_(std::move(session_id)), gate_(register_gate(flow_.get(), session_id_)) {}

Registration::~Registration() { unregister_gate(flow_.get(), session_id_, gate_); }

}  // namespace terminal_flow

}  // namespace kt
