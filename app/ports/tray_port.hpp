// TrayPort: the desktop's tray facility as core code sees it — one icon ("main") with a picture,
// a tooltip and a menu of plain items and separators, with callbacks for menu items and for
// pointer events on the icon (both on the main thread). The base class is the answer where no
// tray exists. Any thread; implementations marshal to the main thread themselves.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/ports/desktop_ops.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kNoTrayIcon = "tray icon not found";

struct TrayMenuItem {
  std::string id;  // empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  bool operator==(const TrayMenuItem&) const = default;
};

enum class TrayPointer { Click, DoubleClick, Enter, Move, Leave };
enum class TrayButton { Left, Middle, Right };

struct TrayIconEvent {
  TrayPointer kind = TrayPointer::Click;
  TrayButton button = TrayButton::Left;
};

// A picture for the icon: a stable name (the shell may keep one file per name) and its pixels,
// which outlive the call.
struct TrayImage {
  std::string_view name;
  const RgbaImage* pixels = nullptr;
};

class TrayPort {
 public:
  virtual ~TrayPort() = default;
  virtual Status create_icon(const TrayImage&, const std::vector<TrayMenuItem>&,
                             std::function<void(const std::string& id)>, std::function<void(const TrayIconEvent&)>) {
    return fail("no tray on this desktop");
  }
  virtual bool has_icon() const { return false; }
  // Whether a tray shows the icon now: an icon can exist while no tray host runs (the watcher
  // alone, or a panel that went away). Any thread; may ask the desktop, briefly.
  virtual bool host_present() const { return false; }
  virtual Status set_menu(const std::vector<TrayMenuItem>&) { return no_icon(); }
  virtual Status set_icon(const TrayImage&) { return no_icon(); }
  virtual Status set_tooltip(const std::string&) { return no_icon(); }

 protected:
  static std::unexpected<Error> no_icon() { return fail(std::string(kNoTrayIcon)); }
};

}  // namespace kt
