/*
 * Keeps the heartbeat record that the monitor judges, and holds the scripts that make a page
 * report. Times are milliseconds since the record was created, with kNever marking an event that
 * has not happened. A reply from the page enters through record_response, which passes it to beat
 * unless it answers a focus probe. note_reload_issued opens a wait for recovery, and the next beat
 * closes it and logs how long it took. Shared fields are read and replaced atomically, as replies
 * and monitor rounds may overlap.
 */
#include "app/services/desktop/renderer_watchdog.hpp"

#include <type_traits>

#include "app/ports/desktop_ops.hpp"
#include "kt/json.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

// Reports twice: at once, and again from the next animation frame, which may never come in a page
// that runs script but is not being drawn. The diagnostics keys must match those read by
// decode_renderer_diagnostics.
constexpr std::string_view kFocusProbeScript = R"JS((function () {
  var kt = window.__KT__;
  if (!kt || typeof kt.invoke !== 'function') return;
  // A reply and an animation-frame callback are separate evidence; neither proves that the
  // webview presented pixels to the user.
  function report(source) {
    var root = document.getElementById('root');
    var bounds = root ? root.getBoundingClientRect() : null;
    var p = kt.invoke('renderer_heartbeat', {
      source: source,
      diagnostics: {
        visibility: document.visibilityState,
        readyState: document.readyState,
        rootChildren: root ? root.childElementCount : 0,
        rootWidth: bounds ? Math.round(bounds.width) : 0,
        rootHeight: bounds ? Math.round(bounds.height) : 0,
        viewportWidth: window.innerWidth,
        viewportHeight: window.innerHeight
      }
    });
    if (p && typeof p.catch === 'function') p.catch(function () {});
  }
  report('focus_probe');
  window.requestAnimationFrame(function () { report('focus_frame'); });
})();)JS";

// Its source name makes the reply count as a beat, which is what the monitor waits for. A page
// without the invoke function sends nothing and so looks silent.
constexpr std::string_view kMonitorProbeScript = R"JS((function () {
  var kt = window.__KT__;
  if (!kt || typeof kt.invoke !== 'function') return;
  var p = kt.invoke('renderer_heartbeat', { source: 'probe' });
  if (p && typeof p.catch === 'function') p.catch(function () {});
})();)JS";

// Another thread may store a beat just after now was read. With now at 100 and the beat at 101
// this gives 0 instead of wrapping to a huge silence.
std::uint64_t minus_or_zero(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace

Result<RendererDiagnostics> decode_renderer_diagnostics(const nlohmann::json& v) {
  using json::Record;
  auto r = Record::open(
      v, "RendererDiagnostics",
      {"visibility", "readyState", "rootChildren", "rootWidth", "rootHeight", "viewportWidth", "viewportHeight"});
  if (!r) return std::unexpected(r.error());
  RendererDiagnostics d;
  // Reads one key as the type of the field it fills, so changing a field's type also changes what
  // is accepted.
  auto take = [&](auto& field, std::string_view key) -> Status {
    auto got = r->get<std::remove_reference_t<decltype(field)>>(key);
    if (!got) return std::unexpected(got.error());
    field = std::move(*got);
    return ok();
  };
  // The list is evaluated in full, from left to right, before the loop starts; with several bad
  // fields the first in this order is reported.
  for (auto st :
       {take(d.visibility, "visibility"), take(d.ready_state, "readyState"), take(d.root_children, "rootChildren"),
        take(d.root_width, "rootWidth"), take(d.root_height, "rootHeight"), take(d.viewport_width, "viewportWidth"),
        take(d.viewport_height, "viewportHeight")})
    if (!st) return std::unexpected(st.error());
  return d;
}

RendererWatchdog::RendererWatchdog(Clock& clock) : clock_(clock), started_(clock.now()) {}

std::uint64_t RendererWatchdog::now_ms() const {
  auto d = clock_.now() - started_;
  if (d.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

std::uint64_t RendererWatchdog::silence_ms() const {
  const std::uint64_t now = now_ms();
  const std::uint64_t last = last_beat_ms_.load();
  // Before the first beat the silence is the age of the record itself.
  return last == kNever ? now : minus_or_zero(now, last);
}

std::optional<std::uint64_t> RendererWatchdog::since_last_reload_ms() const {
  const std::uint64_t last = last_reload_ms_.load();
  if (last == kNever) return std::nullopt;
  return minus_or_zero(now_ms(), last);
}

void RendererWatchdog::record_response(std::string_view source, const std::optional<RendererDiagnostics>& diagnostics) {
  // Focus replies are only logged. Counting them would let a focused window hide a stalled
  // heartbeat timer.
  if (source != "focus_probe" && source != "focus_frame") beat(source);
  if (diagnostics)
    LOG_INFO(
        "[RendererWatchdog] page response source:{} visibility:{} ready_state:{} root_children:{} root_width:{} "
        "root_height:{} viewport_width:{} viewport_height:{}",
        source, diagnostics->visibility, diagnostics->ready_state, diagnostics->root_children, diagnostics->root_width,
        diagnostics->root_height, diagnostics->viewport_width, diagnostics->viewport_height);
}

void RendererWatchdog::beat(std::string_view source) {
  if (source == "timer") ++timer_beats_;
  if (source == "probe") ++probe_beats_;
  const std::uint64_t now = now_ms();
  // The exchange hands back the old time in one step, so when beats coincide only one of them sees
  // kNever and logs the first beat.
  const std::uint64_t previous = last_beat_ms_.exchange(now);
  // Likewise only one beat reports a recovery. With the reload noted at 130000 and a beat at
  // 133500, after_ms is 3500.
  if (awaiting_recovery_.exchange(false)) {
    const std::uint64_t reload = last_reload_ms_.load();
    LOG_WARN("[RendererWatchdog] renderer recovered after reload after_ms:{} source:{} reloads:{}",
             reload == kNever ? now : minus_or_zero(now, reload), source, reloads_.load());
  } else if (previous == kNever) {
    LOG_INFO("[RendererWatchdog] first beat source:{}", source);
  }
}

void RendererWatchdog::probe_on_focus(DesktopOps& ops) const {
  const std::uint64_t last = last_beat_ms_.load();
  const std::string age = last == kNever ? std::string("never") : std::to_string(minus_or_zero(now_ms(), last));
  LOG_INFO("[RendererWatchdog] focus probe issued beat_age_ms:{} timer_beats:{} probe_beats:{}", age,
           timer_beats_.load(), probe_beats_.load());
  if (auto r = ops.evaluate_in_main_webview(std::string(kFocusProbeScript)); !r)
    LOG_WARN("[RendererWatchdog] focus probe eval failed err:{}", r.error().message);
}

std::uint32_t RendererWatchdog::note_reload_issued() {
  // The time is stored before the flag is raised, so a beat that sees the flag also finds the time
  // of this reload.
  last_reload_ms_.store(now_ms());
  awaiting_recovery_.store(true);
  return ++reloads_;
}

void RendererWatchdog::reset_baseline() {
  // A page that has never beaten keeps its kNever mark, so its first real beat is still recognised
  // as the first.
  if (armed()) last_beat_ms_.store(now_ms());
}

std::string_view focus_probe_script() { return kFocusProbeScript; }
std::string_view monitor_probe_script() { return kMonitorProbeScript; }

}  // namespace kt
