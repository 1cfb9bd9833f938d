// The tray's pictures, drawn once at first use: the normal icon (a black terminal prompt on a
// transparent 44 x 44 square) and, per notice level, nine badge images (the prompt in white with
// a green, amber or red dot at the upper right that grows from image 0 to image 8). Each has a
// stable name, so a shell that needs icon files writes each once. Thread-safe.
#pragma once

#include <cstdint>
#include <string_view>

#include "app/ports/tray_port.hpp"

namespace kt::tray {

inline constexpr std::uint32_t kIconSize = 44;

enum class NotificationLevel : std::uint8_t { Info = 1, Warning = 2, Error = 3 };
std::string_view level_name(NotificationLevel level);

TrayImage normal_icon();
TrayImage badge_image(NotificationLevel level, int image);
// Frame index 0..15 (low four bits used) to images 0..8..1, a back-and-forth pulse.
TrayImage frame_for(NotificationLevel level, unsigned frame);

}  // namespace kt::tray
