// The sync endpoint's reply and the wire records it carries, as the backend (or anyone between)
// may send them: a reply reads or fails with a position inside the body, the quick scan and the
// pull's reading agree with the full reading wherever they answer (each record's text the pull's
// reading keeps reads as that record), and every host, identity, group and snippet the
// reader accepts writes out to a form it reads back the same.
#include <memory>
#include <string>

#include "app/models/wire/sync_pull_reader.hpp"
#include "app/models/wire/sync_response.hpp"
#include "app/models/wire/sync_response_scan.hpp"
#include "app/models/wire/wire_host.hpp"
#include "app/models/wire/wire_records.hpp"
#include "fuzz_check.hpp"
#include "kt/json.hpp"

namespace {

template <typename Record>
void check_round_trip(const kt::json::Json& v) {
  auto record = kt::json::decode<Record>(v);
  if (!record) return;
  auto again = kt::json::decode<Record>(kt::wire::to_json(*record));
  KT_FUZZ_CHECK(again.has_value());
  KT_FUZZ_CHECK(*again == *record);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = kt::fuzz::text(data, size);
  auto reply = kt::wire::parse_sync_response(body);
  if (!reply) {
    KT_FUZZ_CHECK(!reply.error().description.empty());
    KT_FUZZ_CHECK(reply.error().line <= static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) + 1);
  }
  // The generation probe's quick scan vouches only for what the full reading reads, and
  // reads it the same.
  if (auto scanned = kt::wire::scan_sync_response(body)) {
    KT_FUZZ_CHECK(reply.has_value());
    KT_FUZZ_CHECK(*scanned == kt::wire::without_record_lists(*reply));
  }
  if (auto quick = kt::wire::read_pull_reply(std::make_shared<const std::string>(body))) {
    KT_FUZZ_CHECK(reply.has_value());
    auto records = *quick;
    records.text.reset();
    records.pull_texts.clear();
    KT_FUZZ_CHECK(records == *reply);
    std::size_t n = 0;
    for (const auto& d : quick->data) {
      const auto* p = d.as<kt::wire::SyncActionResult::Pull>();
      if (!p) continue;
      KT_FUZZ_CHECK(n < quick->pull_texts.size());
      const auto& texts = quick->pull_texts[n++];
      KT_FUZZ_CHECK(texts.hosts.size() == p->hosts.size() && texts.snippets.size() == p->snippets.size());
      for (std::size_t i = 0; i < p->hosts.size(); ++i) {
        auto h = kt::wire::read_text<kt::wire::WireHost>(texts.hosts[i]);
        KT_FUZZ_CHECK(h.has_value() && *h == p->hosts.get(i) && h->id == p->hosts.id(i));
      }
      for (std::size_t i = 0; i < p->snippets.size(); ++i) {
        auto s = kt::wire::read_text<kt::wire::WireSnippet>(texts.snippets[i]);
        KT_FUZZ_CHECK(s.has_value() && *s == p->snippets[i]);
      }
    }
    KT_FUZZ_CHECK(n == quick->pull_texts.size());
  }
  auto v = kt::json::parse(body);
  if (!v) return 0;
  check_round_trip<kt::wire::WireHost>(*v);
  check_round_trip<kt::wire::WireIdentity>(*v);
  check_round_trip<kt::wire::WireGroup>(*v);
  check_round_trip<kt::wire::WireSnippet>(*v);
  return 0;
}
