#include "app/models/wire/reply_budget.hpp"

#include <algorithm>
#include <span>

namespace kt::wire::reply_budget {
namespace {

constexpr std::string_view kReplyMembers[] = {"status", "message", "data"};
// The tag and the fields of every kind of result.
constexpr std::string_view kResultMembers[] = {
    "action", "vault_coverage", "vault_meta", "retired_vault_ids", "vault_rotation", "hosts", "identities",
    "groups", "snippets",       "settings",   "command_notes",     "details",        "type",  "id",
    "ok",     "data",           "code",       "current",           "message"};

// Enough for every reply that holds no more than a few times its size in nodes.
constexpr std::size_t kFloor = 16u << 20;

bool among(std::span<const std::string_view> names, std::string_view key) {
  return std::find(names.begin(), names.end(), key) != names.end();
}

}  // namespace

bool in_result(bool reply_object, std::string_view reply_key, bool data_array, bool element_object) {
  return reply_object && reply_key == "data" && data_array && element_object;
}

bool unread_member(std::size_t level, bool in_result, std::string_view key) {
  if (level == 1) return !among(kReplyMembers, key);
  return level == 3 && in_result && !among(kResultMembers, key);
}

std::size_t quick_limit(std::size_t body_bytes) { return body_bytes + kFloor; }
// An account's records are twice their text or less; one of the shortest records is six times.
std::size_t records_limit(std::size_t body_bytes) { return 2 * body_bytes + kFloor; }
// A reply read whole builds every record's tree, some seven times its text for an ordinary
// account, and decodes every record beside it, some three times more. Only a reply the quick
// readings leave (a record in positional form, a repeated key) is read so, and it is held to
// what a pull may take whichever reading reads it: one that would take more is refused.
std::size_t full_limit(std::size_t body_bytes) { return 4 * body_bytes + kFloor; }

}  // namespace kt::wire::reply_budget
