// Start-up wiring of the coding-agent launcher: where its runtime lives (beside the program, or
// a development tree), the shell's data directory, and the bootstrap placeholder resolvers the
// terminal sessions call (local shells and SSH sessions).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>

#include "app/services/terminal/pty_service.hpp"
#include "app/services/terminal/session_manager.hpp"

namespace kt {

struct AppState;
class KvtBootstrap;
class OpencodeService;
class SshService;

// The launcher over the state's account, paths and MCP slot; app_data gives the shell's
// per-application data directory (empty while unknown).
std::shared_ptr<OpencodeService> make_opencode_service(AppState& s, std::function<std::filesystem::path()> app_data);
BootstrapResolver local_bootstrap_resolver(std::weak_ptr<KvtBootstrap> bootstrap);
SshBootstrapResolver ssh_bootstrap_resolver(std::weak_ptr<KvtBootstrap> bootstrap, std::weak_ptr<SshService> ssh);

}  // namespace kt
