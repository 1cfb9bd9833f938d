/*
 * Pins the wording and classification of SyncError: each factory is called once and its display
 * text compared in full, so a changed message has to be changed here too. A second table does the
 * same for the printed code names. The later tests follow an error across its boundaries:
 * flattened to text and code and rebuilt, made from a library Error, and turned back into one for
 * the commands. The tables are kept by hand, so a new kind or code is covered only once it has a
 * row.
 */
#include "app/models/wire/sync_error.hpp"

#include <gtest/gtest.h>

namespace kt::wire {
namespace {

TEST(SyncError, EveryVariantHasItsTextAndCode) {
  struct Case {
    SyncError error;
    std::string_view text;
    // Several kinds share a code: Database and Server both give ServerError, while InvalidRequest,
    // ValidationRejected and Serialization all give InvalidRequest. A row therefore needs both
    // text and code to pin its kind.
    SyncErrorCode code;
  };
  // Rows with a detail show where it lands in the sentence. The empty detail of vault_not_ready
  // keeps its parentheses, and a relayed text gets no prefix.
  const Case cases[] = {
      {SyncError::coverage_changed(),
       "Vault command coverage changed; preserve local edits and refresh before retrying",
       SyncErrorCode::CoverageChanged},
      {SyncError::vault_reset_approval_required(),
       "This reset needs approval in your browser \u2014 update KesTerminal",
       SyncErrorCode::VaultResetApprovalRequired},
      {SyncError::vault_downgrade_rejected(), "The server offered an older vault format; refusing to downgrade",
       SyncErrorCode::VaultDowngradeRejected},
      {SyncError::vault_rotated(), "Vault password changed elsewhere \u2014 enter the new password",
       SyncErrorCode::VaultRotated},
      {SyncError::client_upgrade_required(),
       "This account's vault needs a newer KesTerminal \u2014 update to keep syncing",
       SyncErrorCode::ClientUpgradeRequired},
      {SyncError::vault_rotating(), "Vault password change in progress \u2014 retry later",
       SyncErrorCode::VaultRotating},
      {SyncError::coverage_switching(),
       "The switch to encrypted commands is not finished \u2014 finish it under Vault \u2192 Command encryption, or "
       "retry later",
       SyncErrorCode::VaultRotating},
      {SyncError::auth_failed("Not authenticated"), "Authentication failed: Not authenticated",
       SyncErrorCode::AuthFailed},
      {SyncError::database("disk full"), "Database error: disk full", SyncErrorCode::ServerError},
      {SyncError::invalid_request("Sync in progress, pull deferred"),
       "Invalid request: Sync in progress, pull deferred", SyncErrorCode::InvalidRequest},
      {SyncError::validation_rejected("HTTP 400"), "Rejected by server validation: HTTP 400",
       SyncErrorCode::InvalidRequest},
      {SyncError::server("Failed to set settings"), "Server error: Failed to set settings", SyncErrorCode::ServerError},
      {SyncError::network("timed out"), "Network error: timed out", SyncErrorCode::NetworkError},
      {SyncError::vault_locked(), "Vault is locked - cannot sync sensitive data", SyncErrorCode::VaultLocked},
      {SyncError::limit_exceeded(), "Entity limit exceeded", SyncErrorCode::LimitExceeded},
      {SyncError::serialization("EOF while parsing a value at line 1 column 0"),
       "Serialization error: EOF while parsing a value at line 1 column 0", SyncErrorCode::InvalidRequest},
      {SyncError::vault_mismatch(),
       "Local vault does not match cloud vault \u2014 open Settings \u2192 Sync to resolve",
       SyncErrorCode::VaultMismatch},
      {SyncError::vault_not_ready(""), "Vault is not ready for sync () \u2014 lock and unlock the vault to repair",
       SyncErrorCode::VaultLocked},
      {SyncError::relayed("COVERAGE_BUSY", SyncErrorCode::ServerError), "COVERAGE_BUSY", SyncErrorCode::ServerError},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.text);
    EXPECT_EQ(c.error.code(), c.code) << c.text;
    // Formatting goes through the fmt::formatter specialization, which must print the same text as
    // message(), since log lines use it.
    EXPECT_EQ(fmt::format("{}", c.error), c.text);
  }
}

TEST(SyncError, CodesPrintByName) {
  const std::pair<SyncErrorCode, std::string_view> names[] = {
      {SyncErrorCode::CoverageChanged, "CoverageChanged"},
      {SyncErrorCode::VaultResetApprovalRequired, "VaultResetApprovalRequired"},
      {SyncErrorCode::VaultDowngradeRejected, "VaultDowngradeRejected"},
      {SyncErrorCode::VaultRotated, "VaultRotated"},
      {SyncErrorCode::ClientUpgradeRequired, "ClientUpgradeRequired"},
      {SyncErrorCode::VaultRotating, "VaultRotating"},
      {SyncErrorCode::AuthFailed, "AuthFailed"},
      {SyncErrorCode::InvalidRequest, "InvalidRequest"},
      {SyncErrorCode::ServerError, "ServerError"},
      {SyncErrorCode::NetworkError, "NetworkError"},
      {SyncErrorCode::VaultLocked, "VaultLocked"},
      {SyncErrorCode::LimitExceeded, "LimitExceeded"},
      {SyncErrorCode::VaultMismatch, "VaultMismatch"},
  };
  // These names also become the code of the generic Error in to_error(), so renaming one changes
  // what the commands return.
  for (const auto& [code, name] : names) EXPECT_EQ(fmt::format("{}", code), name);
}

TEST(SyncError, SharedErrorsAreRebuiltFromTextAndCode) {
  // The passed text is dropped here. The defaulted equality compares kind, detail and relayed
  // code, so the rebuilt error must carry no leftover "whatever".
  EXPECT_EQ(SyncError::from_shared("whatever", SyncErrorCode::VaultRotated), SyncError::vault_rotated());
  EXPECT_EQ(SyncError::from_shared("x", SyncErrorCode::ClientUpgradeRequired), SyncError::client_upgrade_required());
  EXPECT_EQ(SyncError::from_shared("x", SyncErrorCode::VaultRotating), SyncError::vault_rotating());
  // Switching and rotating share the code VaultRotating, so only the text can tell them apart: "x"
  // above gives vault_rotating, the switch's own message gives coverage_switching.
  const auto switching = SyncError::coverage_switching();
  EXPECT_EQ(SyncError::from_shared(switching.message(), switching.code()), switching);
  // Any other kind is lost in sharing: Database comes back as Relayed. Its text already holds the
  // "Database error: " prefix, which must not be added twice.
  auto original = SyncError::database("locked");
  auto rebuilt = SyncError::from_shared(original.message(), original.code());
  EXPECT_EQ(rebuilt.kind(), SyncError::Kind::Relayed);
  EXPECT_EQ(rebuilt.message(), "Database error: locked");
  EXPECT_EQ(rebuilt.code(), SyncErrorCode::ServerError);
}

TEST(SyncError, LibraryFailuresConvertWithoutFurtherWrapping) {
  // Only the library error's message is taken over, behind a single prefix.
  EXPECT_EQ(SyncError::from_http(Error("connection refused")).message(), "Network error: connection refused");
  EXPECT_EQ(SyncError::from_json(Error("missing field `status`")).message(),
            "Serialization error: missing field `status`");
  // At the command boundary the code travels as its printed name, not as a number.
  auto e = SyncError::vault_locked().to_error();
  EXPECT_EQ(e.message, "Vault is locked - cannot sync sensitive data");
  EXPECT_EQ(e.code, "VaultLocked");
}

}  // namespace
}  // namespace kt::wire
