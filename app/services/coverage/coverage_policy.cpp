/*
 * Decides which coverage policies this device accepts and keeps the highest accepted one on disk
 * as a floor. An offer goes through accept_policy, which reads the floor, refuses an offer below
 * it, validates the rest and writes only when the revision is higher. The file then holds the
 * output of to_text, which read_floor parses and validates again on the next call. The reason
 * table stands apart from that path and answers only whether a text is one of its entries.
 */
#include "app/services/coverage/coverage_policy.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/models/wire/wire_json.hpp"
#include "app/utils/private_file.hpp"
#include "kt/os_error.hpp"

namespace kt {

bool CoveragePolicy::active() const {
  return std::find(enabled.begin(), enabled.end(), kCommandsE2ee) != enabled.end();
}

Status CoveragePolicy::validate() const {
  const bool off = revision == 0 && state == "disabled" && enabled.empty();
  const bool on = revision == 1 && state == "active" && enabled == std::vector<std::string>{std::string(kCommandsE2ee)};
  if (off || on) return ok();
  return fail(std::string(coverage_text::kUnsupported));
}

Result<CoveragePolicy> CoveragePolicy::read(const json::Json& v) {
  auto p = TRY(json::decode<wire::CoveragePolicy>(v));
  return from_wire(p);
}

std::string CoveragePolicy::to_text() const {
  return wire::to_ordered_json(wire::CoveragePolicy{revision, enabled, state}).dump();
}

namespace {
constexpr std::array<std::string_view, 26> kServerReasons{
    "session_authentication_required",
    "invalid_initiator_proof",
    "coverage_operation_not_found",
    "vault_coverage_expired",
    "vault_generation_mismatch",
    "vault_coverage_busy",
    "vault_coverage_commit_irreversible",
    "vault_coverage_changed",
    "vault_coverage_already_enabled",
    "vault_coverage_incomplete",
    "vault_coverage_field_conflict",
    "vault_coverage_ciphertext_required",
    "vault_coverage_scalar_confirmation_required",
    "vault_coverage_invalid_shape",
    "vault_coverage_duplicate_id",
    "vault_coverage_invalid_envelope",
    "vault_coverage_scalar_conflict",
    "vault_coverage_invalid_state",
    "vault_coverage_metadata_only",
    "vault_coverage_rotation_incomplete",
    "vault_coverage_devices_not_ready",
    "vault_coverage_fresh_pull_required",
    "vault_coverage_capability_required",
    "vault_coverage_registry_invalid",
    "vault_coverage_capacity_exceeded",
    "vault_client_upgrade_required",
};

}  // namespace

bool is_vault_server_reason(std::string_view text) {
  return std::find(kServerReasons.begin(), kServerReasons.end(), text) != kServerReasons.end();
}

std::string coverage_floor_path(const std::string& db_path) { return db_path + ".vault-coverage"; }

std::string unadopted_marker_path(const std::string& floor_path) {
  // replace_extension swaps just the last suffix, so /d/data.db.vault-coverage becomes
  // /d/data.db.coverage-unadopted and the database name keeps its own .db.
  return std::filesystem::path(floor_path).replace_extension("coverage-unadopted").string();
}

Result<CoveragePolicy> read_floor(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    // Only a missing file counts as no floor and yields revision 0. A permission error must not,
    // or an unreadable floor would let a lower policy through.
    if (errno == ENOENT) return CoveragePolicy{};
    return fail(os_error(errno));
  }
  std::stringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return fail(os_error(errno));
  // The strict reader: a repeated member makes the text invalid.
  auto p = wire::read_text<wire::CoveragePolicy>(ss.str());
  if (!p) return fail(std::string(coverage_text::kFloorInvalid));
  auto policy = CoveragePolicy::from_wire(*p);
  TRY(policy.validate());
  return policy;
}

Result<bool> accept_policy(const std::string& floor_path, const CoveragePolicy& offered) {
  auto floor = TRY(read_floor(floor_path));
  bool lacks = false;
  for (const auto& cap : floor.enabled)
    if (std::find(offered.enabled.begin(), offered.enabled.end(), cap) == offered.enabled.end()) lacks = true;
  // The downgrade test comes before validate(), so {1, {}, "active"} is reported as a downgrade
  // against an active floor but as unsupported against the default one.
  if (offered.revision < floor.revision || lacks) return fail(std::string(coverage_text::kDowngradeRejected));
  TRY(offered.validate());
  // Lower revisions are gone by now, so this catches an equal one: 1 offered over 1, or 0 over 0.
  if (offered.revision <= floor.revision) return false;
  TRY(private_file::write(floor_path, offered.to_text()));
  return true;
}

}  // namespace kt
