// Where the application keeps its files, and the process's update channel. The data directory
// is computed from HOME on every call; the channel is one value behind a lock. Thread-safe.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace kt::env {

// $HOME/.local/share/kestrune-app; "kestrune-app" (relative) when HOME is unset or not UTF-8.
std::filesystem::path get_data_dir();
std::filesystem::path get_log_dir();

// "auto", "stable" or "beta".
std::string get_channel();
// Trims, lower-cases ASCII; empty means "auto"; an unknown word is logged and ignored.
void set_channel(const std::string& requested);
// The updater's check against the stored setting: an absent, empty or unknown value keeps the
// current channel. Returns the channel now in force.
std::string reconcile_channel_with_db(const std::optional<std::string>& stored);

}  // namespace kt::env
