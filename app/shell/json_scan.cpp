#include "app/shell/json_scan.hpp"

#include <string>

#include "kt/json_lex.hpp"

namespace kt::shell::json_scan {

namespace {

using kt::json::lex::kBad;
using kt::json::lex::key_end;
using kt::json::lex::number_end;
using kt::json::lex::skip_space;
using kt::json::lex::string_end;
using kt::json::lex::word_end;

// The end of the value that starts at t[i] (no white space before it), or kBad. Nesting is
// kept on a heap stack, so depth costs memory, never the call stack.
std::size_t value_end(std::string_view t, std::size_t i) {
  const std::size_t n = t.size();
  std::vector<char> open;  // '{' or '[' for each container entered
  for (;;) {
    if (i >= n) return kBad;
    // One value, or the start of a container.
    switch (t[i]) {
      case '{':
        i = skip_space(t, i + 1);
        if (i < n && t[i] == '}') {
          ++i;
          break;
        }
        open.push_back('{');
        i = key_end(t, i);
        if (i == kBad) return kBad;
        continue;
      case '[':
        i = skip_space(t, i + 1);
        if (i < n && t[i] == ']') {
          ++i;
          break;
        }
        open.push_back('[');
        continue;
      case '"': i = string_end(t, i); break;
      case 't': i = word_end(t, i, "true"); break;
      case 'f': i = word_end(t, i, "false"); break;
      case 'n': i = word_end(t, i, "null"); break;
      default: i = number_end(t, i); break;
    }
    if (i == kBad) return kBad;
    // After a value: close what ends here, up to the next value.
    for (;;) {
      if (open.empty()) return i;
      i = skip_space(t, i);
      if (i >= n) return kBad;
      const char close = open.back() == '{' ? '}' : ']';
      if (t[i] == close) {
        open.pop_back();
        ++i;
        continue;
      }
      if (t[i] != ',') return kBad;
      i = skip_space(t, i + 1);
      if (open.back() == '{') {
        i = key_end(t, i);
        if (i == kBad) return kBad;
      }
      break;
    }
  }
}

}  // namespace

bool is_value(std::string_view text) {
  std::size_t end = value_end(text, skip_space(text, 0));
  return end != kBad && skip_space(text, end) == text.size();
}

namespace {

// An object or array that is the whole text (white space around it allowed): `item` reads one
// element from its first character and returns the index after it (kBad when it is not valid).
template <typename Item>
bool whole_list(std::string_view text, char open, char close, Item item) {
  std::size_t i = skip_space(text, 0);
  if (i >= text.size() || text[i] != open) return false;
  i = skip_space(text, i + 1);
  if (i < text.size() && text[i] == close) {
    ++i;
  } else {
    for (;;) {
      i = item(i);
      if (i == kBad) return false;
      i = skip_space(text, i);
      if (i >= text.size()) return false;
      if (text[i] == close) {
        ++i;
        break;
      }
      if (text[i] != ',') return false;
      i = skip_space(text, i + 1);
    }
  }
  return skip_space(text, i) == text.size();
}

}  // namespace

std::optional<std::vector<Member>> object_members(std::string_view text) {
  std::vector<Member> out;
  const bool ok = whole_list(text, '{', '}', [&](std::size_t i) {
    Member m;
    i = key_end(text, i, &m.key);
    if (i == kBad) return kBad;
    const std::size_t end = value_end(text, i);
    if (end == kBad) return kBad;
    m.value = text.substr(i, end - i);
    out.push_back(std::move(m));
    return end;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::vector<std::string_view>> array_elements(std::string_view text) {
  std::vector<std::string_view> out;
  const bool ok = whole_list(text, '[', ']', [&](std::size_t i) {
    const std::size_t end = value_end(text, i);
    if (end != kBad) out.push_back(text.substr(i, end - i));
    return end;
  });
  if (!ok) return std::nullopt;
  return out;
}

std::optional<std::string> string_value(std::string_view literal) {
  if (literal.empty() || literal[0] != '"') return std::nullopt;
  std::string out;
  out.reserve(literal.size());
  if (string_end(literal, 0, &out) != literal.size()) return std::nullopt;
  return out;
}

}  // namespace kt::shell::json_scan
