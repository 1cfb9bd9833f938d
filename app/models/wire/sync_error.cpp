/*
 * Gives each sync error a shared code and a readable message, and rebuilds an error from such a
 * code and text. Several kinds map to one code, so code() is coarser than the kind, and message()
 * keeps the difference. from_shared restores the kinds it can recognise and wraps the others as
 * relayed errors that keep their text.
 */
#include "app/models/wire/sync_error.hpp"

namespace kt::wire {

std::string_view to_string(SyncErrorCode code) {
  switch (code) {
    case SyncErrorCode::CoverageChanged: return "CoverageChanged";
    case SyncErrorCode::VaultResetApprovalRequired: return "VaultResetApprovalRequired";
    case SyncErrorCode::VaultDowngradeRejected: return "VaultDowngradeRejected";
    case SyncErrorCode::VaultRotated: return "VaultRotated";
    case SyncErrorCode::ClientUpgradeRequired: return "ClientUpgradeRequired";
    case SyncErrorCode::VaultRotating: return "VaultRotating";
    case SyncErrorCode::AuthFailed: return "AuthFailed";
    case SyncErrorCode::InvalidRequest: return "InvalidRequest";
    case SyncErrorCode::ServerError: return "ServerError";
    case SyncErrorCode::NetworkError: return "NetworkError";
    case SyncErrorCode::VaultLocked: return "VaultLocked";
    case SyncErrorCode::LimitExceeded: return "LimitExceeded";
    case SyncErrorCode::VaultMismatch: return "VaultMismatch";
  }
  // A value that matches no case is named as a server error, the same fallback that code() uses.
  return "ServerError";
}

SyncError SyncError::from_shared(std::string text, SyncErrorCode code) {
  switch (code) {
    // The text passed in is dropped for this code and the next one; the error's own fixed wording
    // takes its place.
    case SyncErrorCode::VaultRotated: return vault_rotated();
    case SyncErrorCode::ClientUpgradeRequired: return client_upgrade_required();
    case SyncErrorCode::VaultRotating:
      // Two errors share this code, so only the text tells them apart. It must equal the
      // coverage_switching() message word for word; anything else, even a small rewording, becomes
      // vault_rotating().
      return text == coverage_switching().message() ? coverage_switching() : vault_rotating();
    default: return relayed(std::move(text), code);
  }
}

SyncErrorCode SyncError::code() const {
  switch (kind_) {
    case Kind::CoverageChanged: return SyncErrorCode::CoverageChanged;
    case Kind::VaultResetApprovalRequired: return SyncErrorCode::VaultResetApprovalRequired;
    case Kind::VaultDowngradeRejected: return SyncErrorCode::VaultDowngradeRejected;
    case Kind::VaultRotated: return SyncErrorCode::VaultRotated;
    case Kind::ClientUpgradeRequired: return SyncErrorCode::ClientUpgradeRequired;
    case Kind::VaultRotating: return SyncErrorCode::VaultRotating;
    // Folded into the code of VaultRotating, which is why from_shared has to look at the text to
    // separate the two again.
    case Kind::CoverageSwitching: return SyncErrorCode::VaultRotating;
    case Kind::AuthFailed: return SyncErrorCode::AuthFailed;
    // Shares its code with Server, so a caller that sees only the code cannot tell a database
    // failure from another server error.
    case Kind::Database: return SyncErrorCode::ServerError;
    case Kind::InvalidRequest: return SyncErrorCode::InvalidRequest;
    // InvalidRequest, ValidationRejected and Serialization come out as one code; their message
    // prefixes still differ.
    case Kind::ValidationRejected: return SyncErrorCode::InvalidRequest;
    case Kind::Server: return SyncErrorCode::ServerError;
    case Kind::Network: return SyncErrorCode::NetworkError;
    case Kind::VaultLocked: return SyncErrorCode::VaultLocked;
    case Kind::LimitExceeded: return SyncErrorCode::LimitExceeded;
    case Kind::Serialization: return SyncErrorCode::InvalidRequest;
    case Kind::VaultMismatch: return SyncErrorCode::VaultMismatch;
    // Reported under the same code as a locked vault, while the message names the detail and asks
    // for a lock and unlock.
    case Kind::VaultNotReady: return SyncErrorCode::VaultLocked;
    // The one kind whose code is stored with the error and not fixed by the kind.
    case Kind::Relayed: return relayed_code_;
  }
  return SyncErrorCode::ServerError;
}

std::string SyncError::message() const {
  switch (kind_) {
    case Kind::CoverageChanged:
      return "Vault command coverage changed; preserve local edits and refresh before retrying";
    case Kind::VaultResetApprovalRequired: return "This reset needs approval in your browser \u2014 update KesTerminal";
    case Kind::VaultDowngradeRejected: return "The server offered an older vault format; refusing to downgrade";
    case Kind::VaultRotated: return "Vault password changed elsewhere \u2014 enter the new password";
    case Kind::ClientUpgradeRequired:
      return "This account's vault needs a newer KesTerminal \u2014 update to keep syncing";
    case Kind::VaultRotating: return "Vault password change in progress \u2014 retry later";
    case Kind::CoverageSwitching:
      // from_shared compares incoming text with this message, so changing a character here also
      // changes which texts it recognises.
      return "The switch to encrypted commands is not finished \u2014 finish it under Vault \u2192 Command "
             "encryption, or retry later";
    case Kind::AuthFailed: return "Authentication failed: " + detail_;
    case Kind::Database: return "Database error: " + detail_;
    case Kind::InvalidRequest: return "Invalid request: " + detail_;
    case Kind::ValidationRejected: return "Rejected by server validation: " + detail_;
    case Kind::Server: return "Server error: " + detail_;
    case Kind::Network: return "Network error: " + detail_;
    case Kind::VaultLocked: return "Vault is locked - cannot sync sensitive data";
    case Kind::LimitExceeded: return "Entity limit exceeded";
    case Kind::Serialization: return "Serialization error: " + detail_;
    case Kind::VaultMismatch:
      return "Local vault does not match cloud vault \u2014 open Settings \u2192 Sync to resolve";
    case Kind::VaultNotReady:
      // The detail lands in brackets in the middle of a sentence, so a short phrase reads best.
      return "Vault is not ready for sync (" + detail_ + ") \u2014 lock and unlock the vault to repair";
    // Returned without a prefix because the text is already a whole message: "Network error:
    // timeout" would otherwise gain a second "Network error: ".
    case Kind::Relayed: return detail_;
  }
  return detail_;
}

}  // namespace kt::wire
