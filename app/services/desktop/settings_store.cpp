/*
 * Keeps native-only keys out of the interface's reach: single reads and writes refuse such a key
 * before the database is touched, while the listing reads the whole table and then drops them.
 */
#include "app/services/desktop/settings_store.hpp"

#include "app/env/data_dir.hpp"
#include "app/services/database/database.hpp"
#include "logger_qm.hpp"

namespace kt::settings_store {

bool is_native_only(std::string_view key) { return key.starts_with(kNativePrefix); }

Result<std::optional<std::string>> get(DatabaseService& db, std::string_view key) {
  LOG_INFO("[Settings] settings_get key:{}", key);
  if (is_native_only(key)) return fail(std::string(kNativeOnly));
  return db.get_setting(key);
}

Status set(DatabaseService& db, std::string_view key, std::string_view value) {
  if (is_native_only(key)) return fail(std::string(kNativeOnly));
  // Must succeed before the value is stored: a failure returns here, so no edit lands without its
  // dirty mark.
  TRY(db.coverage_dirty());
  LOG_INFO("[Settings] settings_set key:{} value_len:{}", key, value.size());
  TRY(db.set_setting(key, value));
  // A failed write returns above, so the running channel follows only a stored value.
  if (key == kUpdateChannelKey) env::set_channel(std::string(value));
  return ok();
}

Result<std::map<std::string, std::string>> get_all(DatabaseService& db) {
  LOG_INFO("[Settings] settings_get_all");
  auto all = TRY(db.get_all_settings());
  std::erase_if(all, [](const auto& kv) { return is_native_only(kv.first); });
  return all;
}

}  // namespace kt::settings_store
