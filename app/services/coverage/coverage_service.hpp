// CoverageService: the account-level coverage work on top of the sync engine: the client of the
// coverage endpoint, the status shown in the vault screen, the flush of queued coverage edits,
// the migration of an account into coverage (begin preparation, inventory staging, commit),
// the restore of last good command values and the resolution of coverage conflicts.
// Built once at start-up beside SyncService. Every operation blocks (run it on an executor
// worker). Migration holds the vault operation lock, then the sync operation lock; restore and
// resolution hold the sync operation lock for their whole run.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/json.hpp"
#include "kt/result.hpp"

namespace kt {

namespace http {
class Client;
}
class SyncService;
class DatabaseService;
class VaultService;
class AuthService;

namespace coverage_text {
inline constexpr std::string_view kAccountChanged = "COVERAGE_ACCOUNT_CHANGED";
inline constexpr std::string_view kBusy = "COVERAGE_BUSY";
inline constexpr std::string_view kNetworkError = "COVERAGE_NETWORK_ERROR";
inline constexpr std::string_view kInvalidResponse = "COVERAGE_INVALID_RESPONSE";
inline constexpr std::string_view kFlushRequired = "COVERAGE_FLUSH_REQUIRED";
inline constexpr std::string_view kRecoveryRequired = "COVERAGE_RECOVERY_REQUIRED";
inline constexpr std::string_view kDevicesNotReady = "COVERAGE_DEVICES_NOT_READY";
inline constexpr std::string_view kInvalidAction = "COVERAGE_INVALID_ACTION";
inline constexpr std::string_view kInvalidMarker = "COVERAGE_INVALID_MARKER";
inline constexpr std::string_view kNoOperation = "COVERAGE_NO_OPERATION";
inline constexpr std::string_view kResumeRequired = "COVERAGE_RESUME_REQUIRED";
inline constexpr std::string_view kOwnerChanged = "COVERAGE_OPERATION_OWNER_CHANGED";
inline constexpr std::string_view kCommitIrreversible = "COVERAGE_COMMIT_IRREVERSIBLE";
inline constexpr std::string_view kInvalidHash = "COVERAGE_INVALID_HASH";
inline constexpr std::string_view kNoRecovery = "COVERAGE_NO_RECOVERY";
inline constexpr std::string_view kInvalidState = "COVERAGE_INVALID_STATE";
inline constexpr std::string_view kEditsChanged = "COVERAGE_EDITS_CHANGED";
inline constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
inline constexpr std::string_view kAuthRequired = "Authentication required";
inline constexpr std::string_view kSessionAuthRequired = "session_authentication_required";
inline constexpr std::string_view kGenerationMismatch = "vault_generation_mismatch";
inline constexpr std::string_view kExpired = "vault_coverage_expired";
inline constexpr std::string_view kOperationNotFound = "coverage_operation_not_found";
}  // namespace coverage_text

class CoverageService {
 public:
  static constexpr std::string_view kCoveragePath = "/api/terminal/vault/coverage/";
  static constexpr std::string_view kOperationKey = "coverage_operation_v1";
  static constexpr std::size_t kFieldsChunk = 100;

  // `http` absent: a client of its own with a 30 s limit per request.
  CoverageService(std::shared_ptr<SyncService> sync, std::shared_ptr<DatabaseService> db,
                  std::shared_ptr<VaultService> vault, std::shared_ptr<AuthService> auth,
                  std::shared_ptr<http::Client> http = nullptr);
  ~CoverageService();

  // Milliseconds since the epoch; tests set a fixed clock.
  void set_clock(std::function<std::int64_t()> now_ms) { now_ms_ = std::move(now_ms); }

  // One request to the coverage endpoint: the reply's "data" (null when absent) or the error text.
  Result<json::Json> post(std::string_view action, json::Json body);
  // The backend's status data in its own member order, with this device's members set on it.
  Result<json::OrderedJson> status();
  Status flush();
  Status flush_entity_queues();
  // "begin", "resume" or "abort". A finished migration answers the commit's data as the backend
  // wrote it.
  Result<json::OrderedJson> migrate(std::string_view action, bool confirm_scalar);
  Status restore_last_good(std::string_view store, std::string_view id);
  Status resolve_choice(bool keep_mine, bool keep_both);

 private:
  // What a migration, restore or resolution captured at its start.
  struct Capture {
    std::optional<std::string> account;
    std::optional<std::string> session;
    std::optional<VaultKey> key;
  };
  Status same_account(const Capture& c) const;
  // post(), keeping the data's member order.
  Result<json::OrderedJson> post_ordered(std::string_view action, json::Json body);
  // Null when the migration goes on, else the confirmation to answer.
  Result<json::OrderedJson> begin_preparation(const Capture& c, bool confirm_scalar);
  Status stage_inventory(const Capture& c, const json::Json& data, const json::Json& identity);
  Status local_ready();
  // A change the server refuses for good, or one whose credentials stay here, cannot go out
  // before the switch: the refusal names it and says what to do.
  Status refuse_kept_changes();
  Result<json::OrderedJson> complete(json::OrderedJson commit_reply);
  Status store_record(const json::Json& record);
  std::int64_t now_ms() const { return now_ms_(); }

  std::shared_ptr<SyncService> sync_;
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<http::Client> http_;
  std::function<std::int64_t()> now_ms_;
};

// Verifies a migration inventory against the key: every item readable, every scalar clear
// backed by the same text in that host's startup command list.
Status verify_scalar_inventory(const json::Json& inventory, const VaultKey& key);
// max(now, previous + 1), saturating at the largest signed 64-bit value; a missing or
// negative previous value counts as 0.
std::int64_t bump_time(std::optional<std::int64_t> previous, std::int64_t now_ms);

}  // namespace kt
