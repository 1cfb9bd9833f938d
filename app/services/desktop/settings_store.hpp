// The interface's view of the settings store and of the recently closed tabs: native-only keys
// ("coverage_…") stay hidden, every accepted write marks the coverage bookkeeping dirty, and a
// write of "update_channel" switches the running channel. Free functions over the one
// DatabaseService; the callers hold the account-work permit where a write needs one. Blocking.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/closed_tab.hpp"
#include "kt/result.hpp"

namespace kt {

class DatabaseService;

namespace settings_store {

inline constexpr std::string_view kNativeOnly = "Native-only setting";
inline constexpr std::string_view kNativePrefix = "coverage_";
inline constexpr std::string_view kUpdateChannelKey = "update_channel";

// At least 9 bytes and beginning exactly "coverage_" (case matters).
bool is_native_only(std::string_view key);

Result<std::optional<std::string>> get(DatabaseService& db, std::string_view key);
// Marks coverage dirty, then stores; "update_channel" also goes to env::set_channel.
Status set(DatabaseService& db, std::string_view key, std::string_view value);
// Every stored key that is not native-only.
Result<std::map<std::string, std::string>> get_all(DatabaseService& db);

}  // namespace settings_store
}  // namespace kt
