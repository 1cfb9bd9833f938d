// The coverage steps every backend request of the vault subsystems runs: adoption of the
// policy a pull result announces (floor raise, unadopted marker, parking of queued host
// edits), the body step (coverage revision, foreign fields of uploaded documents), the
// readiness value of the "KS-Vault-Ready" header, and the mapping of failed coverage replies
// to their texts. Blocking (files and the database); any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "app/services/coverage/coverage_policy.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {
class DatabaseService;
}

namespace kt::coverage {

using json::Json;

inline constexpr std::string_view kRecoveryRequiredKey = "coverage_recovery_required";
inline constexpr std::string_view kParkedHostPrefix = "coverage_parked_host:";
inline constexpr std::string_view kRecoveryPlanKey = "coverage_recovery_plan";
inline constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";

// One adoption of an offered policy. `unlocked`: the vault was open when the step was prepared.
Status adopt(DatabaseService& db, const std::string& floor_path, const CoveragePolicy& offered, bool unlocked);

// Adds "coverage_revision" and carries foreign fields into uploaded documents while `policy` is
// active and `include` is set; otherwise the body comes back unchanged.
Result<Json> body_step(DatabaseService& db, const CoveragePolicy& policy, Json body, bool include);

// "commands-e2ee-1" when this device is ready for coverage, else empty. A database error
// counts as not ready; a marker that cannot be tested fails with the system's text.
Result<std::string> readiness(DatabaseService& db, const std::string& floor_path, bool pending_settings_push);

// Whether a stored coverage operation record has reached its commit: its "committing" member
// is true, or the record does not read (then nobody can tell that it has not).
bool operation_committing(std::string_view record);

// A recognised server reason from "detail" (else "message"), otherwise "COVERAGE_HTTP_<status>".
std::string coverage_error(const Json& reply, std::uint16_t status);

}  // namespace kt::coverage
