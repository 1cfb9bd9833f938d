// The update feed's manifest and versions, as a feed (or anyone between it and the app) may
// send them: a manifest that reads names a valid version, a package and a signature, and
// written out reads back the same; a version that reads writes back to the same text, and
// the order of versions is a total order that ignores nothing but build metadata when asked;
// bytes that are not text are refused as invalid, and only an empty reply is no release.
#include <string>

#include "app/services/update/update_feed.hpp"
#include "fuzz_check.hpp"
#include "kt/utf8.hpp"

namespace feed = kt::update_feed;

namespace {

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : ".") + p;
  return out;
}

std::string text_of(const feed::SemVer& v) {
  std::string out = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.patch);
  if (!v.pre.empty()) out += "-" + join(v.pre);
  if (!v.build.empty()) out += "+" + join(v.build);
  return out;
}

void check_versions(std::string_view a, std::string_view b, std::string_view c) {
  const auto va = feed::parse_semver(a), vb = feed::parse_semver(b), vc = feed::parse_semver(c);
  for (const auto& [text, v] : {std::pair{a, va}, std::pair{b, vb}, std::pair{c, vc}}) {
    if (!v) continue;
    KT_FUZZ_CHECK(text_of(*v) == text);
    KT_FUZZ_CHECK(feed::compare(*v, *v) == 0);
  }
  if (!va || !vb) return;
  const int ab = feed::compare(*va, *vb);
  KT_FUZZ_CHECK(ab == -feed::compare(*vb, *va));
  KT_FUZZ_CHECK(feed::same_or_newer(std::string(a), std::string(b)) == (ab <= 0));
  if (feed::newer_only(std::string(a), std::string(b))) KT_FUZZ_CHECK(ab < 0);
  if (vc) {
    const int bc = feed::compare(*vb, *vc);
    if (ab <= 0 && bc <= 0) KT_FUZZ_CHECK(feed::compare(*va, *vc) <= 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = kt::fuzz::text(data, size);

  // Bytes that are not text (a binary body, a control byte) are a broken reply, never a feed
  // without a release.
  bool text = kt::utf8::is_valid(body);
  for (char c : body)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) text = false;
  const auto parsed = feed::parse_manifest(body);
  if (!text) KT_FUZZ_CHECK(!parsed && parsed.error().kind == feed::ManifestError::Invalid);
  // Only a reply with nothing in it says the feed has no release to offer.
  if (!parsed && parsed.error().kind == feed::ManifestError::NoManifest)
    KT_FUZZ_CHECK(body.find_first_not_of(" \t\r\n") == std::string_view::npos);

  if (const auto& m = parsed) {
    KT_FUZZ_CHECK(feed::parse_semver(m->version).has_value());
    std::string scheme = m->url.substr(0, 6);
    for (auto& ch : scheme) ch = static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
    KT_FUZZ_CHECK(scheme == "https:" && !m->signature.empty());
    std::string written = "version: \"" + m->version + "\"\nurl: \"" + m->url + "\"\nsignature: \"" + m->signature + "\"\n";
    if (m->notes) written += "notes: \"" + *m->notes + "\"\n";
    auto again = feed::parse_manifest(written);
    KT_FUZZ_CHECK(again.has_value());
    KT_FUZZ_CHECK(again->version == m->version && again->url == m->url && again->signature == m->signature &&
                  again->notes == m->notes);
  } else {
    KT_FUZZ_CHECK(!m.error().text.empty());
  }

  // The input's lines as three versions.
  std::string_view parts[3];
  std::string_view rest = body;
  for (auto& p : parts) {
    const auto nl = rest.find('\n');
    p = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }
  check_versions(parts[0], parts[1], parts[2]);
  return 0;
}
