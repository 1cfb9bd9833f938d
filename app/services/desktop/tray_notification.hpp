// TrayNotificationManager: the notices posted to the tray, by identifier. The most important one
// (highest level, then newest) is shown as the icon's badge and tooltip, and a new winner pulses
// its badge: 48 frames, 180 ms apart, then it rests on its smallest dot. With nothing
// outstanding the normal icon and the product name show. add and remove may be called from any
// thread; the pulse runs on an executor worker and ends at its next tick once the icon changes.
// Owned by a shared_ptr (the pulse keeps the manager alive).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/services/desktop/tray_icons.hpp"
#include "kt/runtime/clock.hpp"

namespace kt {
class TrayPort;
}

namespace kt::tray {

inline constexpr std::string_view kIdleTooltip = "KesTerminal";

struct TrayNotification {
  std::string id;
  std::string title;
  std::string message;           // empty: none
  std::uint64_t created_at = 0;  // whole seconds since the epoch
  bool animated = true;
  NotificationLevel level = NotificationLevel::Info;

  static TrayNotification make(Clock& clock, std::string id, NotificationLevel level, std::string title,
                               std::string message, bool animated);
};

bool same_display_content(const TrayNotification& a, const TrayNotification& b);

struct PulseTiming {
  std::chrono::milliseconds frame{180};
  int frames = 48;
};

class TrayNotificationManager : public std::enable_shared_from_this<TrayNotificationManager> {
 public:
  explicit TrayNotificationManager(Clock& clock = kt::clock(), PulseTiming timing = {});

  // The tray that shows the notices; until it is set nothing is drawn.
  void attach(TrayPort* tray);

  void add(TrayNotification n);
  // message absent: empty; animated absent: true.
  void add_notification(std::string id, NotificationLevel level, std::string title,
                        std::optional<std::string> message = std::nullopt, std::optional<bool> animated = std::nullopt);
  void remove_notification(const std::string& id);

  std::optional<std::string> displayed_id() const;
  std::uint64_t animation_epoch() const { return epoch_.load(); }

 private:
  void update_display();
  void set_icon_normal();
  bool set_icon(const TrayNotification& winner);
  void set_tooltip(const std::string& title, const std::string& message, const std::string& text);
  void animate(NotificationLevel level, std::uint64_t epoch);
  TrayPort* tray() const;

  Clock& clock_;
  PulseTiming timing_;
  std::atomic<TrayPort*> tray_{nullptr};
  mutable std::mutex map_mu_;  // locked before displayed_mu_ when both are needed
  std::map<std::string, TrayNotification> notifications_;
  mutable std::mutex displayed_mu_;
  std::optional<std::string> displayed_;
  std::atomic<std::uint64_t> epoch_{0};
};

}  // namespace kt::tray

namespace kt {
using tray::NotificationLevel;
using tray::TrayNotificationManager;
}  // namespace kt
