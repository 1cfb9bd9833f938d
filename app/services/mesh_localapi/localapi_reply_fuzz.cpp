// The mesh daemon's local API replies as the client reads them off its socket: the head
// parser, the chunked decoder and the record readers. A body sent chunked (any chunk sizes,
// with extensions) reads back as the body; a reply that reads is one the status line allows;
// a record that reads came from a document nlohmann's parser also takes.
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/services/mesh_localapi/localapi_client.hpp"
#include "app/services/mesh_localapi/localapi_records.hpp"
#include "fuzz_check.hpp"

namespace ml = kt::mesh_localapi;

namespace {

bool nlohmann_reads(std::string_view body) { return nlohmann::json::accept(body); }

// The body in chunks whose sizes the input's own bytes pick, every other one with an extension.
std::string chunked(std::string_view body) {
  std::string out;
  std::size_t at = 0, k = 0;
  while (at < body.size()) {
    std::size_t n = 1 + static_cast<unsigned char>(body[at]) % 17;
    n = std::min(n, body.size() - at);
    out += k++ % 2 ? fmt::format("{:x};ext=1\r\n", n) : fmt::format("{:X}\r\n", n);
    out.append(body.substr(at, n)).append("\r\n");
    at += n;
  }
  return out + "0\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = kt::fuzz::text(data, size);

  if (auto body = ml::parse_http_response(text)) {
    KT_FUZZ_CHECK(body->size() <= text.size());
  } else if (body.error().kind == ml::LocalApiError::Kind::HttpStatus) {
    KT_FUZZ_CHECK(body.error().code >= 400);
  } else {
    KT_FUZZ_CHECK(body.error().kind == ml::LocalApiError::Kind::Malformed);
  }
  (void)ml::decode_chunked(text);

  auto decoded = ml::decode_chunked(chunked(text));
  KT_FUZZ_CHECK(decoded.has_value() && *decoded == text);
  auto whole = ml::parse_http_response("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(text));
  KT_FUZZ_CHECK(whole.has_value() && *whole == text);
  auto plain = ml::parse_http_response("HTTP/1.0 503 Service Unavailable\r\nX: y\r\n\r\n" + std::string(text));
  KT_FUZZ_CHECK(!plain && plain.error().kind == ml::LocalApiError::Kind::HttpStatus && plain.error().code == 503);

  if (auto s = ml::read_status(text)) {
    KT_FUZZ_CHECK(nlohmann_reads(text));
    for (const auto& p : s->peers) {
      if (p.method) KT_FUZZ_CHECK(*p.method == "direct" || *p.method == "derp");
      if (p.direct_address_family) KT_FUZZ_CHECK(*p.direct_address_family == "v4" || *p.direct_address_family == "v6");
    }
    if (s->backend_state.kind != ml::BackendState::Kind::Other)
      KT_FUZZ_CHECK(ml::BackendState::from_str(s->backend_state.printed()) == s->backend_state);
  }
  if (ml::read_derp_map(text)) KT_FUZZ_CHECK(nlohmann_reads(text));
  if (auto p = ml::read_ping(text)) KT_FUZZ_CHECK(nlohmann_reads(text));
  if (auto u = ml::read_auth_url(text)) {
    KT_FUZZ_CHECK(nlohmann_reads(text));
    if (*u) KT_FUZZ_CHECK(!(*u)->empty());
  }
  (void)ml::rfc3339_millis(text);
  return 0;
}
