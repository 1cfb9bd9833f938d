/*
 * Draws the tray pictures pixel by pixel into RGBA buffers and hands out pointers to them. The
 * first request builds the whole set in a function-local static, which is never changed
 * afterwards, so later calls from different threads only read. Level and image numbers are clamped
 * on the way in, so a lookup cannot leave the tables.
 */
#include "app/services/desktop/tray_icons.hpp"

#include <array>
#include <cmath>
#include <string>

#include <fmt/format.h>

namespace kt::tray {

namespace {

struct Rgb {
  std::uint8_t r, g, b;
};

// Points outside the image are dropped. Pixels lie row by row at four bytes each: x 1, y 2 in a
// 44-wide image starts at (2 * 44 + 1) * 4 = 356.
void put(RgbaImage& img, int x, int y, Rgb c, std::uint8_t a = 255) {
  if (x < 0 || y < 0 || x >= static_cast<int>(img.width) || y >= static_cast<int>(img.height)) return;
  auto* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + static_cast<std::size_t>(x)) * 4];
  p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = a;
}

// ">" and "_" in strokes three pixels wide.
RgbaImage prompt(Rgb ink) {
  RgbaImage img{kIconSize, kIconSize, std::vector<std::uint8_t>(kIconSize * kIconSize * 4, 0)};
  // Both arms start at x 8 and meet at i = 10, where each covers x 18 to 20 on row 22.
  for (int i = 0; i <= 10; ++i)
    for (int w = 0; w < 3; ++w) {
      put(img, 8 + i + w, 12 + i, ink);  // upper arm of ">"
      put(img, 8 + i + w, 32 - i, ink);  // lower arm
    }
  for (int x = 22; x <= 36; ++x)
    for (int y = 30; y <= 32; ++y) put(img, x, y, ink);
  return img;
}

constexpr Rgb kLevelColour[] = {{0x2e, 0xb8, 0x4b}, {0xf0, 0xa2, 0x0c}, {0xe0, 0x32, 0x2c}};

struct Pictures {
  RgbaImage normal = prompt({0, 0, 0});
  std::array<std::array<RgbaImage, 9>, 3> badges;
  std::array<std::array<std::string, 9>, 3> names;
  Pictures() {
    for (int l = 0; l < 3; ++l)
      for (int i = 0; i < 9; ++i) {
        RgbaImage img = prompt({255, 255, 255});
        // Image 4 has radius 6 and centre (37, 6): the dot touches the top edge and leaves one
        // column free on the right.
        const double radius = 3.0 + 0.75 * i;  // 3 px in image 0 to 9 px in image 8
        const double cx = 44 - 1 - radius, cy = radius;
        for (int y = 0; y < 44; ++y)
          for (int x = 0; x < 44; ++x)
            if (std::hypot(x + 0.5 - cx, y + 0.5 - cy) <= radius) put(img, x, y, kLevelColour[l]);
        badges[l][i] = std::move(img);
        names[l][i] = fmt::format("kestrune-tray-{}-{}", l + 1, i);
      }
  }
};

const Pictures& pictures() {
  static const Pictures p;
  return p;
}

int index_of(NotificationLevel level) {
  const int v = static_cast<int>(level);
  return v < 1 ? 0 : v > 3 ? 2 : v - 1;
}

}  // namespace

std::string_view level_name(NotificationLevel level) {
  switch (level) {
    case NotificationLevel::Info: return "Info";
    case NotificationLevel::Warning: return "Warning";
    case NotificationLevel::Error: return "Error";
  }
  return "Info";
}

TrayImage normal_icon() { return {"kestrune-tray-normal", &pictures().normal}; }

TrayImage badge_image(NotificationLevel level, int image) {
  const int l = index_of(level);
  const int i = image < 0 ? 0 : image > 8 ? 8 : image;
  return {pictures().names[l][i], &pictures().badges[l][i]};
}

TrayImage frame_for(NotificationLevel level, unsigned frame) {
  // Both ends appear once per cycle, so the pulse does not pause there: frame 9 gives image 7, and
  // frame 16 wraps to image 0.
  static constexpr int kPulse[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 7, 6, 5, 4, 3, 2, 1};
  return badge_image(level, kPulse[frame & 15u]);
}

}  // namespace kt::tray
