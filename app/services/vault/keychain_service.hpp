// KeychainService: the remembered vault password in the desktop's Secret Service, one entry
// per signed-in user (service "ai.ardvale.kestrune.terminal.vault", account = the user key).
// No state of its own beyond the shared AppPaths; caches nothing. Every call blocks on D-Bus,
// so callers make it on an executor worker. Thread-safe: the Secret Service serialises
// access to its items.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/services/vault/vault_secret.hpp"
#include "kt/result.hpp"

namespace kt {

class AppPaths;

class KeychainService {
 public:
  static constexpr const char* kService = "ai.ardvale.kestrune.terminal.vault";
  static constexpr const char* kTarget = "default";
  static constexpr const char* kNoUser = "no active user \u2014 log in before touching the keychain";

  explicit KeychainService(std::shared_ptr<AppPaths> paths);

  // The remembered password, or nothing; every problem reads as nothing (and is logged).
  std::optional<SecretBytes> get_password() const;
  // Creates or replaces the entry.
  Status set_password(std::string_view password) const;
  // A missing entry is success.
  Status delete_password() const;

 private:
  struct Entry {
    std::string account;
  };
  Result<Entry> entry() const;

  std::shared_ptr<AppPaths> paths_;
};

}  // namespace kt
