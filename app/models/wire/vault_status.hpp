// The account's vault status as a pull result carries it: the command-coverage policy
// (`vault_coverage`) and the cloud's password-change status (`vault_rotation`). Only what the
// wire model needs to read a pull; the coverage and rotation subsystems own their meaning.
// Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/wire/wire_json.hpp"

namespace kt::wire {

inline constexpr std::string_view kCommandsE2eeCapability = "commands-e2ee-1";

struct CoveragePolicy {
  std::uint64_t revision = 0;
  std::vector<std::string> enabled;
  std::string state = "disabled";

  // Sealing of command text is on: the one test callers outside coverage make.
  bool active() const;
  static CoveragePolicy disabled() { return {}; }

  bool operator==(const CoveragePolicy&) const = default;
};

struct LastTransition {
  std::string kind;  // "rotation" or "reset"
  std::optional<std::string> label;
  std::optional<std::string> platform;
  std::int64_t at = 0;
  std::string vault_id;

  bool operator==(const LastTransition&) const = default;
};

struct CloudRotation {
  std::optional<LastTransition> last_transition;
  std::string state;  // "rotating" while a password change is under way
  std::optional<std::string> label;
  std::int64_t rotated_at = 0;

  bool rotating() const { return state == "rotating"; }

  bool operator==(const CloudRotation&) const = default;
};

// Compact, in member order revision, enabled, state.
OrderedJson to_ordered_json(const CoveragePolicy& p);

}  // namespace kt::wire

template <>
struct kt::json::Decoder<kt::wire::CoveragePolicy> {
  static kt::Result<kt::wire::CoveragePolicy> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::LastTransition> {
  static kt::Result<kt::wire::LastTransition> decode(const Json& v);
};
template <>
struct kt::json::Decoder<kt::wire::CloudRotation> {
  static kt::Result<kt::wire::CloudRotation> decode(const Json& v);
};
