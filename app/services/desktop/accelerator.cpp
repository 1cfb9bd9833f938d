/*
 * Turns shortcut text into a modifier mask and one key name. The parser splits the text at "+" and
 * offers each part first to the modifier table and then to the key rules, so a word counts as a
 * key only if it is no modifier. Lookups work on lowercased names, and a key comes out in one
 * fixed spelling however it was written, so "esc" and "Escape" give the same result. The first
 * part that fits nowhere or breaks the order ends the parse with an error.
 */
#include "app/services/desktop/accelerator.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace kt::accelerator {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values, which
// bytes of non-ASCII text would be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// Expects a name that is already lowercase: the table is compared exactly, so "Ctrl" itself would
// not match.
std::optional<std::uint8_t> modifier_of(const std::string& name) {
  static const std::pair<const char*, std::uint8_t> kMods[] = {
      {"shift", Accelerator::Shift},
      {"ctrl", Accelerator::Control},
      {"control", Accelerator::Control},
      {"cmdorctrl", Accelerator::Control},
      {"commandorcontrol", Accelerator::Control},
      {"cmdorcontrol", Accelerator::Control},
      {"commandorctrl", Accelerator::Control},
      {"alt", Accelerator::Alt},
      {"option", Accelerator::Alt},
      {"altgr", Accelerator::Alt},
      {"super", Accelerator::Super},
      {"meta", Accelerator::Super},
      {"cmd", Accelerator::Super},
      {"command", Accelerator::Super},
  };
  for (const auto& [n, m] : kMods)
    if (name == n) return m;
  return std::nullopt;
}

// Patterns are tried before the table. "KeyK" lowers to "keyk" and gives "k", "Digit5" gives "5",
// and a single letter or digit gives itself in lowercase.
std::optional<std::string> key_of(std::string_view original) {
  const std::string name = lower(original);
  if (name.size() == 1) {
    const char c = name[0];
    if (std::isalnum(static_cast<unsigned char>(c))) return std::string(1, c);
  }
  if (name.size() == 4 && name.starts_with("key") && std::isalpha(static_cast<unsigned char>(name[3])))
    return std::string(1, name[3]);
  if (name.size() == 6 && name.starts_with("digit") && std::isdigit(static_cast<unsigned char>(name[5])))
    return std::string(1, name[5]);
  // At most two digits follow the "f", so std::stoi can neither throw nor overflow. A lone "f" was
  // already returned above as a letter.
  if (name.size() >= 2 && name.size() <= 3 && name[0] == 'f' &&
      std::all_of(name.begin() + 1, name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    int n = std::stoi(name.substr(1));
    // "f0" and "f25" are refused here without reaching the table. The number is printed afresh, so
    // "f05" becomes "F5".
    if (n >= 1 && n <= 24) return fmt::format("F{}", n);
    return std::nullopt;
  }
  static const std::pair<const char*, const char*> kKeys[] = {
      {"space", "space"},
      {"enter", "Return"},
      {"return", "Return"},
      {"tab", "Tab"},
      {"backspace", "BackSpace"},
      {"delete", "Delete"},
      {"del", "Delete"},
      {"insert", "Insert"},
      {"escape", "Escape"},
      {"esc", "Escape"},
      {"home", "Home"},
      {"end", "End"},
      {"pageup", "Prior"},
      {"pagedown", "Next"},
      {"up", "Up"},
      {"arrowup", "Up"},
      {"down", "Down"},
      {"arrowdown", "Down"},
      {"left", "Left"},
      {"arrowleft", "Left"},
      {"right", "Right"},
      {"arrowright", "Right"},
      {"minus", "minus"},
      {"-", "minus"},
      {"equal", "equal"},
      {"=", "equal"},
      {"comma", "comma"},
      {",", "comma"},
      {"period", "period"},
      {".", "period"},
      {"slash", "slash"},
      {"/", "slash"},
      {"semicolon", "semicolon"},
      {";", "semicolon"},
      {"quote", "apostrophe"},
      {"'", "apostrophe"},
      {"bracketleft", "bracketleft"},
      {"[", "bracketleft"},
      {"bracketright", "bracketright"},
      {"]", "bracketright"},
      {"backslash", "backslash"},
      {"\\", "backslash"},
      {"backquote", "grave"},
      {"`", "grave"},
      {"plus", "plus"},
      {"printscreen", "Print"},
      {"pause", "Pause"},
      {"capslock", "Caps_Lock"},
  };
  // Punctuation such as "-" gets this far because it is not alphanumeric. The "+" sign has no
  // entry, since parse splits on it; that key is written "plus".
  for (const auto& [n, k] : kKeys)
    if (name == n) return std::string(k);
  return std::nullopt;
}

}  // namespace

Result<Accelerator> parse(std::string_view text) {
  Accelerator acc;
  bool have_key = false;
  std::size_t i = 0;
  if (text.empty()) return fail("empty shortcut");
  // The "<=" lets a trailing "+" be noticed: after "Ctrl+" i is 5, equal to the size, so one more,
  // empty part is read and refused. For "Ctrl+K" i ends at 7 and the loop stops.
  while (i <= text.size()) {
    std::size_t j = text.find('+', i);
    if (j == std::string_view::npos) j = text.size();
    std::string_view part = text.substr(i, j - i);
    // Trim spaces around each part ("Ctrl + K").
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    while (!part.empty() && part.back() == ' ') part.remove_suffix(1);
    if (part.empty()) return failf("empty part in '{}'", text);
    if (auto m = modifier_of(lower(part))) {
      // Modifiers must come before the key. A repeated one is accepted, because setting the same
      // bit twice changes nothing.
      if (have_key) return failf("modifier '{}' after the key", part);
      acc.modifiers |= *m;
    } else if (auto k = key_of(part)) {
      if (have_key) return failf("more than one key in '{}'", text);
      acc.key = *k;
      have_key = true;
    } else {
      return failf("unknown key '{}'", part);
    }
    i = j + 1;
  }
  if (!have_key) return failf("no key in '{}'", text);
  return acc;
}

}  // namespace kt::accelerator
