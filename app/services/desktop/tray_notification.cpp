/*
 * Keeps the tray's notices by id and shows one of them as badge and tooltip, or the idle icon when
 * there are none. Adding or removing a notice changes the map and then has update_display pick the
 * winner and push it to the tray. Each icon change raises epoch_, and a pulse task carries the
 * epoch it was started with, so it ends once a newer icon has taken over. The map and the
 * displayed id have separate mutexes, neither of which is held while the tray is called.
 */
#include "app/services/desktop/tray_notification.hpp"

#include "app/ports/tray_port.hpp"
#include "kt/runtime/executor.hpp"
#include "logger_qm.hpp"

namespace kt::tray {

TrayNotification TrayNotification::make(Clock& clock, std::string id, NotificationLevel level, std::string title,
                                        std::string message, bool animated) {
  // Whole seconds since the clock's epoch; a wall time before it is stored as 0, since a negative
  // count would wrap to a huge unsigned value.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
  return {std::move(id),      std::move(title),
          std::move(message), secs < 0 ? 0 : static_cast<std::uint64_t>(secs),
          animated,           level};
}

// created_at is left out: the same notice added again later still counts as the same content.
bool same_display_content(const TrayNotification& a, const TrayNotification& b) {
  return a.id == b.id && a.level == b.level && a.title == b.title && a.message == b.message && a.animated == b.animated;
}

TrayNotificationManager::TrayNotificationManager(Clock& clock, PulseTiming timing) : clock_(clock), timing_(timing) {}

void TrayNotificationManager::attach(TrayPort* tray) { tray_.store(tray); }

// Asked afresh before each tray call; null covers both no port attached and a port without an
// icon, and the callers then log and give up.
TrayPort* TrayNotificationManager::tray() const {
  TrayPort* t = tray_.load();
  return t && t->has_icon() ? t : nullptr;
}

std::optional<std::string> TrayNotificationManager::displayed_id() const {
  std::lock_guard lk(displayed_mu_);
  return displayed_;
}

void TrayNotificationManager::add_notification(std::string id, NotificationLevel level, std::string title,
                                               std::optional<std::string> message, std::optional<bool> animated) {
  add(TrayNotification::make(clock_, std::move(id), level, std::move(title), message.value_or(""),
                             animated.value_or(true)));
}

void TrayNotificationManager::add(TrayNotification n) {
  bool duplicate = false, replaced = false;
  std::size_t total = 0;
  std::optional<std::string> before;
  const std::string id = n.id;
  const NotificationLevel level = n.level;
  const bool animated = n.animated;
  const std::string title = n.title;
  {
    std::lock_guard lk(map_mu_);
    // Takes displayed_mu_ while map_mu_ is held. No other method here holds both; one that does
    // must lock in this same order.
    before = displayed_id();
    auto it = notifications_.find(id);
    duplicate = before == id && it != notifications_.end() && same_display_content(it->second, n);
    replaced = it != notifications_.end();
    // A duplicate still refreshes its time.
    notifications_[id] = std::move(n);
    total = notifications_.size();
  }
  // The tray already shows this content, so a running pulse goes on instead of starting over.
  if (duplicate) {
    LOG_INFO("[TrayNotif] add skipped duplicate_of_displayed id:{} level:{} total:{}", id, level_name(level), total);
    return;
  }
  LOG_INFO("[TrayNotif] add id:{} level:{} animated:{} title:{} replaced:{} total:{}", id, level_name(level), animated,
           title, replaced, total);
  update_display();
  auto after = displayed_id();
  LOG_INFO("[TrayNotif] add applied id:{} displayed_from:{} displayed_to:{} displayed_changed:{}", id,
           before.value_or("none"), after.value_or("none"), before != after);
}

void TrayNotificationManager::remove_notification(const std::string& id) {
  std::size_t total = 0;
  {
    std::lock_guard lk(map_mu_);
    if (notifications_.erase(id) == 0) {
      LOG_INFO("[TrayNotif] remove id:{} found:false", id);
      return;
    }
    total = notifications_.size();
  }
  auto before = displayed_id();
  LOG_INFO("[TrayNotif] remove id:{} total:{}", id, total);
  // Runs even when the removed notice was not the one on show; the winner's icon is then set
  // again, and an animated one pulses anew.
  update_display();
  auto after = displayed_id();
  LOG_INFO("[TrayNotif] remove applied id:{} displayed_from:{} displayed_to:{} displayed_changed:{}", id,
           before.value_or("none"), after.value_or("none"), before != after);
}

void TrayNotificationManager::update_display() {
  std::optional<TrayNotification> winner;
  std::size_t total = 0;
  {
    std::lock_guard lk(map_mu_);
    total = notifications_.size();
    // The highest level wins, then the latest time: an Error from second 100 beats an Info from
    // second 200. Times are whole seconds and can tie, and >= then favours the notice visited
    // last.
    for (const auto& [id, n] : notifications_)
      if (!winner || n.level > winner->level || (n.level == winner->level && n.created_at >= winner->created_at))
        winner = n;
  }
  {
    std::lock_guard lk(displayed_mu_);
    displayed_ = winner ? std::optional(winner->id) : std::nullopt;
  }
  if (!winner) {
    LOG_INFO("[TrayNotif] update_display total:0 winner_id:none restoring:normal");
    set_icon_normal();
    set_tooltip(std::string(kIdleTooltip), "", std::string(kIdleTooltip));
    return;
  }
  LOG_INFO("[TrayNotif] update_display total:{} winner_id:{} winner_level:{}", total, winner->id,
           level_name(winner->level));
  // The result is not used: the tooltip is set even when the icon could not be.
  set_icon(*winner);
  set_tooltip(winner->title, winner->message,
              winner->message.empty() ? winner->title : winner->title + "\n" + winner->message);
}

void TrayNotificationManager::set_icon_normal() {
  // Raised before the tray is looked up, so a running pulse is retired even if no icon is found.
  const std::uint64_t epoch = ++epoch_;
  TrayPort* t = tray();
  if (!t) {
    LOG_WARN("[TrayNotif] set_tray_icon_normal tray_found:false");
    return;
  }
  if (auto r = t->set_icon(normal_icon()); !r)
    LOG_ERROR("[TrayNotif] set_tray_icon_normal failed error:{}", r.error().message);
  else
    LOG_INFO("[TrayNotif] set_tray_icon_normal ok epoch:{}", epoch);
}

bool TrayNotificationManager::set_icon(const TrayNotification& winner) {
  const std::uint64_t epoch = ++epoch_;
  TrayPort* t = tray();
  if (!t) {
    LOG_WARN("[TrayNotif] set_tray_icon tray_found:false level:{}", level_name(winner.level));
    return false;
  }
  if (auto r = t->set_icon(badge_image(winner.level, 0)); !r) {
    LOG_ERROR("[TrayNotif] set_tray_icon failed level:{} idx:0 error:{}", level_name(winner.level), r.error().message);
    return false;
  }
  LOG_INFO("[TrayNotif] set_tray_icon ok level:{} animated:{} epoch:{} template:false", level_name(winner.level),
           winner.animated, epoch);
  // weak_from_this gives nothing when no shared_ptr owns the manager; the badge then stays still.
  // Otherwise the task's own shared_ptr keeps the manager alive until the pulse ends.
  if (winner.animated)
    if (auto self = weak_from_this().lock())
      executor().spawn([self, level = winner.level, epoch] { self->animate(level, epoch); });
  return true;
}

void TrayNotificationManager::set_tooltip(const std::string& title, const std::string& message,
                                          const std::string& text) {
  TrayPort* t = tray();
  if (!t) {
    LOG_WARN("[TrayNotif] set_tray_tooltip tray_found:false");
    return;
  }
  if (auto r = t->set_tooltip(text); !r)
    LOG_ERROR("[TrayNotif] set_tray_tooltip failed title:{} error:{}", title, r.error().message);
  else
    LOG_DEBUG("[TrayNotif] set_tray_tooltip ok title:{} message:{}", title, message.empty() ? "<none>" : message);
}

void TrayNotificationManager::animate(NotificationLevel level, std::uint64_t epoch) {
  unsigned frame = 1;  // image 0 is already showing
  int played = 0;
  for (;;) {
    // A default stop_token can never be stopped, so the sleep is not cut short that way and epoch_
    // is looked at only afterwards.
    clock_.sleep_for(std::stop_token{}, timing_.frame);
    if (epoch_.load() != epoch) {
      LOG_DEBUG("[TrayNotif] anim exit superseded epoch:{}", epoch);
      return;
    }
    TrayPort* t = tray();
    if (!t) {
      LOG_WARN("[TrayNotif] anim tray_found:false epoch:{}", epoch);
      return;
    }
    // Checked after the sleep, so the last frame stays up for its full time before image 0
    // returns. With frames = 2 the icon shows images 0, 1, 2 and then 0.
    if (played >= timing_.frames) {
      if (auto r = t->set_icon(badge_image(level, 0)); !r)
        LOG_ERROR("[TrayNotif] anim settle set_icon failed level:{} error:{}", level_name(level), r.error().message);
      LOG_INFO("[TrayNotif] anim settled level:{} epoch:{} frames_played:{}", level_name(level), epoch, played);
      return;
    }
    const TrayImage img = frame_for(level, frame);
    if (auto r = t->set_icon(img); !r) {
      LOG_ERROR("[TrayNotif] anim set_icon failed level:{} idx:{} error:{}", level_name(level), frame & 15u,
                r.error().message);
      return;
    }
    frame = (frame + 1) % 16;
    ++played;
  }
}

}  // namespace kt::tray
