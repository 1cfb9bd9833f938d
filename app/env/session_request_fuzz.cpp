// The expiry test on what the backend (or anyone between) sends: a reply ends the session only
// when the strict reader takes its body whole, and then exactly when nlohmann's own parser (the
// reference, which agrees with it on every text it takes) finds -5 as a signed integer "status"
// of a 401, or false as "data"."is_login" of the probe's well-formed 200. A body the strict reader refuses
// (a repeated key above all, which a lenient reading settles by its last value) ends nothing.
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "app/env/session_request.hpp"
#include "fuzz_check.hpp"
#include "kt/json.hpp"

namespace {

bool reference_expired(std::uint16_t status, const nlohmann::json& v, bool probe) {
  if (!v.is_object()) return false;
  if (status == 401) {
    auto it = v.find("status");
    return it != v.end() && it->is_number_integer() && !it->is_number_unsigned() && it->get<std::int64_t>() == -5;
  }
  if (status != 200 || !probe) return false;
  // The whole login state must be well formed: status absent or 0, the account fields text.
  if (auto st = v.find("status"); st != v.end() && !(st->is_number_integer() && st->get<std::int64_t>() == 0))
    return false;
  auto data = v.find("data");
  if (data == v.end() || !data->is_object()) return false;
  for (const char* key : {"tolven_id", "tolven_email", "tolven_name"})
    if (auto it = data->find(key); it != data->end() && !it->is_null() && !it->is_string()) return false;
  auto login = data->find("is_login");
  return login != data->end() && login->is_boolean() && !login->get<bool>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the status and the probe flag; the rest is the body.
  static constexpr std::uint16_t kStatuses[] = {200, 401, 403, 500};
  const std::uint16_t status = kStatuses[data[0] & 3];
  const bool probe = (data[0] & 4) != 0;
  const std::string_view body = kt::fuzz::text(data + 1, size - 1);

  const bool expired = kt::session_expired(status, body, probe);
  auto strict = kt::json::parse(body);
  if (!strict) {
    KT_FUZZ_CHECK(!expired);
    return 0;
  }
  const auto reference = nlohmann::json::parse(body, nullptr, false);
  KT_FUZZ_CHECK(!reference.is_discarded());
  KT_FUZZ_CHECK(reference == *strict);
  KT_FUZZ_CHECK(expired == reference_expired(status, reference, probe));
  return 0;
}
