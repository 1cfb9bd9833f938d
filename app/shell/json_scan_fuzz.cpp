// The scanner against the tree reader: it accepts exactly the texts the reader accepts, and
// the members, elements and strings it finds are the ones the reader's tree holds, in text
// order with repeats.
#include <string>
#include <vector>

#include "app/shell/json_scan.hpp"
#include "fuzz_check.hpp"
#include "kt/json.hpp"

namespace {

using kt::json::Json;

// The top-level keys in text order, repeats included (the tree keeps only the last).
std::vector<std::string> top_keys(std::string_view text) {
  std::vector<std::string> keys;
  auto cb = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) keys.push_back(parsed.get<std::string>());
    return true;
  };
  (void)Json::parse(text.begin(), text.end(), cb, false);
  return keys;
}

Json read(std::string_view text) {
  auto v = kt::json::parse(text, {.refuse_duplicates = false, .max_depth = 1000000});
  KT_FUZZ_CHECK(v.has_value());
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace scan = kt::shell::json_scan;
  const std::string_view text = kt::fuzz::text(data, size);
  const bool has_nul = text.find('\0') != std::string_view::npos;

  auto tree = kt::json::parse(text, {.refuse_duplicates = false, .max_depth = 1000000});
  const bool valid = scan::is_value(text);
  // A NUL byte is never valid JSON; the tree reader is no reference for texts holding one.
  if (has_nul)
    KT_FUZZ_CHECK(!valid);
  else
    KT_FUZZ_CHECK(valid == tree.has_value());

  if (auto members = scan::object_members(text)) {
    KT_FUZZ_CHECK(valid && tree && tree->is_object());
    const std::vector<std::string> keys = top_keys(text);
    KT_FUZZ_CHECK(members->size() == keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      KT_FUZZ_CHECK((*members)[i].key == keys[i]);
      KT_FUZZ_CHECK(scan::is_value((*members)[i].value));
      // Every occurrence is valid; the tree keeps the value of the last.
      if (i == keys.size() - 1 || std::find(keys.begin() + i + 1, keys.end(), keys[i]) == keys.end())
        KT_FUZZ_CHECK(read((*members)[i].value) == tree->at(keys[i]));
    }
  } else {
    KT_FUZZ_CHECK(!(valid && tree->is_object()));
  }

  if (auto elements = scan::array_elements(text)) {
    KT_FUZZ_CHECK(valid && tree && tree->is_array());
    KT_FUZZ_CHECK(elements->size() == tree->size());
    for (std::size_t i = 0; i < elements->size(); ++i) KT_FUZZ_CHECK(read((*elements)[i]) == (*tree)[i]);
  } else {
    KT_FUZZ_CHECK(!(valid && tree->is_array()));
  }

  if (auto s = scan::string_value(text)) {
    KT_FUZZ_CHECK(valid && tree && tree->is_string() && *s == tree->get<std::string>());
  } else {
    // The literal alone, without white space around it.
    KT_FUZZ_CHECK(!(valid && tree->is_string() && text.size() > 1 && text.front() == '"' && text.back() == '"'));
  }
  return 0;
}
