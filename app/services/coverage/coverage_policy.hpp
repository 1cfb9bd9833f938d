// CoveragePolicy: the account's policy on sealing command text, as this device keeps it in the
// coverage floor file beside the database (`<db>.vault-coverage`). Only `active()` decides on
// sealing. The floor only rises: accept_policy refuses a lower offer. Pure record plus blocking
// readers and writers of the floor file; thread-safe (the file is replaced by a rename).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/models/wire/vault_status.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {

inline constexpr std::string_view kCommandsE2ee = "commands-e2ee-1";

namespace coverage_text {
inline constexpr std::string_view kUnsupported = "COVERAGE_UNSUPPORTED";
inline constexpr std::string_view kFloorInvalid = "COVERAGE_FLOOR_INVALID";
inline constexpr std::string_view kDowngradeRejected = "COVERAGE_DOWNGRADE_REJECTED";
inline constexpr std::string_view kCredentialSyncDisabled = "COVERAGE_CREDENTIAL_SYNC_DISABLED";
}  // namespace coverage_text

struct CoveragePolicy {
  std::uint64_t revision = 0;
  std::vector<std::string> enabled;
  std::string state = "disabled";

  bool active() const;
  Status validate() const;  // "COVERAGE_UNSUPPORTED" outside the two admitted policies
  bool operator==(const CoveragePolicy&) const = default;

  static CoveragePolicy from_wire(const wire::CoveragePolicy& p) { return {p.revision, p.enabled, p.state}; }
  // Object or [revision, enabled, state]; the JSON reader's text when it does not read.
  static Result<CoveragePolicy> read(const json::Json& v);
  // {"revision":1,"enabled":["commands-e2ee-1"],"state":"active"}
  std::string to_text() const;
};

// The policy in the floor file: the default one when the file is missing,
// "COVERAGE_FLOOR_INVALID" when it does not read as a policy, the system's text otherwise.
Result<CoveragePolicy> read_floor(const std::string& path);
// Raises the floor to the offer: whether it rose. "COVERAGE_DOWNGRADE_REJECTED" for an offer
// below the floor (or lacking one of its capabilities), "COVERAGE_UNSUPPORTED" for one outside
// the admitted policies; an equal offer writes nothing.
Result<bool> accept_policy(const std::string& floor_path, const CoveragePolicy& offered);
// The floor file of a database file: `<db>.vault-coverage`.
// The reasons the backend names in a refused vault coverage or rotation reply; any other text
// is not trusted as one.
bool is_vault_server_reason(std::string_view text);

std::string coverage_floor_path(const std::string& db_path);
// Beside the floor: `<db>.coverage-unadopted`, present while a raised policy waits for an
// unlocked vault to be adopted.
std::string unadopted_marker_path(const std::string& floor_path);

}  // namespace kt
