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

// Code points with the Unicode White_Space property.
bool is_space_cp(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the code point at i (valid UTF-8 assumed; invalid bytes count as non-space).
char32_t cp_at(const std::string& s, std::size_t i, std::size_t* len) {
  std::size_t l = utf8::valid_sequence_length(s, i);
  if (!l) {
    *len = 1;
    return 0xFFFD;
  }
  *len = l;
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  switch (l) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu);
    case 3: return ((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu);
    default: return ((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) | (b(3) & 0x3Fu);
  }
}

}  // namespace

std::string trim_unicode_space(const std::string& s) {
  std::size_t start = 0, end = 0, i = 0;
  bool seen = false;
  while (i < s.size()) {
    std::size_t len;
    char32_t c = cp_at(s, i, &len);
    if (!is_space_cp(c)) {
      if (!seen) start = i;
      seen = true;
      end = i + len;
    }
    i += len;
  }
  return seen ? s.substr(start, end - start) : std::string();
}

std::string get_channel() {
  std::shared_lock lk(slot().mu);
  return slot().value;
}

void set_channel(const std::string& requested) {
  std::string c = trim_unicode_space(requested);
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
  std::unique_lock lk(slot().mu);
  std::string resolved = slot().value;
  if (stored) {
    std::string c = ascii_lower(trim_unicode_space(*stored));
    if (known_channel(c)) resolved = c;
  }
  if (resolved != slot().value) {
    LOG_INFO("[Env] update_channel reconciled from:{} to:{} (db)", slot().value, resolved);
    slot().value = resolved;
  }
  return resolved;
}

}  // namespace kt::env
