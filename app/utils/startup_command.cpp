#include "app/utils/startup_command.hpp"

#include "app/env/data_dir.hpp"

namespace kt::startup_command {

std::optional<std::string> normalize_startup_command(const std::string& text) {
  std::string trimmed = env::trim_unicode_space(text);
  if (trimmed.empty()) return std::nullopt;
  if (text[0] == ' ') {
    // Keep the leading spaces: trim only the end.
    std::size_t lead = text.find(trimmed);
    return text.substr(0, lead + trimmed.size());
  }
  return trimmed;
}

std::string cr_terminate(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 1);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      out += '\r';
      ++i;
    } else if (text[i] == '\n') {
      out += '\r';
    } else {
      out += text[i];
    }
  }
  if (out.empty() || out.back() != '\r') out += '\r';
  return out;
}

}  // namespace kt::startup_command
