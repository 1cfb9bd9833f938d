/*
 * Converts the vault status between JSON and plain structs: the coverage policy is both read and
 * written, while the rotation status and its last transition are only read. Each decoder opens the
 * value as a record over its field list, then takes the members one by one, and the first that
 * fails ends the decode with its error. Decoding a rotation also decodes the transition nested in
 * it.
 */
#include "app/models/wire/vault_status.hpp"

#include <algorithm>

namespace kt::wire {
namespace {

// Order matters in these lists: a positional array is matched to the names by index, so [1,[],"s"]
// reads as revision 1, no capabilities and state "s".
constexpr std::string_view kPolicyFields[] = {"revision", "enabled", "state"};
constexpr std::string_view kTransitionFields[] = {"kind", "label", "platform", "at", "vault_id"};
constexpr std::string_view kRotationFields[] = {"last_transition", "state", "label", "rotated_at"};

}  // namespace

// Looks only at the capability list; the text in `state` has no say.
bool CoveragePolicy::active() const {
  return std::find(enabled.begin(), enabled.end(), kCommandsE2eeCapability) != enabled.end();
}

OrderedJson to_ordered_json(const CoveragePolicy& p) {
  OrderedJson o = OrderedJson::object();
  o["revision"] = p.revision;
  o["enabled"] = p.enabled;
  o["state"] = p.state;
  return o;
}

}  // namespace kt::wire

using kt::json::Record;

kt::Result<kt::wire::CoveragePolicy> kt::json::Decoder<kt::wire::CoveragePolicy>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "CoveragePolicy", kt::wire::kPolicyFields, kt::wire::kRecordForm));
  kt::wire::CoveragePolicy p;
  p.revision = TRY(r.get<std::uint64_t>("revision"));
  p.enabled = TRY(r.get<std::vector<std::string>>("enabled"));
  p.state = TRY(r.get<std::string>("state"));
  return p;
}

kt::Result<kt::wire::LastTransition> kt::json::Decoder<kt::wire::LastTransition>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "LastTransition", kt::wire::kTransitionFields, kt::wire::kRecordForm));
  kt::wire::LastTransition t;
  t.kind = TRY(r.get<std::string>("kind"));
  t.label = TRY(r.get_or<std::optional<std::string>>("label", std::nullopt));
  t.platform = TRY(r.get_or<std::optional<std::string>>("platform", std::nullopt));
  t.at = TRY(r.get<std::int64_t>("at"));
  t.vault_id = TRY(r.get<std::string>("vault_id"));
  return t;
}

kt::Result<kt::wire::CloudRotation> kt::json::Decoder<kt::wire::CloudRotation>::decode(const Json& v) {
  auto r = TRY(Record::open(v, "CloudRotation", kt::wire::kRotationFields, kt::wire::kRecordForm));
  kt::wire::CloudRotation c;
  c.last_transition = TRY(r.get_or<std::optional<kt::wire::LastTransition>>("last_transition", std::nullopt));
  // The fallback covers an absent key only; an explicit null is refused.
  c.state = TRY(r.get_or<std::string>("state", ""));
  c.label = TRY(r.get_or<std::optional<std::string>>("label", std::nullopt));
  c.rotated_at = TRY(r.get_or<std::int64_t>("rotated_at", 0));
  return c;
}
