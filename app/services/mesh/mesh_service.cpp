/*
 * Runs this device's mesh membership: it launches tailscaled, enrols through the broker with
 * approval in a browser, forwards port 22 to a loopback SSH listener and refreshes the admitted
 * keys. Enabling goes from enable_browser through enable_internal and wait_browser_enrollment to
 * finalize_enable, while the state moves from Starting to Running. The record in inner_ is guarded
 * by its own short-held mutex. op_lock_ serialises whole operations and is taken before that
 * mutex. Slow steps drop or outlast these locks, so the account token and the child's pid are
 * checked again after them.
 */
#include "app/services/mesh/mesh_service.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <cstring>
#include <future>
#include <tuple>

#include "app/env/app_paths.hpp"
#include "app/ports/event_sink.hpp"
#include "app/ports/shell_api.hpp"
#include "app/services/agent/workspace_service.hpp"
#include "app/services/database/database.hpp"
#include "app/services/mesh/mesh_broker.hpp"
#include "app/services/mesh_ssh/mesh_ssh_service.hpp"
#include "app/services/sync/sync_service.hpp"
#include "app/utils/private_file.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "mesh_hostname/hostname.hpp"
#include "mesh_platform_admission/admission.hpp"
#include "mesh_ssh/identity.hpp"

namespace kt {

namespace fs = std::filesystem;
using K = MeshErrorKind;
using mesh_localapi::LocalApiClient;

// Owns the thread of the authority loop. Stopping is cooperative, through the stop token. A task
// that is dropped without either method blocks its last owner, because the destructor of a jthread
// requests a stop and then joins.
struct MeshService::RefreshTask {
  std::jthread thread;
  // Asks the loop to end without waiting for it.
  void abort() {
    // Detaching is possible because the loop works on its own copies and a weak pointer.
    // Afterwards the thread is no longer joinable, so authority_refresh_running reports false even
    // while a last cycle is winding down.
    thread.request_stop();
    if (thread.joinable()) thread.detach();
  }
  // Asks it to end and waits (never from the loop itself).
  void abort_and_wait() {
    thread.request_stop();
    if (!thread.joinable()) return;
    // A thread cannot join itself; the standard library reports that as a deadlock error.
    if (thread.get_id() == std::this_thread::get_id())
      thread.detach();
    else
      thread.join();
  }
};

std::shared_ptr<MeshService> MeshService::new_with_deps(std::shared_ptr<AppPaths> paths,
                                                        std::shared_ptr<SyncService> sync,
                                                        std::shared_ptr<DatabaseService> db) {
  auto m = std::make_shared<MeshService>();
  m->paths_ = std::move(paths);
  m->sync_ = std::move(sync);
  m->db_ = std::move(db);
  // The hook holds a weak pointer because it is handed to ssh_, which the service owns. A strong
  // one could close a cycle and keep the service alive for good.
  MeshSshService::KeyRefresh refresh;
  // Without a database the hook can only read the mirror the service keeps.
  if (m->db_)
    refresh = [weak = std::weak_ptr<MeshService>(m)](const std::string& owner, std::stop_token) {
      // The rebuilt list is applied under op_lock by the service itself, never by the caller.
      if (auto self = weak.lock()) self->refresh_keys_from_rows(owner);
      return std::optional<std::vector<std::string>>();
    };
  m->ssh_ = MeshSshService::create(m->paths_, std::move(refresh));
  return m;
}

MeshService::~MeshService() {
  // The destructor must not block, so the lock is only tried. When it is taken elsewhere the
  // daemon is left running, and the next orphan sweep for this state directory is what picks it
  // up.
  std::unique_lock lk(inner_->mu, std::try_to_lock);
  if (!lk.owns_lock()) {
    LOG_WARN("[Mesh] Drop: inner mutex contended, skipping pid kill");
    return;
  }
  auto& in = inner_->inner;
  // Aborted without a join, since the loop holds a strong reference during a cycle and may itself
  // be the one that drops the last.
  if (in.refresh_task) in.refresh_task->abort();
  if (in.child_pid) {
    LOG_INFO("[Mesh] Drop: SIGKILL pid:{}", *in.child_pid);
    ::kill(static_cast<pid_t>(*in.child_pid), SIGKILL);
  }
}

fs::path MeshService::state_dir() const { return paths_->mesh_state_dir(); }

// A fresh client per call, because the socket path is derived from the state directory that paths_
// reports at that moment.
LocalApiClient MeshService::local_api() const { return LocalApiClient(mesh_daemon::localapi_socket_path(state_dir())); }

void MeshService::reap_stale_sidecars() const {
  if (paths_) mesh_daemon::kill_orphan_sidecars(state_dir());
}

MeshStatus MeshService::status() const {
  // Read before the record is locked, so that mutex is not held across a call into the SSH server.
  const bool listener_serving = ssh_->server().health().state == mesh_ssh::ListenerHealth::State::Serving;
  std::lock_guard lk(inner_->mu);
  const auto& in = inner_->inner;
  MeshStatus s;
  s.state = in.state;
  s.accepting_incoming = in.accepting_incoming;
  // Serving is the observed condition and accepting_incoming the wish. If the listener dies while
  // the mesh is Running, serving turns false and accepting_incoming stays true, which is the
  // combination the authority loop looks for when it re-arms.
  s.serving = in.state.kind == MeshState::Kind::Running && in.accepting_incoming && listener_serving;
  s.local_git_missing = in.local_git_missing;
  return s;
}

bool MeshService::accepting_incoming() const {
  std::lock_guard lk(inner_->mu);
  return inner_->inner.accepting_incoming;
}

std::optional<std::uint32_t> MeshService::child_pid() const {
  std::lock_guard lk(inner_->mu);
  return inner_->inner.child_pid;
}

// The generation is read before the user id on purpose. If an account change runs between the two
// reads, the pair carries the old generation and check_account rejects it; in the opposite order
// an old user could be paired with a new generation.
Result<std::pair<std::string, std::uint64_t>> MeshService::account_token() const {
  const auto generation = account_generation_.load();
  auto user = paths_ ? paths_->user_id() : std::nullopt;
  if (!user) return fail(mesh_error(K::AccountChanged));
  return std::pair{*user, generation};
}

// Comparing the user id alone would not notice someone who signs out and back in as the same user.
// The generation has moved on by then, so work started before the sign-out is still refused.
Status MeshService::check_account(const ExpectedAccount& e) const {
  auto user = paths_ ? paths_->user_id() : std::nullopt;
  if (!user || *user != e.user_id || account_generation_.load() != e.generation)
    return fail(mesh_error(K::AccountChanged));
  return ok();
}

// The daemon's pid serves as the identity of one launch. An empty token matches a record without a
// pid, since two empty optionals compare equal.
bool MeshService::token_matches(std::optional<std::uint32_t> token) const {
  std::lock_guard lk(inner_->mu);
  return inner_->inner.child_pid == token;
}

namespace {

// Whether our child has ended, without reaping it (its supervisor does that): a zombie, or one
// that is already reaped.
bool child_ended(std::uint32_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the zombie in place for the supervisor's own wait, and WNOHANG keeps this a
  // mere look. While the child runs the call succeeds and si_pid stays 0. ECHILD means it has
  // already been reaped.
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno == ECHILD;
  return info.si_pid != 0;
}

}  // namespace

// Tells whether the supervisor has recorded the end of this launch, polling every 20 ms. With a
// grace of 2000 ms, a daemon that is still alive gives false after about 300 ms, while one that
// has ended is given up to the full 2000 ms for on_exit to fill in exited_pid. Callers use the
// answer to choose between "died" and their own error.
bool MeshService::daemon_exited(std::optional<std::uint32_t> token, std::chrono::milliseconds grace) const {
  if (!token) return false;
  const auto start = std::chrono::steady_clock::now();
  // A dying daemon closes its socket a moment before the system reports it ended.
  const auto alive_for = std::min<std::chrono::milliseconds>(grace, std::chrono::milliseconds(300));
  for (;;) {
    {
      std::lock_guard lk(inner_->mu);
      if (inner_->inner.exited_pid == token) return true;
    }
    const auto waited = std::chrono::steady_clock::now() - start;
    // A daemon still alive after a short look is not waited for; a dead one is, until its
    // supervisor has said so.
    if (waited >= grace || (waited >= alive_for && !child_ended(*token))) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Records the reason first, then stops what belongs to the launch. The handles are moved out under
// the lock and used after it, because on_exit takes the same mutex and joining the supervisor
// while holding it could leave both waiting.
void MeshService::mark_failed(const std::string& reason) {
  std::unique_ptr<mesh_daemon::KillSender> kill;
  std::shared_ptr<mesh_daemon::Supervisor> sup;
  std::shared_ptr<RefreshTask> refresh;
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    in.state = MeshState::failed(reason);
    in.child_pid.reset();
    kill = std::move(in.kill_signal);
    sup = std::move(in.supervisor);
    refresh = std::move(in.refresh_task);
  }
  if (refresh) refresh->abort();
  if (kill) kill->send();
  if (sup) mesh_daemon::join_supervisor_with_timeout(sup, "mark_failed");
}

// Starts watching the child and hands both handles back through the reference parameters; storing
// them in the record is the caller's job.
void MeshService::spawn_child_supervisor(mesh_daemon::Child child, std::shared_ptr<mesh_daemon::Supervisor>& task,
                                         std::unique_ptr<mesh_daemon::KillSender>& sender) {
  const auto pid = child.pid > 0 ? std::optional(static_cast<std::uint32_t>(child.pid)) : std::nullopt;
  // Captures the record and the SSH service by shared pointer, not the MeshService, so the
  // callback can still run after the service itself is gone.
  auto on_exit = [box = inner_, ssh = ssh_, pid](const std::string& reason) {
    std::shared_ptr<RefreshTask> refresh;
    std::shared_ptr<mesh_daemon::Supervisor> own;
    std::unique_ptr<mesh_daemon::KillSender> kill;
    {
      std::lock_guard lk(box->mu);
      auto& in = box->inner;
      // If the launch was already failed or disabled, that outcome stands and its reason is not
      // overwritten by the exit that followed from it.
      if (!in.state.active()) return;
      in.state = MeshState::failed(reason);
      in.exited_pid = pid;
      in.accepting_incoming = false;
      in.hostname.reset();
      in.last_serving.reset();
      // Moved into locals that are declared outside the locked block, so the supervisor handle and
      // the kill sender are released after the mutex.
      own = std::move(in.supervisor);
      kill = std::move(in.kill_signal);
      in.child_pid.reset();
      refresh = std::move(in.refresh_task);
    }
    if (refresh) {
      refresh->abort();
      auto st = ssh->server().stop();
      if (!st) LOG_WARN("[Mesh] supervisor OOB-death ssh_server stop err:{}", st.error().to_string());
    }
  };
  std::tie(task, sender) = mesh_daemon::Supervisor::start(child, std::move(on_exit));
}

// ---- enable -------------------------------------------------------------------------------

Result<MeshStatus> MeshService::enable_browser(ShellApi* app, const std::string& hostname,
                                               const ExpectedAccount& bound) {
  if (!broker_) return fail(mesh_error(K::Registration, "mesh broker unavailable"));
  auto config = broker_->enrollment_configuration();
  if (!config) return fail(mesh_error(K::Registration, config.error().to_string()));
  // The configuration names the account the broker is signed in as. Comparing it with the caller's
  // token catches a switch before a daemon is launched for the wrong user.
  if (config->first != bound.user_id) return fail(mesh_error(K::AccountChanged));
  return enable_internal(app, config->second, hostname, bound);
}

namespace {

Result<json::Json> read_json_file(const fs::path& p) {
  // The limit is 1 << 20, or 1,048,576 bytes.
  auto text = private_file::read_small(p, 1 << 20);
  // When errno is 0 the text for ENOENT is used, since strerror(0) would describe the failure as a
  // success.
  if (!text) return fail(mesh_error(K::Io, std::strerror(errno ? errno : ENOENT)));
  auto v = json::parse(*text);
  if (!v) return fail(mesh_error(K::Registration, v.error().message));
  return std::move(*v);
}

// Looks at the entry itself without following links, so a dangling symlink counts as present. It
// works for sockets as well as for regular files.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

// Takes the device from idle to Running. op_lock is held while the daemon is launched and told to
// register, released while the user approves in the browser, and taken again for the completion. A
// failure after the launch either records its reason with mark_failed or leaves the one that the
// supervisor wrote.
Result<MeshStatus> MeshService::enable_internal(ShellApi* app, const std::string& login_server,
                                                const std::string& hostname, const ExpectedAccount& bound) {
  op_lock_->lock();
  // The guard has to be dropped early in one place and moved into another task in another, which a
  // scoped lock_guard does not allow.
  OpGuard held = adopt_op_lock(op_lock_);
  TRY(check_account(bound));
  {
    std::lock_guard lk(inner_->mu);
    if (inner_->inner.state.active()) return fail(mesh_error(K::AlreadyEnabled));
  }
  LOG_INFO("[Mesh] enable login_server:{} hostname:{}", login_server, hostname);
  const fs::path dir = state_dir();
  {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(mesh_error(K::Io, ec.message()));
  }
  // The presence of this file splits the whole path: with it the device reconnects under its
  // existing enrolment, without it the daemon logs out first and a new browser approval is needed.
  bool saved = file_exists(dir / "enrollment.json");
  if (saved) {
    auto id = mesh_ssh::ensure_identity(dir);
    if (!id) return fail(mesh_error(K::Registration, id.error().to_string()));
    TRY(validate_saved_enrollment(dir, bound.user_id, *id));
    auto doc = TRY(read_json_file(dir / "enrollment.json"));
    // A document that is not an object yields end() as well, so it gets the same error as a
    // missing member.
    auto it = doc.is_object() ? doc.find("device_id") : doc.end();
    if (it == doc.end() || !it->is_string()) return fail(mesh_error(K::Registration, "Missing saved Mesh device id"));
    const std::string device_id = it->get<std::string>();
    // Signing the account together with the device id proves to the broker that this machine still
    // holds the identity key. The label keeps the signature from being valid for another
    // operation.
    auto sig = id->enrollment_signature(std::string(kDeviceValidationLabel) + "\n" + bound.user_id + "\n" + device_id);
    if (!sig) return fail(mesh_error(K::Registration, sig.error().to_string()));
    if (!broker_) return fail(mesh_error(K::Registration, "not authenticated"));
    auto known = broker_->validate_device(device_id, *sig);
    // A failed request ends the enable and leaves the file alone. The enrolment is discarded below
    // just when the broker answers that the device is no longer valid, so an outage does not cost
    // the user a new approval.
    if (!known) return fail(mesh_error(K::Registration, known.error().to_string()));
    // The request above may have taken a while, so the account is checked again before its file
    // can be removed.
    TRY(check_account(bound));
    if (!*known) {
      std::error_code ec;
      fs::remove(dir / "enrollment.json", ec);
      if (ec) return fail(mesh_error(K::Io, ec.message()));
      saved = false;
      LOG_INFO("[Mesh] Saved Mesh device revoked; requesting browser approval again");
    }
  }
  TRY(validate_browser_identity_before_start(dir, bound.user_id));
  if (!saved) {
    const fs::path outbox = paths_->mesh_cancellation_dir();
    // Old cancellations are replayed before a new request is made. A reconnect with a saved
    // enrolment skips this, because it creates no request.
    if (TRY(has_pending_enrollment_cancellation(outbox))) {
      if (broker_)
        if (auto r = broker_->retry_cancellations(outbox); !r)
          return fail(mesh_error(K::Registration, r.error().to_string()));
      // Another account's record, or one past its bound, stays queued without holding this one.
      const std::size_t kept =
          TRY(weigh_queued_cancellations(outbox, bound.user_id, cancellation_backlog_, clock().now()));
      if (kept) {
        LOG_WARN("[Mesh] enrolment goes ahead with {} cancellation(s) still queued for a later replay", kept);
        if (app) app->events().emit("mesh-cancellations-queued", {{"count", kept}});
      }
    }
  }
  // A failure is just logged at this point; wait_browser_enrollment asks for the identity again
  // and ends the enable if it is still unavailable.
  if (auto id = mesh_ssh::ensure_identity(dir)) {
    if (auto fp = id->fingerprint()) LOG_INFO("[Mesh] mesh identity ready fingerprint:{}", *fp);
  } else {
    LOG_WARN("[Mesh] mesh identity generate failed err:{} \u2014 incoming SSH will be impossible until resolved",
             id.error().to_string());
  }
  // Must run before the spawn below. It clears a daemon left over from an earlier run on the same
  // state directory, and once our own child exists it would match that too.
  mesh_daemon::kill_orphan_sidecars(dir);

  // Launch.
  auto program = mesh_daemon::sidecar_path(paths_->base_dir());
  if (!program) return fail(mesh_error(K::SidecarNotFound, program.error().path.string()));
  const fs::path socket = mesh_daemon::localapi_socket_path(dir);
  if (auto d = mesh_daemon::ensure_socket_dir(socket); !d) return fail(mesh_error(K::Spawn, d.error().message));
  {
    std::error_code ec;
    // A leftover socket file would satisfy wait_for_socket before the new daemon has opened its
    // own.
    fs::remove(socket, ec);
  }
  auto child = mesh_daemon::spawn({*program, dir, socket, paths_->base_dir() / "logs" / "tailscaled.log"});
  if (!child) return fail(mesh_error(K::Spawn, child.error().message));
  // This pid identifies the launch from here on: token_matches and daemon_exited both compare it
  // with the record to find out whether the launch is still the current one.
  const std::optional<std::uint32_t> token =
      child->pid > 0 ? std::optional(static_cast<std::uint32_t>(child->pid)) : std::nullopt;
  std::shared_ptr<mesh_daemon::Supervisor> sup;
  std::unique_ptr<mesh_daemon::KillSender> sender;
  spawn_child_supervisor(*child, sup, sender);
  std::unique_ptr<mesh_daemon::KillSender> old_sender;
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    in.child_pid = token;
    in.supervisor = std::move(sup);
    old_sender = std::move(in.kill_signal);
    in.kill_signal = std::move(sender);
    in.state = MeshState{MeshState::Kind::Starting};
  }
  // Released after the mutex, because dropping a kill sender makes its supervisor stop the daemon
  // it belongs to.
  old_sender.reset();

  LocalApiClient api(socket);
  // The daemon's own exit, whenever the road notices it, is said as such: the supervisor has
  // recorded it already, so nothing here overwrites its reason.
  auto died = [&] { return fail(mesh_error(K::Registration, "tailscaled died mid-registration")); };
  constexpr auto kReapGrace = std::chrono::milliseconds(2000);
  // The callback ends the wait early when the daemon has exited, instead of using up the whole
  // socket timeout.
  if (auto w = mesh_daemon::wait_for_socket(socket, timings_.socket_wait, [&] { return daemon_exited(token); }); !w) {
    if (daemon_exited(token)) return died();
    LOG_ERROR("[Mesh] socket never appeared path:{} err:{}", socket.string(), w.error().message);
    mark_failed("tailscaled didn't open LocalAPI socket: " + w.error().message);
    return fail(mesh_error(K::Registration, w.error().message));
  }
  // The cleaned name goes to the control server. The name as given is still what the record, the
  // broker label and the sync entry use.
  const std::string registered = mesh_hostname::sanitize_registration_hostname(hostname);
  if (registered != hostname)
    LOG_INFO("[Mesh] registration hostname sanitized raw:{} registered:{}", hostname, registered);
  // Without a saved enrolment, a login left in the state directory is dropped first. Otherwise the
  // daemon could come up Running on it, which wait_browser_enrollment refuses when nothing was
  // saved.
  if (!saved)
    if (auto r = api.logout(); !r) {
      if (daemon_exited(token, kReapGrace)) return died();
      mark_failed("Mesh revoked identity logout failed: " + r.error().to_string());
      return fail(mesh_error(K::Registration, r.error().to_string()));
    }
  if (auto r = api.start(login_server, registered, !saved); !r) {
    if (daemon_exited(token, kReapGrace)) return died();
    LOG_ERROR("[Mesh] LocalAPI /start failed err:{}", r.error().to_string());
    mark_failed("registration failed: " + r.error().to_string());
    return fail(mesh_error(K::Registration, r.error().to_string()));
  }
  // Approval waits for a person, and holding op_lock that long would block disabling and account
  // changes. From here until it is taken again, another operation may replace the daemon or the
  // account.
  held.reset();

  auto enrolled = wait_browser_enrollment(token, login_server, hostname, saved, api, app, bound);
  if (!enrolled) {
    op_lock_->lock();
    OpGuard again = adopt_op_lock(op_lock_);
    if (!check_account(bound)) return fail(enrolled.error());
    // The failure is written to the record just when this launch is still the current one and its
    // daemon has not exited. In the other cases the supervisor or a later operation has already
    // set the state, and it is left as it is.
    if (token_matches(token) && !daemon_exited(token, kReapGrace)) {
      mark_failed("Mesh enrollment did not complete");
      return fail(enrolled.error());
    }
    return daemon_exited(token) ? died() : fail(enrolled.error());
  }
  // Taken again for the completion, followed by the account and pid checks, since both may have
  // changed while the lock was free.
  op_lock_->lock();
  OpGuard owned = adopt_op_lock(op_lock_);
  TRY(check_account(bound));
  if (!token_matches(token)) return daemon_exited(token) ? died() : fail(mesh_error(K::AccountChanged));

  auto snap = api.wait_until_running(timings_.running_wait);
  if (!snap) {
    if (daemon_exited(token, kReapGrace)) return died();
    LOG_ERROR("[Mesh] status poll failed err:{}", snap.error().to_string());
    mark_failed("status poll failed: " + snap.error().to_string());
    return fail(mesh_error(K::Registration, snap.error().to_string()));
  }
  // The wait can succeed and still return a snapshot in another state, which counts as a timeout.
  // The message is then built from the daemon's state and health reports.
  if (snap->backend_state.kind != mesh_localapi::BackendState::Kind::Running) {
    const std::string reason = registration_timeout_reason(snap->backend_state, snap->health, login_server);
    LOG_WARN("[Mesh] {}", reason);
    mark_failed(reason);
    return fail(mesh_error(K::Registration, reason));
  }
  const std::string ip = snap->tailscale_ips.empty() ? std::string("0.0.0.0") : snap->tailscale_ips.front();
  LOG_INFO("[Mesh] registered tailnet_ip:{} node_id:{}", ip, snap->self_node_id.value_or("?"));
  if (db_)
    if (auto host = mesh_ssh::ensure_host_id(dir))
      if (db_->get_host_sync_status(*host) == 2) {
        LOG_INFO("[Mesh] enable hard-deleting pending_delete self row before re-push host_id:{}", *host);
        (void)db_->hard_delete_host(*host);
      }
  bool accepting;
  {
    std::lock_guard lk(inner_->mu);
    inner_->inner.hostname = hostname;
    accepting = inner_->inner.accepting_incoming;
  }
  (void)push_self_to_sync(hostname, ip, snap->self_node_id, accepting);
  // Held here, not in the record, until the state is known to be still Starting: a daemon that
  // dies meanwhile must not find (and take) it there.
  std::shared_ptr<RefreshTask> fresh = broker_ ? spawn_authority_refresh(bound) : nullptr;
  // An abnormal end of the probe counts as missing, as a false answer does.
  bool git_missing = true;
  try {
    // Submitted to the executor, but get() still waits for it, so op_lock stays held during the
    // probe. An exception from the hook or the probe comes out of get() and leaves the flag at its
    // initial true.
    git_missing = !executor()
                       .submit([hook = git_probe_hook_] {
                         if (hook) hook();
                         return probe_local_git_available();
                       })
                       .get();
  } catch (...) {
  }
  if (git_missing)
    LOG_WARN(
        "[Mesh] enable: no usable local git found os:linux \u2014 claude plugin installs on this host will fail; "
        "surfacing UI guidance");
  bool still_starting;
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    // op_lock does not shut out the supervisor's callback, which changes the state under the
    // record's mutex alone. The check and the hand-over of the refresh task therefore share one
    // hold of that mutex.
    still_starting = in.state.kind == MeshState::Kind::Starting;
    if (still_starting) {
      in.refresh_task = fresh;  // an earlier handle is dropped, not aborted
      in.local_git_missing = git_missing;
    } else {
      LOG_WARN("[Mesh] enable: state changed under us from Starting to {} \u2014 aborting Running transition",
               in.state.debug());
    }
  }
  if (!still_starting) {
    // The task was not stored in the record, so no later disable would find it. It has to be
    // aborted here, and letting the pointer go without that would wait for the loop to end.
    if (fresh) fresh->abort();
    return died();
  }
  // The guard moves along, so op_lock stays taken without a gap until the completion has succeeded
  // or been rolled back.
  return finalize_enable(std::move(owned), bound, token,
                         MeshState::running(ip, snap->self_hostname, snap->self_node_id), std::move(*enrolled));
}

// ---- browser enrolment --------------------------------------------------------------------

namespace {

// Signs label, account, request id and challenge joined by newlines, for example
// "label\nu-1\nreq-7\nabc". Failure is reported through err, which success leaves untouched, so
// callers pass a fresh string and test that instead of the returned signature.
std::string sign_operation(const mesh_ssh::MeshIdentity& id, std::string_view label, const std::string& account,
                           const std::string& rid, const std::string& challenge, std::string& err) {
  auto sig = id.enrollment_signature(std::string(label) + "\n" + account + "\n" + rid + "\n" + challenge);
  if (!sig) {
    err = sig.error().to_string();
    return {};
  }
  return *sig;
}

// Strict decoder for padded base64: the length must be a multiple of four, and whitespace or other
// symbols are refused. Four symbols collect into 24 bits. For "TWE=" the values 19, 22, 4 and one
// pad give 0x4D6100, and the pad drops the last byte, leaving "Ma". Empty input gives an empty
// string.
std::optional<std::string> base64_decode(std::string_view in) {
  static const std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    std::uint32_t v = 0;
    int pad = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      char c = in[i + j];
      if (c == '=') {
        // Padding may stand in the last group alone, and there in the third or fourth place;
        // "A===" would leave too few bits for a byte.
        if (i + 4 != in.size() || j < 2) return std::nullopt;
        ++pad;
        v <<= 6;
        continue;
      }
      // A symbol after padding, as in "TW=E", is malformed.
      if (pad) return std::nullopt;
      auto p = kAlphabet.find(c);
      if (p == std::string_view::npos) return std::nullopt;
      v = (v << 6) | static_cast<std::uint32_t>(p);
    }
    out += static_cast<char>((v >> 16) & 0xff);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(v & 0xff);
  }
  return out;
}

// The daemon's machine key text ("privkey:<hex>") from its state file.
Result<std::string> machine_key_text(const fs::path& dir) {
  auto member = TRY(machine_key_member(dir));
  auto raw = base64_decode(member);
  if (!raw) return fail(std::string("Invalid symbol or padding in machine key"));
  if (!utf8::is_valid(*raw)) return fail(std::string("invalid utf-8 sequence in machine key"));
  return *raw;
}

}  // namespace

// Runs without op_lock in two stages. First it polls the daemon until a saved identity is Running
// or a new one has a registration URL. For a new one it then creates a broker request, queues its
// cancellation and carries the approval through. A saved device returns an empty optional; a new
// one returns the queued cancellation, which finalize_enable withdraws once the device is
// complete.
Result<std::optional<enrollment_outbox::PendingCancellation>> MeshService::wait_browser_enrollment(
    std::optional<std::uint32_t> token, const std::string& login_server, const std::string& label, bool saved,
    const LocalApiClient& api, ShellApi* app, const ExpectedAccount& bound) {
  using Steady = std::chrono::steady_clock;
  using BS = mesh_localapi::BackendState::Kind;
  const auto start = Steady::now();
  const auto deadline = start + timings_.enrollment_deadline;
  const auto reconnect_deadline = start + timings_.reconnect_deadline;
  const fs::path dir = state_dir();
  auto reg = [](std::string t) { return mesh_error(K::Registration, t); };
  std::string registration_url;
  for (;;) {
    if (Steady::now() >= deadline) return fail(reg("Browser enrollment timed out"));
    // Nothing stops a disable or an account change during this loop, so ownership is checked on
    // each pass before the daemon is asked again.
    if (!check_account(bound) || !token_matches(token)) return fail(mesh_error(K::AccountChanged));
    auto st = api.status();
    if (!st) return fail(reg(st.error().to_string()));
    if (st->backend_state.kind == BS::Running) {
      auto id = mesh_ssh::ensure_identity(dir);
      if (!id) return fail(reg(id.error().to_string()));
      if (!saved)
        return fail(reg("Mesh is running without a saved enrollment; reset the Mesh identity before enrolling again"));
      TRY(validate_saved_enrollment(dir, bound.user_id, *id));
      // An unreadable preference is reported as opted out, the stricter of the two answers.
      const bool opt_out = mesh_ssh::read_platform_opt_out(dir).value_or(true);
      if (!broker_) return fail(reg("not authenticated"));
      // Here the broker has to accept the heartbeat, and a refusal ends the enable. In the
      // authority loop a failed heartbeat is logged and tried again. Serving is reported as false
      // because no listener has been armed by this point.
      if (auto hb = broker_->heartbeat(dir, bound.user_id, false, opt_out); !hb)
        return fail(reg(hb.error().to_string()));
      return std::optional<enrollment_outbox::PendingCancellation>();
    }
    if (saved) {
      // Both deadlines count from the same start. A reconnect needs no person, so it has a limit
      // of its own and a message that points at connectivity.
      if (Steady::now() >= reconnect_deadline)
        return fail(
            reg("Saved Mesh identity could not reconnect; check connectivity or reset the identity explicitly"));
      std::this_thread::sleep_for(timings_.daemon_poll);
      continue;
    }
    // An empty URL is not an error: the daemon has not received one yet, and the loop polls again.
    auto url = api.enrollment_auth_url();
    if (!url) return fail(reg(url.error().to_string()));
    if (*url) {
      registration_url = **url;
      break;
    }
    if (Steady::now() >= deadline) return fail(reg("Browser enrollment timed out"));
    std::this_thread::sleep_for(timings_.daemon_poll);
  }
  // The key is taken from the URL in the light of the login server we asked for, then sent as
  // auth_id so that the broker can tie its request to this registration.
  const std::string auth_id = TRY(registration_key(registration_url, login_server));

  // The request, and its cancellation queued before anything else can fail.
  auto id = mesh_ssh::ensure_identity(dir);
  if (!id) return fail(reg(id.error().to_string()));
  auto host_id = mesh_ssh::ensure_host_id(dir);
  if (!host_id) return fail(reg(host_id.error().to_string()));
  if (!broker_) return fail(reg("not authenticated"));
  json::Json body = {{"auth_id", auth_id},
                     {"host_id", *host_id},
                     {"label", label},
                     {"platform", "linux-x64"},
                     {"ssh_public_key", id->public_openssh}};
  auto pending = broker_->create_enrollment(body);
  if (!pending) return fail(reg(pending.error().to_string()));
  // Checked before anything is signed, so no signature is made for a request that belongs to
  // another account.
  if (pending->account != bound.user_id) return fail(mesh_error(K::AccountChanged));
  std::string sign_err;
  // Signed in advance so that the queued record is complete by itself. If the program ends during
  // approval, a later enable can replay the cancellation without needing this request's challenge
  // again.
  const std::string cancel_sig =
      sign_operation(*id, kCancellationLabel, bound.user_id, pending->id, pending->challenge, sign_err);
  if (!sign_err.empty()) return fail(reg(sign_err));
  auto queued = enrollment_outbox::persist(paths_->mesh_cancellation_dir(),
                                           {pending->id, bound.user_id, cancel_sig, broker_->origin()});
  if (!queued) return fail(mesh_error(K::Io, queued.error().message));
  std::optional<enrollment_outbox::PendingCancellation> handle(std::move(*queued));

  // Gathers the steps that follow the queued cancellation. A failure in any of them returns to one
  // place below, where the broker is told to cancel the request.
  auto approval = [&]() -> Status {
    if (pending->auth_id != auth_id) return fail(reg("Network registration changed"));
    auto key = machine_key_text(dir);
    if (!key) return fail(reg(key.error().message));
    // Ties the daemon's machine key, read from its own state file, to this request. Both a MAC and
    // a signature by the device identity are sent.
    auto proof = id->network_enrollment_proof(*key, pending->to_json());
    if (!proof) return fail(reg(proof.error().to_string()));
    if (auto r = broker_->network_enrollment_proof(pending->id, proof->mac, proof->signature); !r)
      return fail(reg(r.error().to_string()));
    std::string expected_host;
    auto regional = broker_->regional_origin();
    if (regional && regional->starts_with("https://") && regional->size() > 8)
      expected_host = regional->substr(8);
    else
      expected_host = default_web_host();
    // The address comes from the broker's answer, so its host and request id are compared with
    // what is expected before the desktop is told to open it.
    auto page = check_approval_url(pending->approval_url, expected_host, pending->id);
    if (!page) return fail(page.error());
    // Sent before the page opens, so the fingerprint and pairing code can already be on screen for
    // the user to compare.
    if (app) {
      json::JsonWriter w;
      w.begin_object()
          .member("fingerprint", pending->fingerprint)
          .member("pairingCode", pending->pairing_code)
          .end_object();
      app->events().emit_text("mesh-enrollment-pending", w.take());
    }
    if (!app) return fail(reg("no desktop to open the approval page"));
    if (auto o = app->open_url(*page); !o) return fail(reg(o.error().message));
    for (;;) {
      // The deadline is the one set at the start of the function, so time spent waiting for the
      // registration URL is taken from the time left for approval.
      if (!check_account(bound) || !token_matches(token) || Steady::now() >= deadline)
        return fail(reg("Browser enrollment canceled or timed out"));
      std::string e1;
      auto sig = sign_operation(*id, kRedeemLabel, bound.user_id, pending->id, pending->challenge, e1);
      if (!e1.empty()) return fail(reg(e1));
      auto state = broker_->enrollment_state(pending->id, sig);
      if (!state) return fail(reg(state.error().to_string()));
      if (*state == "denied" || *state == "revoked") return fail(reg("Mesh enrollment rejected or canceled"));
      std::string e2;
      auto sig2 = sign_operation(*id, kRedeemLabel, bound.user_id, pending->id, pending->challenge, e2);
      if (!e2.empty()) return fail(reg(e2));
      // A refused redeem is the normal answer while the user has not yet approved, so it leads to
      // another pass and not to an error. The loop otherwise ends on a denial, a revocation, a
      // failed signature or state request, a lost account or daemon, or the deadline.
      if (broker_->enrollment_proof(pending->id, "redeem", sig2)) break;
      std::this_thread::sleep_for(timings_.approval_poll);
    }
    if (!check_account(bound) || !token_matches(token)) return fail(mesh_error(K::AccountChanged));
    if (auto w = api.wait_until_running(timings_.running_wait); !w) return fail(reg(w.error().to_string()));
    if (!check_account(bound) || !token_matches(token)) return fail(mesh_error(K::AccountChanged));
    // Written after the redeem has succeeded and the daemon is Running, because the next enable
    // takes this file as proof of a finished enrolment and skips the approval.
    if (auto w = private_file::write(dir / "enrollment.json",
                                     enrollment_json(bound.user_id, pending->id, id->public_openssh));
        !w)
      return fail(mesh_error(K::Io, w.error().message));
    TRY(check_account(bound));
    if (!token_matches(token)) return fail(mesh_error(K::AccountChanged));
    return ok();
  };
  auto done = approval();
  if (done) return handle;
  handle.reset();
  std::string e3;
  auto sig = sign_operation(*id, kCancellationLabel, bound.user_id, pending->id, pending->challenge, e3);
  if (!e3.empty()) return fail(reg(e3));
  // A cancellation that does not get through is just logged; the caller still receives the error
  // that made the approval fail.
  if (auto c = broker_->cancel_enrollment(pending->id, bound.user_id, sig); !c)
    LOG_WARN("[Mesh] Enrollment cancellation not acknowledged error:{}", c.error().to_string());
  return fail(done.error());
}

// ---- completion ---------------------------------------------------------------------------

Result<MeshStatus> MeshService::finalize_enable(OpGuard guard, const ExpectedAccount& bound,
                                                std::optional<std::uint32_t> token, MeshState running,
                                                std::optional<enrollment_outbox::PendingCancellation> queued) {
  // Carries the result from the executor task to the waiting caller. It is shared because both
  // sides use it and neither is known to finish first.
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<MeshStatus>> reply;
    bool receiver_open = true;
  };
  auto slot = std::make_shared<Slot>();
  // Acknowledging uses up the queued handle, so a plain copy is kept to write the cancellation
  // back if a later step fails.
  std::optional<enrollment_outbox::Cancellation> copy;
  if (queued) copy = queued->cancellation();
  auto self = shared_from_this();
  // Detached: a caller that goes away cannot leave the device half enrolled.
  executor().spawn([self, slot, guard = std::move(guard), bound, token, running = std::move(running),
                    queued = std::make_shared<std::optional<enrollment_outbox::PendingCancellation>>(std::move(queued)),
                    copy]() mutable {
    auto open = [&] {
      std::lock_guard lk(slot->mu);
      return slot->receiver_open;
    };
    bool consumed = false;
    // Checks that the launch is still ours, withdraws the cancellation, checks once more and only
    // then sets Running. A failure after the withdrawal is told apart by the consumed flag, which
    // makes the rollback queue the cancellation again.
    auto phase_a = [&]() -> Result<MeshStatus> {
      TRY(self->check_account(bound));
      {
        std::lock_guard lk(self->inner_->mu);
        auto& in = self->inner_->inner;
        if (in.child_pid != token || in.state.kind != MeshState::Kind::Starting)
          return fail(mesh_error(K::AccountChanged));
      }
      if (!open()) return fail(mesh_error(K::Io, "Mesh enable canceled before completion"));
      // Withdrawn before the state becomes Running. A cancellation still queued for a working
      // device would be replayed before a later enrolment and would cancel this one.
      if (*queued)
        if (auto a = enrollment_outbox::PendingCancellation::acknowledge(std::move(**queued)); !a)
          return fail(mesh_error(K::Io, a.error().message));
      queued->reset();
      consumed = true;
      TRY(self->check_account(bound));
      {
        std::lock_guard lk(self->inner_->mu);
        auto& in = self->inner_->inner;
        // The test and the change to Running share one hold of the mutex, so an exit reported by
        // the supervisor cannot fall between them and be overwritten.
        if (!open() || in.child_pid != token || in.state.kind != MeshState::Kind::Starting)
          return fail(mesh_error(K::Registration, "Mesh enable canceled during completion"));
        in.state = running;
      }
      auto st = self->status();
      if (!open()) return fail(mesh_error(K::Registration, "Mesh enable caller canceled"));
      return st;
    };
    auto result = phase_a();
    if (result) {
      std::lock_guard lk(slot->mu);
      if (slot->receiver_open) {
        slot->reply = std::move(result);
        slot->cv.notify_all();
        return;
      }
      result = fail(mesh_error(K::Registration, "Mesh enable caller canceled at completion"));
    }
    // Roll back.
    if (consumed && copy)
      if (auto w = enrollment_outbox::persist(self->paths_->mesh_cancellation_dir(), *copy); !w)
        LOG_ERROR("[Mesh] Cannot restore cancellation after interrupted completion error:{}", w.error().message);
    // The teardown is skipped if the account or daemon has changed meanwhile, because it would
    // then hit somebody else's launch.
    if (self->check_account(bound) && self->token_matches(token)) {
      // The keys are emptied first, so no peer is admitted while the rest is taken down.
      // disable_locked is the right variant because the moved guard still holds op_lock.
      self->ssh_->server().update_authorized_pubkeys({});
      (void)self->disable_locked();
      // Comes after the disable, which resets the record to its default state; in the opposite
      // order the failure reason would be lost.
      self->mark_failed("Mesh completion failed: " + result.error().message);
    }
    LOG_WARN("[Mesh] Mesh completion rolled back error:{}", result.error().message);
    std::lock_guard lk(slot->mu);
    slot->reply = std::move(result);
    slot->cv.notify_all();
  });
  std::unique_lock lk(slot->mu);
  // Both ways out of the task set a reply, success early and rollback at its end, so the wait has
  // something to return in either case.
  slot->cv.wait(lk, [&] { return slot->reply.has_value(); });
  return std::move(*slot->reply);
}

// ---- serving ------------------------------------------------------------------------------

Result<std::string> MeshService::arm_serve(const LocalApiClient& api, const std::string& owner) {
  // The access policy is loaded and applied before the listener starts, so the first connection
  // already meets the current rules. If it cannot be read, nothing is armed.
  TRY(load_ssh_access_policy_locked());
  const fs::path dir = state_dir();
  auto id = mesh_ssh::ensure_identity(dir);
  if (!id) return fail(mesh_error(K::Ssh, "mesh host key: " + id.error().to_string()));
  auto key = id->host_key();
  if (!key) return fail(mesh_error(K::Ssh, "mesh host key: " + key.error().to_string()));
  // An enrolled device admits only what the authority confirms: it starts with no keys.
  const bool enrolled = file_exists(dir / "enrollment.json");
  mesh_ssh::MeshSshServerConfig config;
  config.bind = {"127.0.0.1", 0};
  config.host_key = std::move(*key);
  if (!enrolled) config.authorized_pubkeys = ssh_->seed_from_mirror(dir, owner);
  config.tolven_id = owner;
  auto addr = ssh_->server().start(std::move(config));
  if (!addr) return fail(mesh_error(K::Registration, addr.error().to_string()));
  const std::string bound = addr->to_string();
  LOG_INFO("[Mesh] ssh_server bound:{}", bound);
  // Without the forward the listener would run with no route from the mesh, so it is stopped again
  // before the error is returned.
  if (auto r = api.set_tcp_forward(22, bound); !r) {
    if (auto s = ssh_->server().stop(); !s) LOG_WARN("[Mesh] arm rollback stop err:{}", s.error().to_string());
    return fail(mesh_error(K::LocalApi, r.error().to_string()));
  }
  return bound;
}

// Replaces a dead listener; the caller must hold op_lock. An empty optional means there was
// nothing to arm, because the mesh is not Running or incoming access is off. Otherwise the new
// bound address is returned.
Result<std::optional<std::string>> MeshService::rearm_locked() {
  std::string owner;
  {
    std::lock_guard lk(inner_->mu);
    const auto& in = inner_->inner;
    if (in.state.kind != MeshState::Kind::Running || !in.accepting_incoming) return std::optional<std::string>();
    auto user = paths_->user_id();
    if (!user) return fail(mesh_error(K::AccountChanged));
    owner = *user;
  }
  // Re-arming usually follows the death of the listener, so "server is not running" is the
  // expected answer and is kept out of the log. The comparison depends on the exact error text.
  if (auto s = ssh_->server().stop(); !s && s.error().to_string() != "server is not running")
    LOG_WARN("[Mesh] re-arm: stale listener stop err:{}", s.error().to_string());
  auto api = local_api();
  auto armed = arm_serve(api, owner);
  if (!armed) {
    // The daemon may still forward port 22 to the old port, where our listener no longer is, so
    // that forward is removed too.
    if (auto c = api.clear_serve_config(); !c)
      LOG_WARN("[Mesh] clear_serve_config after failed re-arm err:{}", c.error().to_string());
    return fail(armed.error());
  }
  return std::optional<std::string>(*armed);
}

Result<std::optional<std::string>> MeshService::rearm_serve() {
  std::lock_guard op(*op_lock_);
  return rearm_locked();
}

Result<MeshStatus> MeshService::set_accepting_incoming(bool accept) {
  // Taken before waiting for op_lock and checked after it. A request that queued behind an account
  // change is therefore dropped and not applied to the next account.
  auto token = TRY(account_token());
  std::lock_guard op(*op_lock_);
  TRY(check_account({token.first, token.second}));
  std::string owner;
  {
    std::lock_guard lk(inner_->mu);
    // Turning access on needs a running mesh. Turning it off is accepted in other states too, so
    // the preference can be cleared at that point.
    if (accept && inner_->inner.state.kind != MeshState::Kind::Running) return fail(mesh_error(K::NotEnabled));
    auto user = paths_->user_id();
    if (!user) return fail(mesh_error(K::AccountChanged));
    owner = *user;
  }
  auto api = local_api();
  if (accept) {
    TRY(arm_serve(api, owner));
  } else {
    // The forward goes before the listener, so new connections stop arriving first. Neither
    // failure stops the switch-off: the flag below still becomes false, and the authority loop
    // then has no reason to re-arm.
    if (auto c = api.clear_serve_config(); !c)
      LOG_WARN("[Mesh] clear_serve_config failed (non-fatal) err:{}", c.error().to_string());
    if (auto s = ssh_->server().stop(); !s)
      LOG_WARN("[Mesh] ssh_server stop failed (non-fatal) err:{}", s.error().to_string());
  }
  std::optional<std::tuple<std::string, std::string, std::optional<std::string>>> publish;
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    in.accepting_incoming = accept;
    // The values are copied under the mutex and pushed after it is released. The published name
    // falls back from the requested hostname to the magic DNS name and then to the address.
    if (in.state.kind == MeshState::Kind::Running)
      publish.emplace(in.hostname.value_or(in.state.magic_dns.value_or(in.state.tailnet_ip)), in.state.tailnet_ip,
                      in.state.node_id);
  }
  LOG_INFO("[Mesh] set_accepting_incoming accept:{}", accept);
  if (publish) (void)push_self_to_sync(std::get<0>(*publish), std::get<1>(*publish), std::get<2>(*publish), accept);
  return status();
}

// ---- peers and diagnostics ----------------------------------------------------------------

Result<std::vector<mesh_localapi::MeshPeer>> MeshService::peers() const {
  {
    std::lock_guard lk(inner_->mu);
    // A mesh that is not running simply has no peers, so this is an empty list and not an error.
    // ping_peer answers NotEnabled in the same situation, and debug_info an empty optional.
    if (inner_->inner.state.kind != MeshState::Kind::Running) return std::vector<mesh_localapi::MeshPeer>{};
  }
  auto st = local_api().status();
  if (!st) return fail(mesh_error(K::LocalApi, st.error().to_string()));
  return std::move(st->peers);
}

Result<MeshPingResult> MeshService::ping_peer(const std::string& tailnet_ip) const {
  {
    std::lock_guard lk(inner_->mu);
    if (inner_->inner.state.kind != MeshState::Kind::Running) return fail(mesh_error(K::NotEnabled));
  }
  auto p = local_api().ping(tailnet_ip, "disco");
  if (!p) return fail(mesh_error(K::LocalApi, p.error().to_string()));
  MeshPingResult r;
  // A peer that does not answer is still a successful call, with the daemon's message in error and
  // no latency. A failed Result is kept for trouble reaching the daemon itself.
  if (p->failed)
    r.error = p->message;
  else
    r.latency_ms = p->latency_ms;
  return r;
}

Result<std::optional<MeshDebugInfo>> MeshService::debug_info() const {
  {
    std::lock_guard lk(inner_->mu);
    if (inner_->inner.state.kind != MeshState::Kind::Running) return std::optional<MeshDebugInfo>();
  }
  auto api = local_api();
  auto st = api.status();
  if (!st) return fail(mesh_error(K::LocalApi, st.error().to_string()));
  MeshDebugInfo info;
  info.control_url = st->control_url;
  if (auto regions = api.derp_map()) {
    info.regions = std::move(*regions);
  } else {
    LOG_WARN("[Mesh] debug_info derp_map fetch failed (continuing without region table) err:{}",
             regions.error().to_string());
  }
  // The daemon reports its relay as a region code, which is looked up in the table just fetched.
  // Without a table or a match, current_region stays empty and is written as null.
  if (st->self_relay)
    for (const auto& r : info.regions)
      if (r.region_code == *st->self_relay) {
        info.current_region = r;
        break;
      }
  return std::optional<MeshDebugInfo>(std::move(info));
}

std::string MeshPingResult::to_json() const {
  json::JsonWriter w;
  w.begin_object();
  // JSON has no form for NaN or infinity, so those are written as null like a missing latency. The
  // key is present in either case.
  if (latency_ms && std::isfinite(*latency_ms))
    w.member("latencyMs", *latency_ms);
  else
    w.key("latencyMs").null();
  w.member("error", error).end_object();
  return w.take();
}

std::string MeshDebugInfo::to_json() const {
  json::JsonWriter w;
  w.begin_object()
      .member("tailscaledVersion", kTailscaledVersion)
      .member("controlUrl", control_url)
      .key("currentDerpRegion");
  if (current_region)
    mesh_localapi::write_json(w, *current_region);
  else
    w.null();
  w.key("derpRegions").begin_array();
  for (const auto& r : regions) mesh_localapi::write_json(w, r);
  w.end_array().end_object();
  return w.take();
}

// ---- disable, account change, shutdown ----------------------------------------------------

void MeshService::reset_record(Inner& in) {
  // Clears the plain values; the caller must hold the record's mutex. The kill sender, supervisor
  // and refresh task are left for the caller to move out, because letting go of them can stop or
  // wait for a thread.
  in.state = MeshState{};
  in.accepting_incoming = false;
  in.hostname.reset();
  in.local_git_missing = false;
  in.last_serving.reset();
  in.child_pid.reset();
}

Status MeshService::disable() {
  std::lock_guard op(*op_lock_);
  return disable_locked();
}

// Expects op_lock to be held by the caller. The record is reset first, so readers see Disabled
// while the slower teardown runs. Then the refresh loop, the listener, the daemon's serve
// configuration and the daemon itself are stopped in that order.
Status MeshService::disable_locked() {
  std::unique_ptr<mesh_daemon::KillSender> kill;
  std::shared_ptr<mesh_daemon::Supervisor> sup;
  std::shared_ptr<RefreshTask> refresh;
  {
    std::lock_guard lk(inner_->mu);
    auto& in = inner_->inner;
    // Disabled is the one state refused here. A Failed record passes through, which clears its
    // reason.
    if (in.state.kind == MeshState::Kind::Disabled) return fail(mesh_error(K::NotEnabled));
    reset_record(in);
    kill = std::move(in.kill_signal);
    sup = std::move(in.supervisor);
    refresh = std::move(in.refresh_task);
  }
  LOG_INFO("[Mesh] disable");
  // Joined before the listener stops, or the loop could arm it again afterwards. Waiting with
  // op_lock held does not deadlock, because the loop only tries that lock. The record's mutex must
  // be free by now, since the loop takes it.
  if (refresh) refresh->abort_and_wait();
  const fs::path socket = mesh_daemon::localapi_socket_path(state_dir());
  (void)ssh_->server().stop();
  // Without the socket file there is no daemon to talk to, and the calls are skipped. The login is
  // kept on stopping, so a saved enrolment can reconnect later.
  if (file_exists(socket)) {
    LocalApiClient api(socket);
    if (auto c = api.clear_serve_config(); !c)
      LOG_WARN("[Mesh] clear_serve_config failed (non-fatal) err:{}", c.error().to_string());
    if (auto s = api.stop_without_logout(); !s)
      LOG_WARN("[Mesh] LocalAPI /logout failed (non-fatal) err:{}", s.error().to_string());
  }
  // Sent after the two calls above, which need a daemon that still answers.
  if (kill) kill->send();
  if (sup) mesh_daemon::join_supervisor_with_timeout(sup, "disable_locked");
  return ok();
}

// Ends everything that belongs to the current account and returns op_lock, still held, as an
// opaque handle. Other operations stay blocked until the caller releases it.
Result<std::shared_ptr<void>> MeshService::begin_account_change() {
  op_lock_->lock();
  OpGuard guard = adopt_op_lock(op_lock_);
  // Makes tokens already handed out stale at once. Together with the second step at the end, a
  // generation of 4 goes to 5 and then 6, so a token taken during the teardown as user u-1 with 5
  // is refused as well.
  account_generation_.fetch_add(1);
  if (auto r = ssh_->server().set_allowed_fingerprints(std::vector<mesh_ssh::KeyFingerprint>{}); !r)
    return fail(mesh_error(K::Policy, r.error().to_string()));
  // A mesh that was not enabled is fine here; other errors stop the change before the user is
  // cleared.
  if (auto d = disable_locked(); !d && !is_mesh_error(d.error(), K::NotEnabled)) return fail(d.error());
  (void)ssh_->server().stop();
  ssh_->server().update_authorized_pubkeys({});
  if (paths_) paths_->clear_user();
  account_generation_.fetch_add(1);
  return guard;
}

// Works in three stages with time limits, so a stuck daemon or a held lock does not stop the
// program from closing: a polite cleanup, a normal disable, then a sweep for daemons that are
// left.
void MeshService::shutdown_sidecar() {
  LOG_INFO("[Mesh] shutdown_sidecar: phase 1 \u2014 best-effort resource cleanup");
  {
    auto done = std::make_shared<std::promise<void>>();
    auto fut = done->get_future();
    // The task keeps its own references to the service and the promise, because it may outlast the
    // wait. Two requests with a 3-second limit can take 6 seconds together, while this thread goes
    // on after 4.
    executor().spawn([self = shared_from_this(), done] {
      const fs::path socket = mesh_daemon::localapi_socket_path(self->state_dir());
      if (file_exists(socket)) {
        LocalApiClient api(socket, {.request_timeout = std::chrono::seconds(3)});
        if (auto c = api.clear_serve_config(); !c)
          LOG_WARN("[Mesh] shutdown cleanup: clear_serve_config failed (non-fatal) err:{}", c.error().to_string());
        if (auto s = api.stop_without_logout(); !s)
          LOG_WARN("[Mesh] shutdown cleanup: LocalAPI /logout failed (non-fatal) err:{}", s.error().to_string());
      }
      if (auto s = self->ssh_->server().stop(); !s)
        LOG_WARN("[Mesh] shutdown cleanup: ssh_server stop failed (non-fatal) err:{}", s.error().to_string());
      self->ssh_->shutdown();
      done->set_value();
    });
    (void)fut.wait_for(std::chrono::seconds(4));
  }
  LOG_INFO("[Mesh] shutdown_sidecar: phase 2 \u2014 graceful disable (op_lock <= 2s)");
  // The lock is tried for two seconds, since an operation stuck in a daemon call may be holding
  // it.
  if (op_lock_->try_lock_for(std::chrono::seconds(2))) {
    (void)disable_locked();
    op_lock_->unlock();
  } else {
    LOG_WARN("[Mesh] shutdown_sidecar: op_lock contended after 2s \u2014 relying on phase 3 SIGKILL");
    // Without op_lock a full disable is not possible, so the record is cleared and the daemon
    // stopped directly, under the record's mutex alone.
    std::unique_ptr<mesh_daemon::KillSender> kill;
    std::shared_ptr<mesh_daemon::Supervisor> sup;
    {
      std::lock_guard lk(inner_->mu);
      auto& in = inner_->inner;
      reset_record(in);
      kill = std::move(in.kill_signal);
      sup = std::move(in.supervisor);
    }
    if (kill) kill->send();
    if (sup) mesh_daemon::join_supervisor_with_timeout(sup, "shutdown_sidecar");
  }
  LOG_INFO("[Mesh] shutdown_sidecar: phase 3 \u2014 orphan SIGKILL sweep");
  // Catches a daemon that outlived its supervisor's join timeout as well as one from an earlier
  // run.
  reap_stale_sidecars();
  LOG_INFO("[Mesh] shutdown_sidecar complete");
}

// ---- policy, opt-out, identity ------------------------------------------------------------

Status MeshService::apply_policy(const MeshSshAccessPolicy& p, std::vector<mesh_ssh::KeyFingerprint> fps) {
  // No list and an empty list are different things. A disabled policy passes no list, so
  // fingerprints do not restrict access; an enabled policy without devices passes an empty list,
  // which matches no key.
  std::optional<std::vector<mesh_ssh::KeyFingerprint>> allowed;
  if (p.enabled) allowed = std::move(fps);
  auto r = ssh_->server().set_allowed_fingerprints(std::move(allowed));
  if (!r) return fail(mesh_error(K::Policy, r.error().to_string()));
  return ok();
}

Result<MeshSshAccessPolicy> MeshService::load_ssh_access_policy_locked() {
  auto where = paths_ ? paths_->mesh_ssh_access_path() : std::nullopt;
  if (!where) return fail(mesh_error(K::AccountChanged));
  auto policy = read_ssh_access_policy(where->second, where->first);
  // With an unreadable policy the rules are unknown, so the empty list is set and no key matches
  // until a policy loads again.
  if (!policy) {
    (void)ssh_->server().set_allowed_fingerprints(std::vector<mesh_ssh::KeyFingerprint>{});
    return fail(mesh_error(K::Policy, policy.error().message));
  }
  auto fps = validate_ssh_access_policy(*policy);
  if (!fps) return fail(mesh_error(K::Policy, fps.error().message));
  TRY(apply_policy(*policy, std::move(*fps)));
  return std::move(*policy);
}

Result<MeshSshAccessPolicy> MeshService::ssh_access_policy() {
  auto t = TRY(account_token());
  std::lock_guard op(*op_lock_);
  TRY(check_account({t.first, t.second}));
  return load_ssh_access_policy_locked();
}

Result<MeshSshAccessPolicy> MeshService::set_ssh_access_policy(MeshSshAccessPolicy edited) {
  auto t = TRY(account_token());
  const ExpectedAccount expected{t.first, t.second};
  std::lock_guard op(*op_lock_);
  TRY(check_account(expected));
  // The edited policy carries its owner; one prepared for another account must not be saved under
  // this one.
  if (edited.owner_tolven_id != expected.user_id) return fail(mesh_error(K::AccountChanged));
  auto fps = validate_ssh_access_policy(edited);
  if (!fps) return fail(mesh_error(K::Policy, fps.error().message));
  auto stored = TRY(load_ssh_access_policy_locked());
  // Guards against lost edits. If two windows both load revision 7 and the first saves, the stored
  // revision becomes 8; the second still carries 7 and is told to reload.
  if (edited.revision != stored.revision) return fail(mesh_error(K::Policy, "Policy changed. Reload before saving."));
  // Checked before the increment, so the saved revision cannot go past the limit.
  if (edited.revision >= kMaxPolicyRevision) return fail(mesh_error(K::Policy, "Policy revision exhausted"));
  edited.revision += 1;
  auto where = paths_->mesh_ssh_access_path();
  if (!where) return fail(mesh_error(K::AccountChanged));
  if (auto w = write_ssh_access_policy(where->second, edited); !w)
    return fail(mesh_error(K::Policy, w.error().message));
  // Applied after the write has succeeded, so the running server does not follow an edit that
  // would be gone after a restart.
  TRY(apply_policy(edited, std::move(*fps)));
  LOG_INFO("[Mesh] ssh access policy saved revision:{} enabled:{} devices:{}", edited.revision, edited.enabled,
           edited.allowed_devices.size());
  return edited;
}

Result<std::vector<MeshSshAccessDevice>> MeshService::ssh_access_devices() {
  auto t = TRY(account_token());
  std::lock_guard op(*op_lock_);
  TRY(check_account({t.first, t.second}));
  if (!db_) return fail(mesh_error(K::Policy, "Device list unavailable"));
  auto devices = db_->get_mesh_ssh_access_devices(t.first);
  if (!devices) return fail(mesh_error(K::Policy, devices.error().message));
  // This device itself is never offered; without a readable host id nothing is left out.
  if (auto self = private_file::read_small(state_dir() / "host_id", 4096)) {
    std::string id(utf8::trim(*self));
    std::erase_if(*devices, [&](const MeshSshAccessDevice& d) { return d.host_id == id; });
  }
  return std::move(*devices);
}

Result<bool> MeshService::platform_opt_out() const {
  if (!paths_) return fail(mesh_error(K::AccountChanged));
  auto r = mesh_ssh::read_platform_opt_out(state_dir());
  if (!r) return fail(r.error().message());
  return *r;
}

Result<bool> MeshService::set_platform_opt_out(bool requested) {
  if (!paths_) return fail(mesh_error(K::AccountChanged));
  // Writes the preference and reads it back. An unreadable file after a good write is accepted
  // with a warning, while a different value on disk is an error, because the loop and the
  // admission code read the file and not this argument.
  if (auto w = mesh_ssh::write_platform_opt_out(state_dir(), requested); !w) return fail(w.error().message());
  auto read = mesh_ssh::read_platform_opt_out(state_dir());
  if (!read)
    LOG_WARN("[Mesh] set_platform_opt_out confirm re-read failed (write already landed, trusting it) err:{}",
             read.error().message());
  else if (*read != requested)
    LOG_WARN("[Mesh] set_platform_opt_out confirm MISMATCH wrote:{} read:{}", requested, *read);
  if (read && *read != requested)
    return fail(fmt::format("platform opt-out confirm mismatch: wrote {}, disk reads {}", requested, *read));
  LOG_INFO("[Mesh] set_platform_opt_out opt_out:{}", requested);
  std::optional<std::tuple<std::string, std::string, std::optional<std::string>, bool>> publish;
  {
    std::lock_guard lk(inner_->mu);
    const auto& in = inner_->inner;
    if (in.state.kind == MeshState::Kind::Running)
      publish.emplace(in.hostname.value_or(in.state.magic_dns.value_or(in.state.tailnet_ip)), in.state.tailnet_ip,
                      in.state.node_id, in.accepting_incoming);
  }
  // The push happens outside the mutex and its result is ignored, since the preference is already
  // stored locally.
  if (publish)
    (void)push_self_to_sync(std::get<0>(*publish), std::get<1>(*publish), std::get<2>(*publish), std::get<3>(*publish));
  return requested;
}

// Best effort: without sync or a host id it does nothing, and a failed push does not stop the
// identity reset.
void MeshService::delete_self_from_sync() {
  if (!sync_) return;
  auto id = mesh_ssh::ensure_host_id(state_dir());
  if (!id) return;
  std::vector<wire::SyncAction> actions{wire::SyncAction::remove(wire::EntityType::Host, *id)};
  auto r = sync_->push(std::move(actions));
  if (r)
    LOG_INFO("[Mesh] self-host tombstoned in cloud sync id:{}", *id);
  else
    LOG_WARN("[Mesh] self-host delete failed (non-fatal) err:{}", r.error().message());
}

Status MeshService::reset_identity() {
  // One hold of op_lock covers the whole reset, so an enable cannot start on a half-deleted state
  // directory. The results of the disable and the stop are ignored because the mesh may well be
  // off already.
  std::lock_guard op(*op_lock_);
  LOG_INFO("[Mesh] reset_identity");
  (void)disable_locked();
  (void)ssh_->server().stop();
  if (!paths_) return ok();
  // Only a directory below a user key that is one safe path component is removed.
  if (auto key = paths_->user_key(); key && !AppPaths::is_safe_user_key(*key))
    return fail(mesh_error(K::Io, "unsafe user directory"));
  // Has to come before the directory is removed, because the host id that names the sync entry is
  // kept there.
  delete_self_from_sync();
  const auto dir = state_dir();
  if (auto d = mesh_ssh::delete_identity(dir); !d) LOG_WARN("[Mesh] delete_identity err:{}", d.error().to_string());
  // This account's queued cancellations go with the identity that signed them: kept, they would
  // hold the next enrolment back behind requests the new identity never made.
  if (auto user = paths_->user_id())
    if (auto queued = enrollment_outbox::pending_after_persistence(paths_->mesh_cancellation_dir()))
      for (auto& p : *queued) {
        if (p.cancellation().account != *user) continue;
        // Copied before the record is moved into acknowledge, as the log lines below still need
        // the id.
        const std::string id = p.cancellation().id;
        if (auto a = enrollment_outbox::PendingCancellation::acknowledge(std::move(p)); !a)
          LOG_WARN("[Mesh] reset_identity could not drop queued cancellation id:{} err:{}", id, a.error().message);
        else
          LOG_INFO("[Mesh] reset_identity dropped queued cancellation id:{}", id);
      }
  std::error_code ec;
  if (fs::exists(dir, ec)) {
    fs::remove_all(dir, ec);
    if (ec) return fail(mesh_error(K::Io, ec.message()));
  }
  return ok();
}

void MeshService::set_broker(std::shared_ptr<MeshBroker> broker) { broker_ = std::move(broker); }

// A task that was aborted has a detached thread and is not joinable, so it counts as not running
// even if its last cycle has yet to end.
bool MeshService::authority_refresh_running() const {
  std::lock_guard lk(inner_->mu);
  return inner_->inner.refresh_task && inner_->inner.refresh_task->thread.joinable();
}

// ---- authority refresh --------------------------------------------------------------------

std::shared_ptr<MeshService::RefreshTask> MeshService::spawn_authority_refresh(const ExpectedAccount& bound) {
  // The thread gets a weak pointer to the service, so an idle loop does not keep it alive. Broker
  // and account are copied, which ties the loop to the account it was started for.
  auto task = std::make_shared<RefreshTask>();
  task->thread = std::jthread([weak = weak_from_this(), broker = broker_, bound](std::stop_token st) {
    authority_loop(weak, broker, bound, st);
  });
  return task;
}

// Keeps the admitted keys in line with the authority for one account. A cycle drops expired keys,
// sends a heartbeat and fetches keys, re-arms a dead listener if needed, then sleeps for as long
// as the cache allows. It returns when a stop is requested, the service is gone or the account no
// longer matches.
void MeshService::authority_loop(std::weak_ptr<MeshService> weak, std::shared_ptr<MeshBroker> broker,
                                 ExpectedAccount bound, std::stop_token stop) {
  using clock = std::chrono::steady_clock;
  mesh_ssh::AuthorityRefresh cache;
  std::optional<bool> previous_opt_out;
  std::mutex pause_mu;
  std::condition_variable_any pause;
  while (!stop.stop_requested()) {
    auto self = weak.lock();
    if (!self || !self->check_account(bound)) return;
    const auto dir = self->state_dir();
    // An unreadable opt-out counts as opted out: no platform key gets in on a guess.
    auto probe = [dir] { return mesh_ssh::read_platform_opt_out(dir).value_or(true); };
    const bool opt_out = probe();
    // Keys cached under the other setting may include platform keys that are no longer wanted, or
    // lack ones that now are.
    if (previous_opt_out && *previous_opt_out != opt_out) cache.invalidate();
    previous_opt_out = opt_out;
    auto& server = self->ssh_->server();
    const bool serving = server.health().state == mesh_ssh::ListenerHealth::State::Serving;
    // Done before the broker is contacted, so keys whose time has run out leave the listener even
    // when the broker cannot be reached.
    server.update_authorized_pubkeys(cache.expire(clock::now()));

    // Shared and atomic because the heartbeat may still be running, and may write its result,
    // after this cycle has moved on.
    auto heartbeat_ok = std::make_shared<std::atomic<bool>>(false);
    // The legs outlive a cycle that ends at its deadline; the loop's stop (an account change,
    // a disable) ends their requests too, so nothing goes out for an account that has left.
    auto heartbeat = [broker, dir, account = bound.user_id, serving, opt_out, heartbeat_ok,
                      stop]() -> mesh_ssh::HeartbeatOutcome {
      auto r = broker->heartbeat(dir, account, serving, opt_out, stop);
      if (r) {
        heartbeat_ok->store(true);
        return std::nullopt;
      }
      if (stop.stop_requested())
        LOG_INFO("[Mesh] Authority heartbeat cancelled");
      else
        LOG_WARN("[Mesh] Authority heartbeat failed error:{}", r.error().to_string());
      return MeshBroker::authority_refresh_error(r.error());
    };
    auto fetch = [broker, opt_out, stop]() -> mesh_ssh::FetchOutcome {
      auto r = broker->authorized_keys(!opt_out, stop);
      if (r) return std::move(*r);
      if (stop.stop_requested())
        LOG_INFO("[Mesh] Authority key refresh cancelled");
      else
        LOG_WARN("[Mesh] Authority key refresh failed error:{}", r.error().to_string());
      return MeshBroker::authority_refresh_error(r.error());
    };
    cache.refresh_with_policy<bool>(
        heartbeat, fetch, opt_out, probe,
        [&](std::vector<std::string> keys) {
          // The keys can arrive after an account change, so the account is checked at the moment
          // they are applied.
          if (self->check_account(bound)) server.update_authorized_pubkeys(std::move(keys));
        },
        stop);
    if (stop.stop_requested() || !self->check_account(bound)) return;
    // Asked again now: a switch-on during the cycle has armed a listener the snapshot above
    // did not see, and re-arming it would move it to another port under its first clients.
    const bool serving_now = server.health().state == mesh_ssh::ListenerHealth::State::Serving;
    // Three conditions must hold: the broker has accepted this device in this cycle, the user
    // wants incoming access, and no listener is up.
    if (heartbeat_ok->load() && self->accepting_incoming() && !serving_now) {
      // A died listener is armed again; the lock is tried, not awaited, so a disable that
      // holds it while stopping this loop never waits on it.
      while (!stop.stop_requested()) {
        if (self->op_lock_->try_lock()) {
          std::lock_guard op(*self->op_lock_, std::adopt_lock);
          // Checked again under the lock, since whoever held it before may have armed the listener
          // in the meantime.
          if (server.health().state == mesh_ssh::ListenerHealth::State::Serving) break;
          // A failure is not reported here; the listener stays down, and the next cycle finds it
          // so and tries again.
          auto r = self->rearm_locked();
          if (r && *r) LOG_INFO("[Mesh] re-armed incoming ssh:{}", **r);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    if (self->check_account(bound)) {
      // The preference may have been changed while the requests were under way. The cache is then
      // emptied before its content is handed to the server.
      if (probe() != opt_out) cache.invalidate();
      server.update_authorized_pubkeys(cache.expire(clock::now()));
    }
    const auto budget = cache.wait_budget(clock::now());
    // Given up before the pause, so the service can be destroyed while the loop sleeps. The next
    // cycle notices this when the weak pointer no longer locks.
    self.reset();
    std::unique_lock lk(pause_mu);
    // The predicate stays false, so the sleep ends by timeout or at once on a stop request.
    pause.wait_for(lk, stop, budget, [] { return false; });
  }
}

// ---- admission merge and the unknown-key hook ---------------------------------------------

ServeResolve resolve_with_file_opt_out(std::vector<mesh_platform_admission::DeviceEntry> devices,
                                       const std::vector<std::string>& platform_keys, const std::string& own_host_id,
                                       bool file_opt_out) {
  // Works out the keys for a device without enrolment. For this device's own row the preference
  // file overrides the synced copy, which may lag behind a recent change.
  ServeResolve out;
  std::vector<::mesh_platform_admission::DeviceEntry> entries;
  for (auto& d : devices) {
    if (d.host_id == own_host_id) {
      d.platform_opt_out = file_opt_out;
      out.self_present = true;
    }
    entries.push_back({d.host_id, d.pubkey, d.platform_opt_out});
  }
  const std::vector<std::string> none;
  // The opt-out normally travels in the own row. When that row is missing, resolve() could not see
  // it, so the platform list is replaced by an empty one.
  const auto& platform = file_opt_out && !out.self_present ? none : platform_keys;
  auto r = ::mesh_platform_admission::resolve(entries, platform, own_host_id);
  out.keys = std::move(r.keys);
  out.device_count = r.device_key_count;
  // Counts non-blank platform keys from the full list, including those held back, so the log can
  // say how many were skipped. A list of one key and one line of spaces counts as 1.
  for (const auto& k : platform_keys) out.platform_count += utf8::trim(k).empty() ? 0 : 1;
  return out;
}

std::optional<std::string> platform_admission_log(std::size_t device_count, std::size_t platform_count, bool opted_out,
                                                  bool self_present, const std::string& own_host_id) {
  // Without platform keys the preference makes no difference, so there is nothing to report.
  if (platform_count == 0) return std::nullopt;
  std::string out;
  if (!self_present)
    out = fmt::format("own host record ({}) not found in local sync mirror — using local opt-out preference; ",
                      own_host_id);
  if (opted_out)
    out += fmt::format(
        "authorized set: {} device + 0 platform key(s) admitted, {} platform key(s) skipped (this device opted out)",
        device_count, platform_count);
  else
    out += fmt::format("authorized set: {} device + {} platform key(s) admitted", device_count, platform_count);
  return out;
}

void MeshService::refresh_keys_from_rows(const std::string& owner) {
  // Noted before the slow pull, and compared again before the keys are applied, to notice an
  // account change in between.
  const auto epoch = account_generation_.load();
  const auto dir = state_dir();
  // An enrolled device takes its keys from the authority loop, so local rows must not replace
  // them.
  if (file_exists(dir / "enrollment.json")) return;
  LOG_INFO("[Mesh] unknown peer pubkey — on-demand sync pull + authorized refresh");
  // A failed pull is not the end: the rows already in the local database are used as they are.
  if (sync_)
    if (auto r = sync_->pull(); !r) LOG_INFO("[Mesh] on-demand pull deferred err:{} (non-fatal)", r.error().message());
  if (!db_) return;
  auto rows = db_->get_mesh_pubkey_rows(owner);
  if (!rows) return;
  std::vector<std::string> keys;
  // Without a host id the own row cannot be recognised, nor its opt-out respected, so platform
  // keys are left out and device keys alone are resolved.
  if (auto host = mesh_ssh::ensure_host_id(dir); !host) {
    std::vector<::mesh_platform_admission::DeviceEntry> entries;
    for (const auto& d : rows->devices) entries.push_back({d.host_id, d.pubkey, d.platform_opt_out});
    keys = ::mesh_platform_admission::resolve(entries, {}, "").keys;
  } else {
    const bool opted_out = mesh_ssh::read_platform_opt_out(dir).value_or(true);
    auto r = resolve_with_file_opt_out(rows->devices, rows->platform_keys, *host, opted_out);
    if (auto text = platform_admission_log(r.device_count, r.platform_count, opted_out, r.self_present, *host))
      LOG_INFO("[Mesh] {}", *text);
    keys = std::move(r.keys);
  }
  // The check and the update under one hold of op_lock: an account change that starts between
  // them would otherwise empty the list first and then see this account's keys put back.
  std::lock_guard op(*op_lock_);
  // An empty list never clears the set here, and a list of another account is never applied.
  if (keys.empty() || account_generation_.load() != epoch || paths_->user_id() != owner) return;
  LOG_INFO("[Mesh] on-demand authorized refresh keys:{}", keys.size());
  ssh_->server().update_authorized_pubkeys(std::move(keys));
}

}  // namespace kt
