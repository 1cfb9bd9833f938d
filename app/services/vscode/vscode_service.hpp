// VscodeService: opening a registered host's folder in the local editor through its Remote-SSH
// extension: detect the launcher, prepare the host over the terminal's live SSH session, probe
// the forwarded port, write the managed entry and launch, and stop the editor's server on the
// host. Holds only its settings; every call is independent and blocks its caller's thread (the
// commands run it on an executor worker). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/services/vscode/vscode_cli.hpp"
#include "app/services/vscode/vscode_config.hpp"
#include "app/services/vscode/vscode_remote.hpp"
#include "kt/result.hpp"

namespace kt {

class SshService;

struct VscodeOptions {
  vscode::CliSearch cli;
  vscode::CliTimeouts cli_timeouts;
  vscode::KeygenOptions keygen;
  vscode::ProbeTimeouts probe;
  std::chrono::milliseconds prepare_timeout{std::chrono::seconds(45)};
  std::chrono::milliseconds stop_live_timeout{std::chrono::seconds(20)};
  std::chrono::milliseconds stop_exec_timeout{std::chrono::seconds(15)};
  std::chrono::milliseconds stop_dial_timeout{std::chrono::seconds(30)};
  std::function<vscode::UserDirs()> dirs = vscode::UserDirs::from_environment;
};

struct VscodeLaunchRequest {
  std::string record_id;
  std::string host_key_id;
  std::uint16_t local_port = 0;
  std::string username;
  std::string remote_path;
  std::optional<std::string> remote_platform;
};

struct VscodeLaunchResult {
  std::string alias;
  std::string uri;
  bool extension_ok = false;
  nlohmann::ordered_json to_json() const { return {{"alias", alias}, {"uri", uri}, {"extensionOk", extension_ok}}; }
};

struct VscodeStopRequest {
  std::optional<std::string> live_session_id;
  std::optional<std::string> host;
  std::optional<std::uint16_t> port;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> passphrase;
  std::optional<std::string> socks5_proxy;
  std::optional<std::string> host_key_identity;
};

class VscodeService {
 public:
  VscodeService(std::shared_ptr<SshService> ssh, std::filesystem::path vscode_dir, VscodeOptions options = {});

  const std::filesystem::path& vscode_dir() const { return dir_; }

  vscode::VscodeDetect detect_local() const;
  Result<VscodeLaunchResult> launch_remote(const VscodeLaunchRequest& req) const;
  Result<vscode::PrepareInfo> prepare_remote(const std::string& session_id) const;
  Result<std::string> probe_tunnel(std::uint16_t local_port) const;
  Result<std::uint32_t> stop_remote(const VscodeStopRequest& req) const;

 private:
  std::shared_ptr<SshService> ssh_;
  std::filesystem::path dir_;
  VscodeOptions o_;
};

}  // namespace kt
