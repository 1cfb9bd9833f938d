/*
 * Derives the data and log directories from HOME and holds the update channel in one process-wide
 * slot with its own lock. Both functions that change the channel trim and lower-case the word and
 * compare it with the known ones before storing it. Readers get a copy made under the shared lock.
 */
#include "app/env/data_dir.hpp"

#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::env {

namespace fs = std::filesystem;

fs::path get_data_dir() {
  const char* home = std::getenv("HOME");
  // An empty HOME counts as set and gives the relative path ".local/share/kestrune-app".
  if (!home || !utf8::is_valid(home)) return fs::path("kestrune-app");
  return fs::path(home) / ".local" / "share" / "kestrune-app";
}

fs::path get_log_dir() { return get_data_dir() / "logs"; }

namespace {

struct ChannelSlot {
  std::shared_mutex mu;
  std::string value = "auto";
};

ChannelSlot& slot() {
  static ChannelSlot s;  // created once, thread-safe
  return s;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool known_channel(const std::string& c) { return c == "auto" || c == "stable" || c == "beta"; }

}  // namespace

std::string get_channel() {
  std::shared_lock lk(slot().mu);
  return slot().value;
}

void set_channel(const std::string& requested) {
  std::string c(utf8::trim(requested));
  // A blank word resets the channel here, whereas reconcile_channel_with_db() treats it as no
  // setting.
  if (c.empty()) {
    c = "auto";
  } else {
    c = ascii_lower(c);
    if (!known_channel(c)) {
      LOG_WARN("[Env] ignoring unknown update_channel value:{} (must be auto|stable|beta)", c);
      return;
    }
  }
  std::unique_lock lk(slot().mu);
  if (slot().value != c) {
    LOG_INFO("[Env] update_channel changed from:{} to:{}", slot().value, c);
    slot().value = c;
  }
}

std::string reconcile_channel_with_db(const std::optional<std::string>& stored) {
  // One exclusive lock spans reading, comparing and writing, so a concurrent set_channel() cannot
  // be overwritten with an older value.
  std::unique_lock lk(slot().mu);
  std::string resolved = slot().value;
  if (stored) {
    std::string c = ascii_lower(std::string(utf8::trim(*stored)));
    if (known_channel(c)) resolved = c;
  }
  if (resolved != slot().value) {
    LOG_INFO("[Env] update_channel reconciled from:{} to:{} (db)", slot().value, resolved);
    slot().value = resolved;
  }
  return resolved;
}

}  // namespace kt::env
