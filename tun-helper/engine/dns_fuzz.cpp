// The TUN engine's DNS on what programs on the machine send to port 53: a query it reads gets
// a reply with the query's id and question and the one answer asked for; an error reply keeps
// the id; the fake pool gives each name in it one address and that address back to the name.
#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "dns.hpp"
#include "fuzz_check.hpp"

namespace dns = kt::tun_helper::dns;

namespace {

std::uint16_t be16(const std::vector<std::uint8_t>& b, std::size_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

void check_reply(std::span<const std::uint8_t> query, const dns::Question& q, std::optional<std::uint32_t> a) {
  const std::vector<std::uint8_t> r = dns::reply(query, q, a, 60);
  KT_FUZZ_CHECK(r.size() == q.end + (a ? 16 : 0));
  KT_FUZZ_CHECK(be16(r, 0) == q.id && (r[2] & 0x80) && (r[3] & 0x0f) == 0);
  KT_FUZZ_CHECK(be16(r, 4) == 1 && be16(r, 6) == (a ? 1 : 0) && be16(r, 8) == 0 && be16(r, 10) == 0);
  KT_FUZZ_CHECK(std::equal(query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q.end), r.begin() + 12));
  if (a) {
    const std::size_t at = q.end;
    KT_FUZZ_CHECK(be16(r, at) == 0xC00C && be16(r, at + 2) == dns::kTypeA && be16(r, at + 10) == 4);
    KT_FUZZ_CHECK((std::uint32_t{be16(r, at + 12)} << 16 | be16(r, at + 14)) == *a);
  }
  // A reply is never read as a query.
  KT_FUZZ_CHECK(!dns::parse_query(r));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> query(data, size);
  if (auto q = dns::parse_query(query)) {
    KT_FUZZ_CHECK(q->end <= size && q->end >= 17);
    KT_FUZZ_CHECK(q->name.size() <= 253);
    for (char c : q->name) KT_FUZZ_CHECK(!(c >= 'A' && c <= 'Z'));
    check_reply(query, *q, std::nullopt);
    check_reply(query, *q, 0xC6120001);
  }
  if (auto e = dns::error_reply(query, dns::kFormErr)) {
    KT_FUZZ_CHECK(e->size() >= 12 && (*e)[0] == data[0] && (*e)[1] == data[1]);
    KT_FUZZ_CHECK(((*e)[2] & 0x80) && ((*e)[3] & 0x0f) == dns::kFormErr);
  }

  // The input's bytes as a stream of names into a pool small enough to be used up.
  dns::FakeIpPool pool(5);
  std::map<std::string, std::uint32_t> last;
  std::string name;
  for (std::size_t i = 0; i <= size; ++i) {
    if (i < size && data[i] != 0) {
      name.push_back(static_cast<char>(data[i] % 8 + 'a'));
      continue;
    }
    const std::uint32_t addr = pool.address_for(name);
    KT_FUZZ_CHECK(dns::FakeIpPool::contains(addr));
    KT_FUZZ_CHECK(pool.name_for(addr) == name);
    KT_FUZZ_CHECK(pool.address_for(name) == addr);
    last[name] = addr;
    name.clear();
  }
  // A name still in the pool keeps its address; one pushed out gave its address to another.
  for (const auto& [n, addr] : last) {
    const auto held = pool.name_for(addr);
    KT_FUZZ_CHECK(held.has_value());
    if (*held == n) KT_FUZZ_CHECK(pool.address_for(n) == addr);
  }
  return 0;
}
