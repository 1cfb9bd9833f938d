// The direct dialer's resolver on what a DNS server (or a forger on the path) answers: a reply
// with another id, without QR, or for another question is refused; a reply it reads gives
// only what its A records hold. A query it writes for a name, answered, reads back to the
// address of that answer.
#include <string>

#include "app/services/proxy/dns_codec.hpp"
#include "fuzz_check.hpp"

namespace {

std::uint16_t be16(std::string_view m, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) << 8 | static_cast<unsigned char>(m[at + 1]));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view msg = kt::fuzz::text(data, size);
  if (size >= 2) {
    const std::uint16_t id = be16(msg, 0);
    if (auto any = kt::dns::parse_a_response(msg, id)) {
      KT_FUZZ_CHECK(size >= 12 && (data[2] & 0x80) && (data[3] & 0x0f) == 0);
      KT_FUZZ_CHECK(any->addrs.size() <= be16(msg, 6));
      if (any->addrs.empty()) KT_FUZZ_CHECK(any->min_ttl == 0);
    }
    KT_FUZZ_CHECK(!kt::dns::parse_a_response(msg, static_cast<std::uint16_t>(id ^ 1)));
    if (auto named = kt::dns::parse_a_response(msg, id, "example.com"))
      KT_FUZZ_CHECK(kt::dns::parse_a_response(msg, id).has_value() && be16(msg, 4) == 1);
  }

  // The input as a host name: the query, answered with one A record pointing at its question.
  const std::string host(msg);
  auto query = kt::dns::encode_a_query(0xBEEF, host);
  if (!query) return 0;
  KT_FUZZ_CHECK(be16(*query, 0) == 0xBEEF && be16(*query, 4) == 1);
  KT_FUZZ_CHECK(kt::dns::skip_name(*query, 12).value_or(0) + 4 == query->size());
  std::string answer = *query;
  answer[2] = static_cast<char>(answer[2] | 0x80);
  answer[7] = 1;
  answer.append("\xC0\x0C\x00\x01\x00\x01\x00\x00\x01\x2C\x00\x04\x0A\x01\x02\x03", 16);
  auto read = kt::dns::parse_a_response(answer, 0xBEEF, host);
  KT_FUZZ_CHECK(read.has_value());
  KT_FUZZ_CHECK(read->addrs.size() == 1 && read->addrs[0] == 0x0A010203 && read->min_ttl == 300);
  return 0;
}
