// The strict reader for a reply of a peer or the service, whose tree is bounded: a text of empty
// objects would take some thirty times its size in nlohmann's tree, so what it builds is counted
// against a budget, and the members of the top object that nothing reads are passed over
// without being built. Thread-safe (no state).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

#include "kt/json.hpp"

namespace kt::json {

struct TreeBudget {
  // The most the value tree may take, as TreeCost counts it; past it the parse fails with
  // "the document would take more than N MiB of memory to read".
  std::size_t max_tree_bytes = 0;
  // When not empty, the members of the top object not named here are passed over unbuilt
  // (still checked as JSON).
  std::span<const std::string_view> top_members = {};
};

Result<Json> parse_within(std::string_view text, TreeBudget budget, ParseOptions opts = {});
Result<OrderedJson> parse_ordered_within(std::string_view text, TreeBudget budget, ParseOptions opts = {});

// Whether a parse failed for its tree budget (the text itself may be sound JSON).
bool is_tree_refusal(std::string_view message);
// The tree budget of a reply of `text_bytes`: three times the text and 16 MiB, which the
// inventory of a 50,000-host account fits.
std::size_t reply_tree_limit(std::size_t text_bytes);
// The tree budget of a small reply, one its client reads to at most `body_bound` bytes (a login,
// a telemetry answer, a cloud VM list): sixteen times that bound, which a document of short
// records fits (some thirteen times its text) and a text of empty objects (thirty-two) does not.
constexpr std::size_t small_reply_tree_limit(std::size_t body_bound) { return 16 * body_bound; }
// What parse_within reads, or a discarded value where it refuses the text (not JSON, or past
// the budget), for the readers that only look for a member and say nothing of the rest.
Json parse_or_discarded_within(std::string_view text, TreeBudget budget);

}  // namespace kt::json
