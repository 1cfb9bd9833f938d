#include "app/services/update/updater.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "app/env/api_origin.hpp"
#include "app/env/app_identity.hpp"
#include "app/env/data_dir.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/update/update_cache.hpp"
#include "app/utils/url.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/runtime/with_timeout.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "pellet_kit.hpp"

namespace kt {

namespace {

constexpr const char* kPlatform = "linux-x64";
constexpr const char* kForcedVersion = "0.0.0";
constexpr const char* kNewVersionNotice = "updater.new_version";
constexpr const char* kReadyNotice = "updater.ready_to_install";
constexpr const char* kNoSigningKeyText =
    "This build cannot install updates: it was made without the key that checks update packages.";

using Ms = std::chrono::milliseconds;

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - since).count());
}

std::string mb_text(std::size_t bytes) { return fmt::format("{:.1f}", static_cast<double>(bytes) / 1048576.0); }

}  // namespace

// ---- PendingUpdate ----------------------------------------------------------------------------

std::optional<update_feed::UpdateObject> PendingUpdate::get_update() const {
  std::lock_guard lk(update_mu_);
  return update_;
}
void PendingUpdate::set_update(update_feed::UpdateObject u) {
  std::lock_guard lk(update_mu_);
  update_ = std::move(u);
}
std::optional<PackageBytes> PendingUpdate::get_bytes() const {
  std::lock_guard lk(bytes_mu_);
  return bytes_;
}
void PendingUpdate::set_bytes(PackageBytes b) {
  std::lock_guard lk(bytes_mu_);
  bytes_ = std::move(b);
}

// ---- free helpers -----------------------------------------------------------------------------

std::string install_failed_text(std::string_view error) {
  return fmt::format("Install failed: {} (the mesh network and the VPN were stopped for the install)", error);
}

std::string restart_mismatch_text(std::string_view installed, std::string_view running) {
  return fmt::format(
      "Version {} was installed, but version {} started again. Quit KesTerminal and start it again to use the new "
      "version.",
      installed, running);
}

std::uint64_t resolve_idle_threshold_minutes(const std::optional<std::string>& stored) {
  constexpr std::uint64_t kDefault = 60;
  if (!stored) return kDefault;
  std::string_view t = utf8::trim(*stored);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return kDefault;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) return kDefault;
  return std::clamp<std::uint64_t>(v, 1, 1440);
}

bool trusted_feed_url(std::string_view text) {
  auto u = url::parse(text);
  if (!u || u->scheme != "https") return false;
  const auto origin = u->origin();
  return origin == canonical_origin(ApiEnv::Prod) || origin == canonical_origin(ApiEnv::Dev);
}

// ---- the service ------------------------------------------------------------------------------

UpdaterService::UpdaterService(std::string base_url, UpdaterDeps deps)
    : base_url_(std::move(base_url)), deps_(std::move(deps)) {
  if (!deps_.pending) deps_.pending = std::make_shared<PendingUpdate>();
  if (deps_.cache_dir.empty()) deps_.cache_dir = update_cache::update_cache_dir();
}

UpdaterService::~UpdaterService() {
  stop_.request_stop();
  for (auto& t : threads_)
    if (t.joinable() && t.get_id() != std::this_thread::get_id())
      t.join();
    else if (t.joinable())
      t.detach();
}

Clock& UpdaterService::clock() const { return deps_.clock ? *deps_.clock : kt::clock(); }

UpdateStatus UpdaterService::get_status() const {
  std::lock_guard lk(status_mu_);
  return status_;
}

void UpdaterService::push_status(ShellApi& app) {
  const UpdateStatus s = get_status();
  LOG_INFO(
      "[Updater] status checking:{} available:{} downloading:{} downloaded:{} installing:{} version:{} "
      "progress:{:.1f}% "
      "error:{}",
      s.checking, s.available, s.downloading, s.downloaded, s.installing, debug_text(s.version), s.progress,
      debug_text(s.error));
  if (deps_.tray.update_menu) deps_.tray.update_menu(s.available, s.downloaded, s.version);
  app.events().emit_text("update-status", to_json_text(s));
}

std::string UpdaterService::build_update_url(const std::string& version,
                                             const std::optional<std::string>& channel) const {
  std::string u =
      fmt::format("{}/{}/last.yml?version={}", base_url_, kPlatform, url::percent_encode_unreserved(version));
  if (channel) u += "&channel=" + url::percent_encode_unreserved(*channel);
  return u;
}

Result<UpdaterService::CheckRun> UpdaterService::run_check(ShellApi& app, bool force) {
  {
    std::lock_guard lk(status_mu_);
    if (status_.checking || status_.downloading || status_.installing) {
      LOG_INFO("[Updater] skipping check already in progress checking:{} downloading:{} installing:{}",
               status_.checking, status_.downloading, status_.installing);
      return CheckRun{UpdateCheckResult{status_.available, status_.version, true, false}};
    }
    status_.checking = true;
    status_.error.reset();
  }
  push_status(app);

  auto end_failed = [&](std::string text) -> Result<CheckRun> {
    {
      std::lock_guard lk(status_mu_);
      status_.checking = false;
      status_.error = text;
    }
    push_status(app);
    return fail(std::move(text));
  };

  std::optional<std::string> stored;
  if (deps_.get_setting) stored = deps_.get_setting("update_channel");
  const std::string channel = env::reconcile_channel_with_db(stored);
  std::optional<std::string> channel_param;
  if (channel == "stable" || channel == "beta") channel_param = channel;
  const std::string running = get_app_version();
  const std::string feed_url = build_update_url(force ? kForcedVersion : running, channel_param);
  LOG_INFO("[Updater] check starting current_version:{} platform:{} channel:{}", running, kPlatform, channel);
  LOG_INFO("[Updater] url:{}", feed_url);
  if (!url::parse(feed_url)) {
    const std::string text = fmt::format("invalid feed URL: {}", feed_url);
    LOG_ERROR("[Updater] url parse error:{}", text);
    return end_failed(text);
  }

  update_feed::CheckRequest req;
  req.url = feed_url;
  req.current_version = running;
  if (force) req.accept = update_feed::same_or_newer;
  req.cancel = stop_.get_token();  // the service going ends a check in flight
  req.timeout = deps_.limits.check_timeout;
  const std::string ua = get_user_agent();
  const std::string request_id = pellet_kit::id::session::generate_session_id();
  req.headers = {{"User-Agent", ua},
                 {"KS-Version", running},
                 {"KS-Request-Id", request_id},
                 {"KS-Timestamp", unix_seconds_text()}};
  if (channel_param) req.headers.emplace_back("KS-Channel", *channel_param);
  // The cookie goes only to the feed's own https origin, for a canonical-origin session.
  std::optional<std::string> cookie;
  if (deps_.request_context && trusted_feed_url(feed_url))
    if (auto ctx = deps_.request_context(); ctx && !ctx->api_origin && ctx->cookie != "session_id=")
      cookie = ctx->cookie;
  if (cookie) req.headers.emplace_back("Cookie", *cookie);
  for (const auto& [name, value] : req.headers)
    if (!http::valid_header_value(value)) return end_failed(fmt::format("invalid header value for {}", name));
  LOG_DEBUG("[Updater] request headers ua:{} request_id:{} session_cookie:{}", ua, request_id,
            cookie ? "attached" : "none (logged out)");

  auto answer = update_feed::check(req);
  if (!answer) {
    if (answer.error().no_manifest) {
      LOG_INFO("[Updater] no update available (server 204/empty)");
      {
        std::lock_guard lk(status_mu_);
        status_.checking = false;
        status_.available = false;
        status_.error.reset();
      }
      push_status(app);
      return CheckRun{UpdateCheckResult{false, std::nullopt, false, true}};
    }
    LOG_ERROR("[Updater] check failed error:{}", answer.error().text);
    return end_failed(answer.error().text);
  }
  if (answer->outcome != update_feed::CheckOutcome::Update) {
    LOG_INFO("[Updater] already up to date version:{}", running);
    {
      std::lock_guard lk(status_mu_);
      status_.checking = false;
      status_.available = false;
    }
    push_status(app);
    return CheckRun{UpdateCheckResult{}, answer->outcome == update_feed::CheckOutcome::NoContent};
  }
  const std::string offered = answer->update->version;
  LOG_INFO("[Updater] update available new_version:{} current_version:{}", offered, running);
  if (deps_.pubkey.empty()) LOG_WARN("[Updater] {}", kNoSigningKeyText);
  {
    std::lock_guard lk(status_mu_);
    status_.checking = false;
    status_.available = true;
    status_.version = offered;
    if (deps_.pubkey.empty()) status_.error = kNoSigningKeyText;
  }
  push_status(app);
  deps_.pending->set_update(std::move(*answer->update));
  if (offered != running && deps_.tray.add_notification)
    deps_.tray.add_notification(kNewVersionNotice, "新版本可用", fmt::format("v{} 已发布", offered));
  return CheckRun{UpdateCheckResult{true, offered, false, false}};
}

void UpdaterService::publish_progress(ShellApi& app, double progress) {
  UpdateStatus copy;
  {
    std::lock_guard lk(status_mu_);
    status_.progress = progress;
    copy = status_;
  }
  app.events().emit_text("update-status", to_json_text(copy));
}

Result<bool> UpdaterService::download_update(ShellApi& app) {
  if (deps_.pubkey.empty()) {
    // Nothing could be verified, so nothing is fetched.
    LOG_WARN("[Updater] download refused: {}", kNoSigningKeyText);
    {
      std::lock_guard lk(status_mu_);
      status_.error = kNoSigningKeyText;
    }
    push_status(app);
    return fail(kNoSigningKeyText);
  }
  {
    std::lock_guard lk(status_mu_);
    if (!status_.available) {
      LOG_WARN("[Updater] download_update called but no update available");
      return fail("No update available");
    }
    if (status_.downloaded) {
      // Held bytes count only for the update object they were fetched for.
      auto u = deps_.pending->get_update();
      auto b = deps_.pending->get_bytes();
      if (!u || (b && b->version == u->version)) {
        LOG_INFO("[Updater] update already downloaded skipping");
        return true;
      }
      status_.downloaded = false;
    }
    if (status_.downloading) {
      LOG_INFO("[Updater] download already in progress skipping");
      return false;
    }
    if (status_.installing) {
      LOG_INFO("[Updater] install in progress skipping download");
      return false;
    }
    status_.downloading = true;
    status_.progress = 0.0;
  }
  push_status(app);

  auto update = deps_.pending->get_update();
  if (!update) {
    LOG_ERROR("[Updater] no pending Update object check_for_updates must be called first");
    {
      std::lock_guard lk(status_mu_);
      status_.downloading = false;
    }
    push_status(app);
    return fail("No pending update to download");
  }

  auto finish = [&](std::string bytes, bool reused) {
    const std::size_t size = bytes.size();
    deps_.pending->set_bytes(PackageBytes{update->version, std::move(bytes)});
    {
      std::lock_guard plk(progress_mu_);
      std::lock_guard lk(status_mu_);
      status_.progress = 100.0;
      status_.downloading = false;
      status_.downloaded = true;
    }
    push_status(app);
    if (reused)
      LOG_INFO("[Updater] reusing cached download version:{} size_bytes:{} size_mb:{}", update->version, size,
               mb_text(size));
    else
      LOG_INFO("[Updater] download complete size_bytes:{} size_mb:{}", size, mb_text(size));
    if (deps_.tray.remove_notification) deps_.tray.remove_notification(kNewVersionNotice);
    if (deps_.tray.add_notification) deps_.tray.add_notification(kReadyNotice, "点击升级", "新版本已下载完成");
    return true;
  };

  auto cache_read = executor().submit([&] {
    return update_cache::load_cached_update(deps_.cache_dir, update->version, update->signature, deps_.pubkey);
  });
  decltype(cache_read.get()) cached;
  try {
    cached = cache_read.get();
  } catch (const ExecutorStopped& e) {
    return fail(e.what());  // the process is ending: no download now
  }
  if (cached) return finish(std::move(*cached), true);

  LOG_INFO("[Updater] starting download new_version:{}", update->version);
  std::uint64_t received = 0;
  auto on_chunk = [&](std::size_t len, std::optional<std::uint64_t> total) {
    received += len;
    const double progress =
        total && *total != 0 ? static_cast<double>(received) / static_cast<double>(*total) * 100.0 : 0.0;
    std::lock_guard plk(progress_mu_);
    publish_progress(app, progress);
  };
  // The package goes to the cache file as it arrives; where that cannot be written, to memory.
  std::optional<update_cache::PackageSpool> spool;
  if (auto opened = update_cache::PackageSpool::open(deps_.cache_dir, deps_.limits.package_max))
    spool.emplace(std::move(*opened));
  else
    LOG_WARN("[Updater] failed to cache download err:{}", opened.error().message);
  auto result = update_feed::download(
      *update, deps_.pubkey, on_chunk, [] { LOG_INFO("[Updater] download stream finished"); }, stop_.get_token(),
      deps_.limits.download_stall, spool ? &*spool : nullptr, deps_.limits.package_max);
  if (!result) {
    const std::string text = result.error().message;
    LOG_ERROR("[Updater] download failed error:{}", text);
    {
      std::lock_guard plk(progress_mu_);
      std::lock_guard lk(status_mu_);
      status_.downloading = false;
      status_.error = text;
    }
    push_status(app);
    return fail(text);
  }
  if (spool) {
    auto persist = executor().submit([&] { return spool->commit(update->version, *result); });
    Status persisted;
    try {
      persisted = persist.get();
    } catch (const ExecutorStopped& e) {
      persisted = fail(e.what());
    }
    if (persisted)
      LOG_INFO("[Updater] cached download to disk version:{}", update->version);
    else
      LOG_WARN("[Updater] failed to cache download err:{}", persisted.error().message);
  }
  return finish(std::move(*result), false);
}

Status UpdaterService::install_update(ShellApi& app) {
  {
    std::lock_guard lk(status_mu_);
    if (!status_.downloaded) {
      LOG_WARN("[Updater] install_update called but update not downloaded available:{} downloading:{}",
               status_.available, status_.downloading);
      return fail("Update not downloaded yet");
    }
    if (status_.installing) {
      LOG_WARN("[Updater] install_update called while already installing version:{} — ignoring",
               debug_text(status_.version));
      return fail("Install already in progress");
    }
    status_.installing = true;
    status_.error.reset();
    install_in_progress_->exchange(true);
  }
  push_status(app);
  auto update = deps_.pending->get_update();
  if (!update) {
    LOG_ERROR("[Updater] install called but Update object is missing");
    fail_install(app, "No pending update object");
    return fail("No pending update object");
  }
  auto bytes = deps_.pending->get_bytes();
  if (!bytes || bytes->version != update->version) {
    LOG_ERROR("[Updater] install called but downloaded bytes are missing");
    fail_install(app, "No downloaded bytes");
    return fail("No downloaded bytes");
  }
  LOG_INFO("[Updater] INSTALL_STEP=schedule new_version:{} size_bytes:{}", update->version, bytes->data.size());
  app.events().emit("update:installing", update->version);
  const std::uint64_t token = ++install_generation_;
  // 0 running, 1 handed to the installer, 2 given up by the watchdog: exactly one of the two
  // moves it on, so a watchdog failure can never be followed by the install itself.
  auto phase = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  ShellApi* shell = &app;
  executor().spawn([self, shell, token, phase] { self->run_watchdog(*shell, token, phase); });
  executor().spawn([self, shell, u = std::move(*update), b = std::move(*bytes), token, phase]() mutable {
    self->run_install_task(*shell, std::move(u), std::move(b), token, phase);
  });
  return ok();
}

void UpdaterService::run_watchdog(ShellApi& app, std::uint64_t token, std::shared_ptr<std::atomic<bool>> settled) {
  clock().sleep_for(stop_.get_token(), deps_.limits.watchdog);
  if (stop_.stop_requested()) return;
  const std::uint64_t current = install_generation_.load();
  if (current != token) {
    LOG_INFO("[Updater] watchdog superseded my_token:{} current_token:{} — newer install in flight, standing down",
             token, current);
    return;
  }
  // The install task settles this when it leaves the pre-install phase.
  if (settled->exchange(true)) return;
  if (!get_status().installing) return;
  LOG_ERROR("[Updater] INSTALL_STEP=watchdog_fired installing_flag_stuck_after:{}s token:{}",
            deps_.limits.watchdog.count(), token);
  fail_install(app, "Install task did not finish pre-install phase (timeout or aborted)");
}

void UpdaterService::run_install_task(ShellApi& app, update_feed::UpdateObject update, PackageBytes bytes,
                                      std::uint64_t token, std::shared_ptr<std::atomic<bool>> settled) {
  const auto started = std::chrono::steady_clock::now();
  const auto& lim = deps_.limits;
  const auto& steps = deps_.steps;
  LOG_INFO("[Updater] INSTALL_STEP=task_started new_version:{}", update.version);
  std::this_thread::sleep_for(lim.ipc_flush);
  LOG_INFO("[Updater] INSTALL_STEP=ipc_flush_complete elapsed_ms:{}", elapsed_ms(started));

  if (!steps.have_app_state) {
    LOG_WARN("[Updater] INSTALL_STEP=mesh_shutdown_skipped reason:no_app_state");
  } else {
    LOG_INFO("[Updater] INSTALL_STEP=mesh_shutdown_begin");
    const auto mesh_start = std::chrono::steady_clock::now();
    std::string outcome = "ok";
    if (steps.mesh_shutdown) {
      auto r = with_timeout<void>(lim.mesh, [fn = steps.mesh_shutdown](std::stop_token st) { fn(st); });
      if (!r && r.error().code == "TIMEOUT") {
        LOG_ERROR(
            "[Updater] mesh shutdown_sidecar timed out after {}s — tailscaled may still be running at process::exit",
            std::chrono::duration_cast<std::chrono::seconds>(lim.mesh).count());
        outcome = fmt::format("timeout_{}s", std::chrono::duration_cast<std::chrono::seconds>(lim.mesh).count());
      }
    }
    LOG_INFO("[Updater] INSTALL_STEP=mesh_shutdown_complete outcome:{} elapsed_ms:{}", outcome, elapsed_ms(mesh_start));

    LOG_INFO("[Updater] INSTALL_STEP=vpn_shutdown_begin");
    const auto vpn_start = std::chrono::steady_clock::now();
    outcome = "ok";
    if (steps.vpn_stop_for_update) {
      using Handoff = InstallSteps::HelperHandoff;
      auto r = with_timeout<Handoff>(lim.vpn, [fn = steps.vpn_stop_for_update, wait = lim.vpn_helper_wait](
                                                  std::stop_token st) { return fn(wait, st); });
      if (!r) {
        outcome = fmt::format("timeout_{}s", std::chrono::duration_cast<std::chrono::seconds>(lim.vpn).count());
      } else if (*r == Handoff::StillAlive) {
        LOG_ERROR("[Updater] TUN helper still running at install handoff — installer may fail on kt-tun-helper.exe");
        outcome = "helper_still_alive";
      } else if (*r == Handoff::Unknown) {
        LOG_WARN("[Updater] TUN helper's end could not be confirmed at install handoff (its process id is unknown)");
        outcome = "helper_unknown";
      }
    }
    LOG_INFO("[Updater] INSTALL_STEP=vpn_shutdown_complete outcome:{} elapsed_ms:{}", outcome, elapsed_ms(vpn_start));
  }
  LOG_INFO("[Updater] INSTALL_STEP=pre_install_exit total_elapsed_ms:{} platform:{}", elapsed_ms(started), "linux");
  if (settled->exchange(true)) {
    // The watchdog gave this install up and reported it failed: it must not go ahead now.
    LOG_WARN("[Updater] INSTALL_STEP=install_cancelled reason:watchdog_fired token:{}", token);
    return;
  }
  std::this_thread::sleep_for(lim.settle);

  Status installed = deps_.installer ? deps_.installer(update, bytes) : fail("no installer is configured");
  if (!installed) {
    const std::string err = installed.error().message;
    LOG_ERROR("[Updater] INSTALL_STEP=install_failed error:{} elapsed_ms:{}", err, elapsed_ms(started));
    fail_install(app, install_failed_text(err));
    app.events().emit("update:installFailed", err);
    return;
  }
  LOG_INFO("[Updater] INSTALL_STEP=install_returned elapsed_ms:{}", elapsed_ms(started));
  LOG_INFO("[Updater] INSTALL_STEP=pre_app_restart elapsed_ms:{}", elapsed_ms(started));

  if (steps.have_app_state) {
    if (steps.cancel_rotation)
      (void)with_timeout<void>(2 * lim.cleanup_step, [fn = steps.cancel_rotation](std::stop_token st) { fn(st); });
    std::vector<std::string> tokens = steps.take_share_tokens ? steps.take_share_tokens() : std::vector<std::string>{};
    if (!tokens.empty()) {
      LOG_INFO("[Updater] INSTALL_STEP=exit_cleanup_share_revoke count:{}", tokens.size());
      if (steps.revoke_share)
        (void)with_timeout<void>(lim.cleanup_step, [fn = steps.revoke_share, tokens](std::stop_token st) {
          for (const auto& t : tokens) {
            if (st.stop_requested()) return;
            fn(t, st);
          }
        });
    }
    if (steps.telemetry_flush)
      if (auto flush = steps.telemetry_flush())
        (void)with_timeout<void>(lim.cleanup_step, [flush](std::stop_token st) { flush(st); });
    LOG_INFO("[Updater] INSTALL_STEP=exit_cleanup_complete elapsed_ms:{}", elapsed_ms(started));
    if (steps.mark_cleaned_up) steps.mark_cleaned_up();
  }
  std::this_thread::sleep_for(lim.settle);
  if (auto r = update_cache::write_restart_expectation(deps_.cache_dir, update.version); !r)
    LOG_WARN("[Updater] cannot record the version to restart into error:{}", r.error().message);
  if (steps.restart) steps.restart();
}

void UpdaterService::verify_restart() {
  auto pending = executor().submit([dir = deps_.cache_dir] { return update_cache::take_restart_expectation(dir); });
  std::optional<std::string> expected;
  try {
    expected = pending.get();
  } catch (const ExecutorStopped&) {
    return;  // dropped unrun by the exit's drain: the process is ending, nothing to verify
  }
  if (!expected) return;
  const std::string running = get_app_version();
  if (*expected == running) {
    LOG_INFO("[Updater] restarted into the installed version:{}", running);
    return;
  }
  // The install's restart brought the old program back: installing again at the next idle
  // period would only repeat that, so the idle install waits for a restart by hand.
  LOG_ERROR("[Updater] restart after install runs version:{} expected:{} \u2014 idle install held back", running,
            *expected);
  idle_install_fired_.store(true);
  std::lock_guard lk(status_mu_);
  status_.error = restart_mismatch_text(*expected, running);
}

void UpdaterService::fail_install(ShellApi& app, const std::string& message) {
  LOG_WARN("[Updater] fail_install msg:{}", message);
  {
    std::lock_guard lk(status_mu_);
    status_.installing = false;
    status_.downloaded = false;
    install_in_progress_->exchange(false);
    status_.error = message;
  }
  try {
    executor().submit([dir = deps_.cache_dir] { update_cache::clear_update_cache(dir); }).get();
  } catch (const ExecutorStopped&) {
    // Dropped unrun by the exit's drain: the process is ending.
  }
  push_status(app);
}

Status UpdaterService::reinstall_current(ShellApi& app) {
  const std::string running = get_app_version();
  LOG_INFO("[Updater] reinstall_current requested version:{}", running);
  auto run = run_check(app, true);
  if (!run) return std::unexpected(run.error());
  const UpdateCheckResult* checked = &run->result;
  if (checked->skipped_in_flight) return fail("Another update operation is in progress — try again in a moment.");
  if (checked->no_manifest || run->no_content) return fail("The update channel returned no usable version manifest.");
  if (!checked->available)
    return failf("Reinstall unavailable: the update channel serves an older version than this build ({}).", running);
  auto downloaded = download_update(app);
  if (!downloaded) return std::unexpected(downloaded.error());
  if (!*downloaded) {
    const auto deadline = clock().now() + deps_.limits.reinstall_wait;
    while (true) {
      const UpdateStatus s = get_status();
      if (s.downloaded) break;
      if (!s.downloading) return fail(s.error.value_or("Update download did not complete"));
      if (clock().now() >= deadline) return fail("Timed out waiting for the in-flight update download");
      if (!clock().sleep_for(stop_.get_token(), deps_.limits.reinstall_poll))
        return fail("Update download did not complete");
    }
  }
  return install_update(app);
}

void UpdaterService::check_and_download_silently(ShellApi& app) {
  auto checked = check_for_updates(app);
  if (!checked) {
    LOG_ERROR("[Updater] silent check failed error:{}", checked.error().message);
    return;
  }
  if (!checked->available) {
    LOG_INFO("[Updater] no update available");
    return;
  }
  LOG_INFO("[Updater] update found new_version:{} starting silent download", checked->version.value_or("?"));
  if (auto d = download_update(app); d)
    LOG_INFO("[Updater] silent download complete ready to install");
  else
    LOG_ERROR("[Updater] silent download failed error:{}", d.error().message);
}

void UpdaterService::start_periodic_check(ShellApi& app) {
  const auto& lim = deps_.limits;
  LOG_INFO("[Updater] scheduling checks first_in:{}s then_every:{}s ({}min)", lim.first_check.count(),
           lim.check_period.count(), lim.check_period.count() / 60);
  ShellApi* shell = &app;
  threads_.emplace_back([this, shell](std::stop_token) {
    auto stop = stop_.get_token();
    verify_restart();
    update_cache::sweep_stale_cache(deps_.cache_dir, get_app_version());
    if (!clock().sleep_for(stop, deps_.limits.first_check)) return;
    LOG_INFO("[Updater] running initial check after startup delay");
    check_and_download_silently(*shell);
    while (clock().sleep_for(stop, deps_.limits.check_period)) {
      LOG_INFO("[Updater] running periodic check");
      check_and_download_silently(*shell);
    }
  });
}

void UpdaterService::start_idle_install_watch(ShellApi& app) {
  ShellApi* shell = &app;
  threads_.emplace_back([this, shell](std::stop_token) {
    auto stop = stop_.get_token();
    auto last_activity = clock().now();
    while (clock().sleep_for(stop, deps_.limits.idle_tick))
      if (idle_tick(*shell, last_activity)) return;
  });
}

bool UpdaterService::idle_tick(ShellApi& app, Clock::TimePoint& last_activity) {
  if (!deps_.get_setting) return false;  // no application state
  const bool enabled = deps_.get_setting("auto_install_when_idle") == std::optional<std::string>("true");
  const std::uint64_t threshold_secs =
      resolve_idle_threshold_minutes(deps_.get_setting("auto_install_idle_minutes")) * 60;
  const auto& sig = deps_.idle;
  const std::uint64_t mesh = sig.mesh_connections ? sig.mesh_connections() : 0;
  const UpdateStatus s = get_status();
  const std::optional<std::size_t> ssh = sig.ssh_sessions ? sig.ssh_sessions() : std::optional<std::size_t>(0);
  const std::optional<std::size_t> shells = sig.local_shells ? sig.local_shells() : std::optional<std::size_t>(0);
  bool visible = true;
  if (sig.main_window_visible) {
    visible = sig.main_window_visible();
  } else if (auto v = app.desktop().main_window_visible(); v) {
    visible = *v;
  }
  const auto now = clock().now();
  if (visible || !ssh || !shells || *ssh > 0 || *shells > 0 || mesh > 0) last_activity = now;
  const auto idle_secs =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now - last_activity).count());
  if (!enabled || !s.downloaded || s.installing || !ssh || !shells || visible || *ssh > 0 || *shells > 0 || mesh > 0 ||
      idle_secs < threshold_secs || idle_install_fired_.exchange(true))
    return false;
  LOG_INFO(
      "[Updater] Automatically installing staged update after idle period idle_secs:{} threshold_secs:{} version:{}",
      idle_secs, threshold_secs, s.version.value_or("?"));
  if (auto r = install_update(app); !r) LOG_ERROR("[Updater] Idle update install failed error:{}", r.error().message);
  return true;
}

void on_install_update(const std::shared_ptr<UpdaterService>& updater, ShellApi& app) {
  if (!updater) return;
  executor().spawn([updater, shell = &app] {
    if (auto r = updater->install_update(*shell); r)
      LOG_INFO("[Tray] on_install_update ok");
    else
      LOG_ERROR("[Tray] on_install_update failed error:{}", r.error().message);
  });
}

}  // namespace kt
