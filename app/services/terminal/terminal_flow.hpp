// Flow gates: the backend half of terminal back-pressure. The page pauses a terminal whose
// write buffer is too full and resumes it when drained; each terminal's reader waits on its
// FlowGate before reading more output. TerminalFlow maps the page's session ids to gates.
// Everything here is thread-safe; a gate may be waited on by threads and event loops at once.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kt {

// No pause lasts longer than this: a reader resumes its gate itself after waiting so long,
// so a lost "resume" from the page cannot freeze a terminal.
inline constexpr std::chrono::seconds kFlowPauseLimit{10};

class FlowGate {
 public:
  using Deadline = std::chrono::steady_clock::time_point;

  // A registration for resume wake-ups (for readers that multiplex other work instead of
  // blocking, such as an SSH session's event loop). Dropping it unregisters the callback.
  class Waker {
   public:
    Waker() = default;
    Waker(Waker&&) noexcept = default;
    Waker& operator=(Waker&&) noexcept = default;
    ~Waker() { reset(); }
    void reset();

   private:
    friend class FlowGate;
    Waker(std::shared_ptr<struct GateInner> g, std::uint64_t id) : gate_(std::move(g)), id_(id) {}
    std::shared_ptr<struct GateInner> gate_;
    std::uint64_t id_ = 0;
  };

  // A new gate, open.
  FlowGate();

  bool paused() const;
  // Pausing wakes nobody; resuming wakes every waiter and every registered waker.
  void set_paused(bool paused) const;

  // Waits until the gate is open or the deadline passes. True when the deadline passed with
  // the gate still paused; false when it was, or became, open.
  bool wait_while_paused_until(Deadline deadline) const;
  bool wait_while_paused_blocking_for(std::chrono::steady_clock::duration timeout) const;
  bool wait_while_paused_blocking() const { return wait_while_paused_blocking_for(kFlowPauseLimit); }

  // Calls fn (on the resuming thread, briefly, under the gate's lock) at every resume. Register
  // first, then read paused(): a resume in between is then never lost.
  [[nodiscard]] Waker on_resume(std::function<void()> fn) const;

  // Handles compare by identity: copies of one gate are equal, two gates never are.
  bool operator==(const FlowGate& o) const { return inner_ == o.inner_; }

 private:
  std::shared_ptr<struct GateInner> inner_;
};

class TerminalFlow {
 public:
  // Creates an open gate under the session id. A gate already there is replaced: the new one
  // takes over its paused flag and the old one is resumed, which wakes its reader.
  FlowGate register_gate(const std::string& session_id);
  // Removes the entry only if it still holds this very gate, then resumes the gate.
  void unregister_gate(const std::string& session_id, const FlowGate& gate);

  // Pauses or resumes the session's gate; an unknown session id changes nothing.
  void set_paused(std::string_view session_id, bool paused);
  // Resumes every paused gate (the page that asked for the pauses is gone); returns how many.
  std::size_t resume_all();

  // The session's gate, if one is registered.
  std::optional<FlowGate> find(std::string_view session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, FlowGate, std::less<>> gates_;
};

namespace terminal_flow {

// The reader-side entry points. Without a registry (flow == nullptr) register hands out a
// gate that nobody else can pause, and unregister only resumes it.
FlowGate register_gate(TerminalFlow* flow, const std::string& session_id);
void unregister_gate(TerminalFlow* flow, const std::string& session_id, const FlowGate& gate);

// Holds a registered gate for one reader and gives it back however the reader ends.
class Registration {
 public:
  Registration(std::shared_ptr<TerminalFlow> flow, std::string session_id);
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  const FlowGate& gate() const { return gate_; }

 private:
  std::shared_ptr<TerminalFlow> flow_;
  std::string session_id_;
  FlowGate gate_;
};

}  // namespace terminal_flow

}  // namespace kt
