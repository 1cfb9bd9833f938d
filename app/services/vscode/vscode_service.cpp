/*
 * Drives an editor on this machine and its server on a remote host. Local work goes through the
 * launcher that find_cli returns and the files under dir_; remote work feeds a shell script to `sh
 * -s` over SshService and reads the outcome from the printed text. launch_remote writes the host
 * entry before it opens the folder, while stop_remote uses a live session if given one and
 * otherwise dials a short-lived connection of its own.
 */
#include "app/services/vscode/vscode_service.hpp"

#include "app/services/ssh/ssh_service.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "logger_qm.hpp"

namespace kt {

using namespace vscode;

VscodeService::VscodeService(std::shared_ptr<SshService> ssh, std::filesystem::path vscode_dir, VscodeOptions options)
    : ssh_(std::move(ssh)), dir_(std::move(vscode_dir)), o_(std::move(options)) {}

VscodeDetect VscodeService::detect_local() const { return vscode::detect_local(o_.cli, o_.cli_timeouts); }

// A missing CLI, an unwritten config entry or a failed launch ends the call with an error. The
// platform setting and the extension check only log their failures, and the launch goes ahead.
Result<VscodeLaunchResult> VscodeService::launch_remote(const VscodeLaunchRequest& req) const {
  auto cli = find_cli(o_.cli);
  if (!cli) return fail("VS Code CLI not found on this machine");
  const auto dirs = o_.dirs();
  VscodeLaunchResult res;
  res.alias = TRY(write_ssh_config_entry(dir_, req.record_id, req.host_key_id, req.local_port, req.username, dirs));
  const std::string platform = req.remote_platform.value_or("linux");
  // Three outcomes: an error is logged as a warning, true means the setting was written, and false
  // passes without a log line.
  if (auto seeded = ensure_remote_platform_setting(*cli, res.alias, platform, dirs); !seeded) {
    LOG_WARN("[VSCode] remotePlatform seed skipped alias:{} error:{}", res.alias, seeded.error().message);
  } else if (*seeded) {
    LOG_INFO("[VSCode] remotePlatform written alias:{} platform:{}", res.alias, platform);
  }
  if (auto ext = ensure_remote_ssh_extension(*cli, o_.cli_timeouts); !ext) {
    LOG_WARN("[VSCode] extension check failed error:{}", ext.error().message);
    res.extension_ok = false;
  } else {
    res.extension_ok = *ext;
  }
  // The URI carries the alias, not the port or user name, so the config entry has to exist before
  // the launch below.
  res.uri = build_folder_uri(res.alias, req.remote_path);
  TRY(launch_folder_uri(*cli, res.uri, o_.cli_timeouts));
  LOG_INFO("[VSCode] launched alias:{} port:{} extension_ok:{}", res.alias, req.local_port, res.extension_ok);
  return res;
}

Result<PrepareInfo> VscodeService::prepare_remote(const std::string& session_id) const {
  auto key = TRY(ensure_keypair(dir_, o_.keygen));
  auto script = TRY(build_prepare_script(key));
  auto run = TRY(ssh_->exec_script(session_id, "sh -s", script, o_.prepare_timeout));
  auto info = parse_prepare_output(run.output);
  const std::string session = cut(session_id, 8);
  const std::optional<std::uint32_t> status = run.exit_status;
  // Both signs are needed: exit status 0 without the prepared mark in the output still counts as a
  // failure.
  if (run.exit_status != 0 || !info.prepared) {
    auto tail = collapse(run.output);
    LOG_WARN("[VSCode] prepare failed session:{} exit:{} tail:{}", session, exit_text(status), tail);
    return failf("prepare script failed exit:{} output:{}", exit_text(status), tail);
  }
  LOG_INFO("[VSCode] prepared session:{} user:{} mem_kb:{}", session, info.user.value_or("-"),
           info.mem_total_kb.value_or(0));
  return info;
}

Result<std::string> VscodeService::probe_tunnel(std::uint16_t local_port) const {
  auto banner = probe_tunnel_ssh_banner(local_port, o_.probe);
  if (banner)
    LOG_INFO("[VSCode] tunnel probe ok port:{} banner:{}", local_port, *banner);
  else
    LOG_WARN("[VSCode] tunnel probe failed port:{} error:{}", local_port, banner.error().message);
  return banner;
}

Result<std::uint32_t> VscodeService::stop_remote(const VscodeStopRequest& req) const {
  const std::string script = build_stop_script();
  auto counted = [](const ScriptText& run) -> Result<std::uint32_t> {
    // This tests whether a count was found, not its value: a count of 0 is a success, and only
    // output without a count is an error.
    if (auto n = parse_stop_output(run.output)) return *n;
    return failf("stop script did not complete exit:{} output:{}", exit_text(run.exit_status), collapse(run.output));
  };
  auto count_text = [](std::optional<std::uint32_t> n) { return exit_text(n); };

  // A live session wins over host parameters. If its exec fails, that error is returned without
  // trying a dial, and the session is left connected.
  if (req.live_session_id) {
    auto run = TRY(ssh_->exec_script(*req.live_session_id, "sh -s", script, o_.stop_live_timeout));
    auto n = parse_stop_output(run.output);
    LOG_INFO("[VSCode] stop live session:{} exit:{} killed:{}", cut(*req.live_session_id, 8),
             exit_text(run.exit_status), count_text(n));
    return counted(run);
  }

  if (!req.host || !req.username) return fail("no live session and no host params");
  SshConnectParams params;
  params.host = *req.host;
  params.port = req.port.value_or(22);
  params.username = *req.username;
  params.password = req.password;
  params.private_key_pem = req.private_key;
  params.passphrase = req.passphrase;
  params.socks5_proxy = req.socks5_proxy;
  params.host_key_identity = req.host_key_identity;
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto ns = since_epoch.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  const std::string id = fmt::format("vscodestop-{}", ns);
  LOG_INFO("[VSCode] stop dial host:{}:{} via:{}", params.host, params.port, req.socks5_proxy.value_or("direct"));

  // The task captures copies and no `this`, because it can still be running after with_timeout has
  // given up on it.
  auto ssh = ssh_;
  auto exec_limit = o_.stop_exec_timeout;
  // The outer limit spans connect and script together: with the defaults, a connect of 20 s leaves
  // the script about 10 of the 30 s, although its own limit is 15 s.
  auto run = with_timeout<ScriptText>(
      o_.stop_dial_timeout, [ssh, id, params, script, exec_limit](std::stop_token stop) -> Result<ScriptText> {
        TRY(ssh->connect(id, params, std::nullopt, stop));
        // Abandoned meanwhile: the caller has already disconnected this id, so nothing may stay staged.
        if (stop.stop_requested()) {
          ssh->disconnect(id);
          return fail("vscode stop dial timed out");
        }
        return ssh->exec_script_staging(id, "sh -s", script, exec_limit);
      });
  if (!run && run.error().code == "TIMEOUT") run = fail("vscode stop dial timed out");
  // Comes before the error check so that success, failure and timeout all drop the temporary
  // connection.
  ssh_->disconnect(id);
  if (!run) {
    LOG_INFO("[VSCode] stop dial error:{}", run.error().message);
    return fail(run.error().message);
  }
  LOG_INFO("[VSCode] stop dial exit:{} killed:{}", exit_text(run->exit_status),
           count_text(parse_stop_output(run->output)));
  return counted(*run);
}

}  // namespace kt
