// The region directory on what the backend (or a forged reply) sends: the hosts it accepts
// are what requests carrying the session are then sent to, so each must be one label under
// the environment's own domain, the built-in regions always among them; a document is for
// one environment only, and a refusal is one of its five texts.
#include <set>
#include <string>

#include "app/env/api_origin.hpp"
#include "app/env/region_directory.hpp"
#include "fuzz_check.hpp"

namespace {

bool one_label_under(const std::string& host, const std::string& domain) {
  const std::string suffix = "." + domain;
  if (host.size() <= suffix.size() || !host.ends_with(suffix)) return false;
  const std::string label = host.substr(0, host.size() - suffix.size());
  if (label == "api" || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::set<std::string> kRefusals = {"invalid directory", "invalid directory envelope",
                                                  "invalid directory region", "invalid directory host",
                                                  "invalid directory membership"};
  const std::string_view body = kt::fuzz::text(data, size);
  int accepted = 0;
  for (kt::ApiEnv env : {kt::ApiEnv::Prod, kt::ApiEnv::Dev, kt::ApiEnv::Unsupported}) {
    auto doc = kt::check_directory_document(body, env);
    if (!doc) {
      KT_FUZZ_CHECK(kRefusals.contains(doc.error().message));
      continue;
    }
    ++accepted;
    KT_FUZZ_CHECK(env != kt::ApiEnv::Unsupported);
    KT_FUZZ_CHECK(doc->revision >= 1 && doc->ttl_seconds >= 1 && doc->ttl_seconds <= 300);
    KT_FUZZ_CHECK(doc->hosts.size() <= kt::kDirectoryMaxHosts);
    for (const auto& host : doc->hosts) KT_FUZZ_CHECK(one_label_under(host, kt::env_domain(env)));
    for (const auto& builtin : kt::builtin_regional_hosts(env)) KT_FUZZ_CHECK(doc->hosts.contains(builtin));
  }
  KT_FUZZ_CHECK(accepted <= 1);
  return 0;
}
