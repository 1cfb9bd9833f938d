// SyncError: the error of every sync operation (transport, pull, push, note sync, and the
// vault rotation and coverage work that runs through the engine). Its display text is what
// the sync commands return and what the engine keeps as its last error; its code classifies
// it and prints by name in log lines. Plain value; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "kt/result.hpp"

namespace kt::wire {

enum class SyncErrorCode : std::uint8_t {
  CoverageChanged,
  VaultResetApprovalRequired,
  VaultDowngradeRejected,
  VaultRotated,
  ClientUpgradeRequired,
  VaultRotating,
  AuthFailed,
  InvalidRequest,
  ServerError,
  NetworkError,
  VaultLocked,
  LimitExceeded,
  VaultMismatch,
};

std::string_view to_string(SyncErrorCode code);

class SyncError {
 public:
  enum class Kind : std::uint8_t {
    CoverageChanged,
    VaultResetApprovalRequired,
    VaultDowngradeRejected,
    VaultRotated,
    ClientUpgradeRequired,
    VaultRotating,
    CoverageSwitching,
    AuthFailed,
    Database,
    InvalidRequest,
    ValidationRejected,
    Server,
    Network,
    VaultLocked,
    LimitExceeded,
    Serialization,
    VaultMismatch,
    VaultNotReady,
    Relayed,
  };

  static SyncError coverage_changed() { return SyncError(Kind::CoverageChanged); }
  static SyncError vault_reset_approval_required() { return SyncError(Kind::VaultResetApprovalRequired); }
  static SyncError vault_downgrade_rejected() { return SyncError(Kind::VaultDowngradeRejected); }
  static SyncError vault_rotated() { return SyncError(Kind::VaultRotated); }
  static SyncError client_upgrade_required() { return SyncError(Kind::ClientUpgradeRequired); }
  static SyncError vault_rotating() { return SyncError(Kind::VaultRotating); }
  // The switch to encrypted commands holds writes back (its commit is open here, or the
  // backend's switch is busy): code VaultRotating, in words that name the switch.
  static SyncError coverage_switching() { return SyncError(Kind::CoverageSwitching); }
  static SyncError auth_failed(std::string detail) { return SyncError(Kind::AuthFailed, std::move(detail)); }
  static SyncError database(std::string detail) { return SyncError(Kind::Database, std::move(detail)); }
  static SyncError invalid_request(std::string detail) { return SyncError(Kind::InvalidRequest, std::move(detail)); }
  static SyncError validation_rejected(std::string detail) {
    return SyncError(Kind::ValidationRejected, std::move(detail));
  }
  static SyncError server(std::string detail) { return SyncError(Kind::Server, std::move(detail)); }
  static SyncError network(std::string detail) { return SyncError(Kind::Network, std::move(detail)); }
  static SyncError vault_locked() { return SyncError(Kind::VaultLocked); }
  static SyncError limit_exceeded() { return SyncError(Kind::LimitExceeded); }
  static SyncError serialization(std::string detail) { return SyncError(Kind::Serialization, std::move(detail)); }
  static SyncError vault_mismatch() { return SyncError(Kind::VaultMismatch); }
  static SyncError vault_not_ready(std::string detail) { return SyncError(Kind::VaultNotReady, std::move(detail)); }
  // An error another task produced, carried as its text and code.
  static SyncError relayed(std::string text, SyncErrorCode code) {
    SyncError e(Kind::Relayed, std::move(text));
    e.relayed_code_ = code;
    return e;
  }
  // Rebuilds an error shared as text and code: the codes of the three detail-less generation
  // errors give those errors back, every other code is relayed with its text.
  static SyncError from_shared(std::string text, SyncErrorCode code);

  // The failure of the HTTP client, or of the JSON reader or writer, without further wrapping.
  static SyncError from_http(const Error& e) { return network(e.message); }
  static SyncError from_json(const Error& e) { return serialization(e.message); }

  Kind kind() const { return kind_; }
  SyncErrorCode code() const;
  // The detail text the raiser supplied (empty for the kinds without one).
  const std::string& detail() const { return detail_; }
  // The display text.
  std::string message() const;
  // As the program's generic error, for the command boundary.
  Error to_error() const { return Error(std::string(to_string(code())), message()); }

  bool operator==(const SyncError&) const = default;

 private:
  explicit SyncError(Kind kind, std::string detail = {}) : kind_(kind), detail_(std::move(detail)) {}

  Kind kind_;
  std::string detail_;
  SyncErrorCode relayed_code_ = SyncErrorCode::ServerError;
};

template <typename T>
using SyncResult = std::expected<T, SyncError>;

}  // namespace kt::wire

template <>
struct fmt::formatter<kt::wire::SyncErrorCode> : fmt::formatter<std::string_view> {
  auto format(kt::wire::SyncErrorCode c, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(kt::wire::to_string(c), ctx);
  }
};

template <>
struct fmt::formatter<kt::wire::SyncError> : fmt::formatter<std::string_view> {
  auto format(const kt::wire::SyncError& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
