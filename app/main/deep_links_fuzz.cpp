// Deep links as the desktop hands them over (a URL, or a second launch's arguments split at
// NUL) through the router, the login's reading of the callback and the log's forms of a link.
// Whatever a link's parameters look like, the log never holds the value of a login secret as
// the login would read it; the log form is at most 80 bytes and stays UTF-8; only links of our
// own scheme reach the login; a callback is exchanged only with a credential and restarted
// only at a regional origin.
#include <string>
#include <vector>

#include "app/env/api_origin.hpp"
#include "app/main/deep_links.hpp"
#include "app/services/account/auth_callback.hpp"
#include "app/utils/url.hpp"
#include "fuzz_check.hpp"
#include "kt/utf8.hpp"

namespace {

constexpr std::string_view kScheme = "kestruneterminal";

bool has_scheme(std::string_view link) {
  if (link.size() <= kScheme.size() + 1 || link[kScheme.size()] != ':') return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    char c = link[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kScheme[i]) return false;
  }
  return true;
}

// Every parameter of the query (and the fragment, when asked) named in `secret`, read as the
// login reads them, holds no value but "REDACTED".
void check_redacted(const std::string& redacted, std::initializer_list<std::string_view> secret, bool fragment) {
  auto u = kt::url::parse(redacted);
  if (!u) return;
  for (const auto* part : {&u->query, fragment ? &u->fragment : nullptr}) {
    if (!part || !*part) continue;
    for (const auto& [k, v] : kt::url::form_decode(**part))
      for (auto name : secret)
        if (k == name) KT_FUZZ_CHECK(v.empty() || v == "REDACTED");
  }
}

void check_callback(std::string_view link) {
  auto p = kt::CallbackParams::parse(link);
  if (!p) return;
  for (const std::optional<std::string>& expected : {std::optional<std::string>(), std::optional<std::string>(
                                                                                      "https://eu.kestrune.example")}) {
    for (auto env : {kt::ApiEnv::Prod, kt::ApiEnv::Dev}) {
      const auto d = kt::classify_callback(*p, expected, env);
      using K = kt::CallbackDecision::Kind;
      if (d.kind == K::Exchange) KT_FUZZ_CHECK(p->code || p->session_id || p->token);
      if (d.kind == K::Restart) KT_FUZZ_CHECK(p->token && p->api_host && !expected && d.origin);
      if (d.kind == K::Drop) KT_FUZZ_CHECK(!d.reason.empty() && !d.origin);
      if (d.origin) KT_FUZZ_CHECK(kt::is_regional_origin(*d.origin, env));
      if (d.kind == K::Exchange && expected) KT_FUZZ_CHECK(d.origin == expected);
      (void)d.debug();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kt::fuzz::text(data, size);
  std::vector<std::string> argv{"kestrune-app"};
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\0', at), text.size());
    argv.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  const std::string& link = argv[1];

  check_redacted(kt::redact_link(link), {"token", "code", "session_id", "state"}, true);
  check_redacted(kt::redact_deep_link(link), {"token", "code", "session_id"}, false);
  const std::string shown = kt::deep_link_for_log(link);
  KT_FUZZ_CHECK(shown.size() <= 80);
  if (kt::utf8::is_valid(link)) KT_FUZZ_CHECK(kt::utf8::is_valid(shown));
  check_callback(link);

  std::vector<std::string> handed;
  std::size_t events = 0;
  kt::DeepLinkRouter router{std::string(kScheme), [&](const std::string& l) { handed.push_back(l); },
                            [&] { ++events; }};
  router.on_second_instance(argv);
  for (const auto& l : handed) {
    KT_FUZZ_CHECK(has_scheme(l));
    check_callback(l);
  }
  KT_FUZZ_CHECK(events <= handed.size());
  for (const auto& l : kt::scheme_links(argv, kScheme)) KT_FUZZ_CHECK(l.starts_with("kestruneterminal:"));
  (void)kt::argv_for_log(argv);
  return 0;
}
