// SyncService: push and pull through the sync endpoint. Start-up builds it with its own HTTP
// client base and the device id as its client id; the engine arrives with the sync subsystem.
#pragma once

#include <memory>
#include <string>

#include "kt/runtime/once_slot.hpp"

namespace kt {

class DatabaseService;
class VaultService;
class AuthService;
class KeychainService;
class ShellApi;

class SyncService {
 public:
  SyncService(std::shared_ptr<DatabaseService> db, std::shared_ptr<VaultService> vault,
              std::shared_ptr<AuthService> auth, std::string base_url)
      : db_(std::move(db)), vault_(std::move(vault)), auth_(std::move(auth)), base_url_(std::move(base_url)) {}

  SyncService& with_client_id(std::string id) {
    client_id_ = std::move(id);
    return *this;
  }
  void set_keychain(std::shared_ptr<KeychainService> keychain) { keychain_ = std::move(keychain); }
  void set_app_handle(ShellApi* app) { app_.set(std::make_shared<ShellApi*>(app)); }
  // Cancels a pending vault rotation or reset at quit; nothing pending is a no-op.
  void cancel_rotation_on_quit() {}

  const std::string& base_url() const { return base_url_; }
  const std::string& client_id() const { return client_id_; }

 private:
  std::shared_ptr<DatabaseService> db_;
  std::shared_ptr<VaultService> vault_;
  std::shared_ptr<AuthService> auth_;
  std::shared_ptr<KeychainService> keychain_;
  std::string base_url_;
  std::string client_id_;
  OnceSlot<ShellApi*> app_;
};

}  // namespace kt
