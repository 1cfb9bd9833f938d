/*
 * Decides whether a window can stay where it is and, if not, where it goes. fit_to_monitors asks
 * window_reachable first and calls centered_on only when no monitor shows enough of the window.
 * The functions keep no state and work on plain rectangles.
 */
#include "app/main/window_rules.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

namespace kt {

namespace {
// Edges are summed in 64 bits: a window far off at the 32-bit edge must not wrap back into view.
std::int64_t right(const Rect& r) { return std::int64_t{r.x} + r.width; }
std::int64_t bottom(const Rect& r) { return std::int64_t{r.y} + r.height; }
// Brings a 64-bit result back into Point's range by saturating, not wrapping.
std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}
}  // namespace

bool window_reachable(const Rect& w, const std::vector<Rect>& monitors) {
  for (const auto& m : monitors) {
    // Negative when the two don't meet. For x = 1857 and width 800 on a 1920 monitor: 1920 - 1857
    // = 63, one short. Both overlaps must be on the same monitor; parts on two are not added up.
    std::int64_t across = std::min(right(w), right(m)) - std::max(w.x, m.x);
    std::int64_t down = std::min(bottom(w), bottom(m)) - std::max(w.y, m.y);
    if (across >= kMinVisibleOverlap && down >= kMinVisibleOverlap) return true;
  }
  return false;
}

Point centered_on(const Rect& m, std::int32_t width, std::int32_t height) {
  // A window larger than the monitor gets offset 0, which keeps its top-left corner on screen.
  std::int64_t dx = std::max<std::int64_t>(0, std::int64_t{m.width} - width);
  std::int64_t dy = std::max<std::int64_t>(0, std::int64_t{m.height} - height);
  return Point{clamp32(m.x + dx / 2), clamp32(m.y + dy / 2)};
}

std::optional<Point> fit_to_monitors(const Rect& window, const std::vector<Rect>& monitors,
                                     const std::optional<Rect>& primary) {
  // The empty test also guards front() below.
  if (monitors.empty() || window_reachable(window, monitors)) return std::nullopt;
  const Rect& target = primary ? *primary : monitors.front();
  return centered_on(target, window.width, window.height);
}

bool setting_is_true(const std::optional<std::string>& stored) {
  if (!stored) return false;
  std::string_view s = *stored;
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s == "true";
}

}  // namespace kt
