// The known-hosts records as they come back from the page (a changed key it reports, and the
// trust it sends back): a change read from an error text, or from JSON, writes out to the same
// change, and so does a trusted key's record.
#include <string>

#include "app/services/ssh/known_hosts_service.hpp"
#include "fuzz_check.hpp"
#include "kt/json.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kt::fuzz::text(data, size);

  if (auto c = kt::HostKeyChange::from_error(text)) {
    const std::string again = c->error_text();
    KT_FUZZ_CHECK(again.starts_with("HOST_KEY_CHANGED:"));
    auto back = kt::HostKeyChange::from_error(again);
    KT_FUZZ_CHECK(back.has_value() && *back == *c);
  }
  if (auto v = kt::json::parse(text, {.refuse_duplicates = false})) {
    if (auto c = kt::HostKeyChange::from_json(*v)) {
      auto back = kt::HostKeyChange::from_json(kt::json::Json(c->to_json()));
      KT_FUZZ_CHECK(back.has_value() && *back == *c);
    }
    if (auto r = kt::HostKeyRecord::from_json(*v)) {
      auto back = kt::HostKeyRecord::from_json(kt::json::Json(r->to_json()));
      KT_FUZZ_CHECK(back.has_value() && *back == *r);
    }
  }
  return 0;
}
