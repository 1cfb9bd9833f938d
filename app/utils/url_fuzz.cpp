// The URL parser: what it parses serialises to ASCII that parses back to the same URL (alone
// and as a reference against a base), an origin agrees with its parts, and the percent and
// form codecs give back what they were given.
#include <string>

#include "app/utils/url.hpp"
#include "fuzz_check.hpp"

namespace {

using kt::url::Url;

void check_stable(const Url& u) {
  const std::string href = u.href();
  for (unsigned char c : href) KT_FUZZ_CHECK(c >= 0x20 && c <= 0x7E);
  auto again = kt::url::parse(href);
  KT_FUZZ_CHECK(again.has_value());
  KT_FUZZ_CHECK(again->href() == href);
  KT_FUZZ_CHECK(again->origin() == u.origin());
  if (u.special() && u.scheme != "file") {
    KT_FUZZ_CHECK(u.host.has_value() && !u.host->empty());
    std::string origin = u.scheme + "://" + *u.host;
    if (u.port) origin += ":" + std::to_string(*u.port);
    KT_FUZZ_CHECK(u.origin() == origin);
    KT_FUZZ_CHECK(u.port != kt::url::default_port(u.scheme));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = kt::fuzz::text(data, size);

  static const Url base = *kt::url::parse("https://user:pw@example.com:8443/a/b/c?q=1#f");
  if (auto u = kt::url::parse(input)) {
    check_stable(*u);
    if (auto rel = kt::url::parse("../x/./y?z#w", &*u)) check_stable(*rel);
  }
  if (auto rel = kt::url::parse(input, &base)) check_stable(*rel);

  KT_FUZZ_CHECK(kt::url::percent_decode(kt::url::percent_encode_unreserved(input)) == input);
  const auto pairs = kt::url::form_decode(input);
  KT_FUZZ_CHECK(kt::url::form_decode(kt::url::form_encode(pairs)) == pairs);
  return 0;
}
