#include "app/main/window_rules.hpp"

#include <algorithm>
#include <string>

namespace kt {

namespace {
// Signed 32-bit arithmetic that wraps like the window system's, without undefined behaviour.
std::int32_t add32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}
std::int32_t sub32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) - static_cast<std::uint32_t>(b));
}
}  // namespace

bool window_reachable(const Rect& w, const std::vector<Rect>& monitors) {
  for (const auto& m : monitors) {
    std::int32_t across = sub32(std::min(add32(w.x, w.width), add32(m.x, m.width)), std::max(w.x, m.x));
    std::int32_t down = sub32(std::min(add32(w.y, w.height), add32(m.y, m.height)), std::max(w.y, m.y));
    if (across >= kMinVisibleOverlap && down >= kMinVisibleOverlap) return true;
  }
  return false;
}

Point centered_on(const Rect& m, std::int32_t width, std::int32_t height) {
  std::int32_t dx = std::max<std::int32_t>(0, sub32(m.width, width));
  std::int32_t dy = std::max<std::int32_t>(0, sub32(m.height, height));
  return Point{add32(m.x, dx / 2), add32(m.y, dy / 2)};
}

std::optional<Point> fit_to_monitors(const Rect& window, const std::vector<Rect>& monitors,
                                     const std::optional<Rect>& primary) {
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
