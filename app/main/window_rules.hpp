// Pure rules of the main window: whether a saved position is still reachable on the monitors,
// where to put it when not, and how the boolean window settings are read.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "app/main/desktop_shell.hpp"

namespace kt {

inline constexpr std::int32_t kMinVisibleOverlap = 64;

bool window_reachable(const Rect& window, const std::vector<Rect>& monitors);
Point centered_on(const Rect& monitor, std::int32_t width, std::int32_t height);

// The fit-to-monitors decision: the new top-left corner, or nothing when the window stays.
std::optional<Point> fit_to_monitors(const Rect& window, const std::vector<Rect>& monitors,
                                     const std::optional<Rect>& primary);

// "always_on_top", "close_to_tray": on only when the stored text, trimmed, is exactly "true".
bool setting_is_true(const std::optional<std::string>& stored);

}  // namespace kt
