/*
 * Builds the coding-agent launcher's dependencies and the callbacks through which terminal
 * sessions get their bootstrap scripts resolved. Directories that may be unknown are handed over
 * as functions that report an error when called, so a missing one does not stop the launcher from
 * being made. Both resolvers hold their services weakly and lock them on each call. They end in
 * the same resolve_kvt_config_placeholder call and differ in the source they pass: the local home,
 * or a script runner over SSH.
 */
#include "app/main/agent_wiring.hpp"

#include <unistd.h>

#include "app/dispatch/app_state.hpp"
#include "app/main/startup.hpp"
#include "app/services/agent/kvt_bootstrap.hpp"
#include "app/services/agent/opencode_service.hpp"
#include "app/services/ssh/ssh_service.hpp"

namespace kt {
namespace {

constexpr auto kPiReadTimeLimit = std::chrono::seconds(15);

std::optional<std::filesystem::path> exe_dir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p.parent_path();
}

ResolvedScript to_script(ResolvedBootstrap r) {
  return {std::move(r.script), std::move(r.notice), std::move(r.secrets)};
}

}  // namespace

std::shared_ptr<OpencodeService> make_opencode_service(AppState& s, std::function<std::filesystem::path()> app_data) {
  OpencodeDeps d;
  d.auth = s.auth;
  d.paths = s.paths;
  d.mcp = s.mcp_server;
  // Read once here and copied into the lambda below, which turns an unreadable /proc/self/exe link
  // into an error at call time.
  const auto program_dir = exe_dir();
  d.runtime.exe_dir = program_dir;
  if (auto dev = env_text("KESTERM_DEV_SOURCE_DIR"); dev && !dev->empty()) d.runtime.dev_source_dir = *dev;
  d.runtime.resource_dir = [program_dir]() -> Result<std::filesystem::path> {
    if (!program_dir) return fail("the program's location is unknown");
    return *program_dir;
  };
  d.runtime.app_data_dir = [app_data = std::move(app_data)]() -> Result<std::filesystem::path> {
    // Asked again on each call, so a directory that becomes known later is still found. An unset
    // function and an empty path give the same error.
    auto p = app_data ? app_data() : std::filesystem::path();
    if (p.empty()) return fail("the application data directory is unknown");
    return p;
  };
  return std::make_shared<OpencodeService>(std::move(d));
}

BootstrapResolver local_bootstrap_resolver(std::weak_ptr<KvtBootstrap> weak) {
  return [weak](const std::string& sid, const std::string& script, const std::optional<std::string>& record,
                const std::optional<std::string>& host) {
    auto bootstrap = weak.lock();
    // Once the service is gone, the script goes back unchanged with no notice and no secrets.
    if (!bootstrap) return ResolvedScript{script, std::nullopt, {}};
    return to_script(
        bootstrap->resolve_kvt_config_placeholder(script, PiConfigSource::local_home(), sid, record, host));
  };
}

SshBootstrapResolver ssh_bootstrap_resolver(std::weak_ptr<KvtBootstrap> weak, std::weak_ptr<SshService> ssh) {
  return [weak, ssh](const std::string& sid, const std::string& script, const std::optional<std::string>& record,
                     const std::optional<std::string>& host, const std::optional<std::string>& host_os) {
    auto bootstrap = weak.lock();
    if (!bootstrap) return ResolvedScript{script, std::nullopt, {}};
    const std::string interpreter = session_manager::resolve_bootstrap_interpreter(host_os);
    // Captures copies, because the function is moved into the source and must not depend on the
    // caller's reference parameters.
    auto run = [ssh, sid, interpreter](const std::string& read_script) -> Result<ScriptCapture> {
      auto svc = ssh.lock();
      if (!svc) return fail("Session not found: " + sid);
      return svc->exec_script_capture(sid, interpreter, read_script, {OutputLimit::Mode::Cap, kMaxPiFileBytes},
                                      kPiReadTimeLimit);
    };
    auto source = PiConfigSource::ssh(session_manager::is_windows_host(host_os), std::move(run));
    return to_script(bootstrap->resolve_kvt_config_placeholder(script, source, sid, record, host));
  };
}

}  // namespace kt
