// The shell hooks' view of the settings store ("always_on_top" at setup, "close_to_tray" on a
// close request). Those run on the GTK main thread, which must not wait on the database lock
// for long (a re-key or a vault switch holds it), so each read runs on the executor and is
// given up after a short limit: a missing key, a read error and a slow read all read as nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kt {

class DatabaseService;

using SettingReader = std::function<std::optional<std::string>(const std::string& key)>;

SettingReader bounded_setting_reader(std::shared_ptr<DatabaseService> db,
                                     std::chrono::milliseconds limit = std::chrono::milliseconds(1500));

}  // namespace kt
