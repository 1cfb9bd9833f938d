// The DNS message codec of the direct dialer's own resolver: one A query per message, and the
// reading of its answer (A records only; pointers are stepped over, never followed). Pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::dns {

struct AAnswer {
  std::vector<std::uint32_t> addrs;  // host order
  std::uint32_t min_ttl = 0;
};

// A fresh random identifier for each query, so that a blind sender cannot guess it.
std::uint16_t next_query_id();
Result<std::string> encode_a_query(std::uint16_t id, std::string_view host);
Result<std::size_t> skip_name(std::string_view msg, std::size_t offset);
// With expected_name, the reply must carry exactly that one A/IN question (letter case aside).
Result<AAnswer> parse_a_response(std::string_view msg, std::uint16_t id,
                                 std::optional<std::string_view> expected_name = std::nullopt);

}  // namespace kt::dns
