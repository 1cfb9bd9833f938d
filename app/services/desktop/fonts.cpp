/*
 * Runs fc-list and reduces its output to a sorted list of distinct family names. A failed start, a
 * timeout and a non-zero exit each log their own warning and leave the list empty, so output is
 * parsed only after a clean exit.
 */
#include "app/services/desktop/fonts.hpp"

#include <set>

#include "app/utils/process.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::fonts {

std::vector<std::string> parse_family_lines(std::string_view output) {
  const std::string text = utf8::from_lossy(output);
  // The set both sorts and removes repeats. Order is by bytes, so "Zed Mono" comes before "alpha
  // mono".
  std::set<std::string> names;
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line(utf8::trim(std::string_view(text).substr(i, j - i)));
    if (!line.empty()) names.insert(std::move(line));
    i = j + 1;
  }
  return {names.begin(), names.end()};
}

std::vector<std::string> list_monospace(std::chrono::milliseconds limit) {
  std::vector<std::string> names;
  proc::Options opts;
  opts.timeout = limit;
  opts.max_output = 4 * 1024 * 1024;
  auto out = proc::run({"fc-list", "-f", "%{family[0]}\n", ":spacing=mono"}, opts);
  if (!out) {
    LOG_WARN("[Fonts] fc-list spawn failed: {}", out.error().message);
  } else if (out->timed_out) {
    // Tested before the exit status, so that a run cut off by the limit is logged as a timeout.
    LOG_WARN("[Fonts] fc-list timed out after {}ms", limit.count());
  } else if (!out->success()) {
    LOG_WARN("[Fonts] fc-list exited non-zero");
  } else {
    names = parse_family_lines(out->out);
  }
  LOG_INFO("[Fonts] list_monospace count:{}", names.size());
  return names;
}

}  // namespace kt::fonts
