// RendererWatchdog: the page's heartbeat record, one per process, shared by the
// renderer_heartbeat command and the focus hook (main thread) and the monitor thread. Every
// field is its own atomic and there is no lock; the "first beat" and "recovered" lines are
// decided on swapped-out values, so each is written once per event. Times are whole
// milliseconds since the record was made, on the injected clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kt/result.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {

class DesktopOps;

// What a heartbeat may say about the page; all seven keys are required when it is sent.
struct RendererDiagnostics {
  std::string visibility;
  std::string ready_state;
  std::uint32_t root_children = 0;
  std::int32_t root_width = 0;
  std::int32_t root_height = 0;
  std::int32_t viewport_width = 0;
  std::int32_t viewport_height = 0;
};

Result<RendererDiagnostics> decode_renderer_diagnostics(const nlohmann::json& v);

class RendererWatchdog {
 public:
  static constexpr std::uint64_t kNever = std::numeric_limits<std::uint64_t>::max();

  explicit RendererWatchdog(Clock& clock = kt::clock());

  Clock& clock() const { return clock_; }
  std::uint64_t now_ms() const;
  bool armed() const { return last_beat_ms_.load() != kNever; }
  // Since the last counted beat, or since the record was made while unarmed.
  std::uint64_t silence_ms() const;
  std::optional<std::uint64_t> since_last_reload_ms() const;

  std::uint64_t last_beat_ms() const { return last_beat_ms_.load(); }
  std::uint64_t timer_beats() const { return timer_beats_.load(); }
  std::uint64_t probe_beats() const { return probe_beats_.load(); }
  std::uint64_t last_reload_ms() const { return last_reload_ms_.load(); }
  std::uint32_t reloads() const { return reloads_.load(); }
  bool awaiting_recovery() const { return awaiting_recovery_.load(); }

  // A heartbeat of the page; the focus probe's own answers are only logged.
  void record_response(std::string_view source, const std::optional<RendererDiagnostics>& diagnostics);
  void beat(std::string_view source);
  // The main window gained focus: asks the page to describe itself. Changes nothing here.
  void probe_on_focus(DesktopOps& ops) const;

  // A reload is being issued: stamps it and returns the attempt number.
  std::uint32_t note_reload_issued();
  // After a gap that was not the page's fault (system sleep), silence counts from now.
  void reset_baseline();

 private:
  Clock& clock_;
  Clock::TimePoint started_;
  std::atomic<std::uint64_t> last_beat_ms_{kNever};
  std::atomic<std::uint64_t> timer_beats_{0};
  std::atomic<std::uint64_t> probe_beats_{0};
  std::atomic<std::uint64_t> last_reload_ms_{kNever};
  std::atomic<std::uint32_t> reloads_{0};
  std::atomic<bool> awaiting_recovery_{false};
};

// The scripts the shell evaluates in the page; both reach renderer_heartbeat through
// window.__KT__.invoke, as the interface does.
std::string_view focus_probe_script();
std::string_view monitor_probe_script();

}  // namespace kt
