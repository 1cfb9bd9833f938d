// DNS as the TUN engine sees it: the question of an intercepted query, the answers it makes
// itself (virtual DNS hands out addresses from a fake pool and remembers which name each stands
// for, so that the proxy is asked for the name, resolved at the exit), and the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace kt::tun_helper::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
inline constexpr std::uint8_t kNoError = 0, kFormErr = 1, kServFail = 2, kNotImp = 4;

struct Question {
  std::uint16_t id = 0;
  std::uint16_t flags = 0;
  std::string name;  // lower case, dotted, without the final dot; empty for the root
  std::uint16_t qtype = 0;
  std::uint16_t qclass = 0;
  std::size_t end = 0;  // offset just past the question in the query
};

// A standard query with exactly one question, else nothing.
std::optional<Question> parse_query(std::span<const std::uint8_t> query);
// The reply to `query` (whose question `q` is): with an A record when `a` (host order) is given.
std::vector<std::uint8_t> reply(std::span<const std::uint8_t> query, const Question& q, std::optional<std::uint32_t> a,
                                std::uint32_t ttl, std::uint8_t rcode = kNoError);
// A header-only error reply for a query that could not be parsed; nothing when even the header
// is missing.
std::optional<std::vector<std::uint8_t>> error_reply(std::span<const std::uint8_t> query, std::uint8_t rcode);

// Fake addresses for virtual DNS: 198.18.0.0/15 (set aside for benchmarks, never a real host).
// One name keeps its address while it stays in the pool; when the pool is used up, the oldest
// entry is handed out again.
class FakeIpPool {
 public:
  static constexpr std::uint32_t kBase = 0xC6120000;  // 198.18.0.0
  static constexpr std::uint32_t kPrefix = 15;
  explicit FakeIpPool(std::uint32_t size = (1u << (32 - kPrefix)) - 2) : size_(size) {}

  std::uint32_t address_for(const std::string& name);
  std::optional<std::string> name_for(std::uint32_t addr) const;
  static bool contains(std::uint32_t addr) { return (addr >> (32 - kPrefix)) == (kBase >> (32 - kPrefix)); }

 private:
  std::uint32_t size_;
  std::uint32_t next_ = 0;
  std::unordered_map<std::string, std::uint32_t> by_name_;
  std::unordered_map<std::uint32_t, std::string> by_addr_;
};

}  // namespace kt::tun_helper::dns
