/*
 * Wraps a settings lookup in a callable that waits only up to a limit and turns each failure into
 * nullopt.
 */
#include "app/main/setting_reader.hpp"

#include "app/services/database/database.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "logger_qm.hpp"

namespace kt {

SettingReader bounded_setting_reader(std::shared_ptr<DatabaseService> db, std::chrono::milliseconds limit) {
  return [db = std::move(db), limit](const std::string& key) -> std::optional<std::string> {
    if (!db) return std::nullopt;
    // The task owns copies of `db` and `key`, as it may outlast the caller's wait.
    auto r =
        with_timeout<std::optional<std::string>>(limit, [db, key](std::stop_token) { return db->get_setting(key); });
    if (!r) {
      LOG_WARN("[Main] reading setting key:{} failed error:{}", key, r.error().message);
      return std::nullopt;
    }
    return *r;
  };
}

}  // namespace kt
