// Exec helpers and extra channels: one channel per call, beside a live shell or on a staged
// connection that the call then removes.
#include "app/services/coverage/command_coverage.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/ssh/ssh_service_internal.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Msg = SshChannel::Message;
constexpr std::size_t kScriptTail = 2048;

// Tells a timeout from other failures by its exact message, so "timed out" becomes
// "channel_open_session timed out" and anything else is kept after "failed:".
std::string open_error(const Error& e, const char* what) {
  if (e.message == kDialTimedOut) return fmt::format("{} timed out", what);
  return fmt::format("{} failed: {}", what, e.message);
}

// Rounds down, for error texts only: 1500 ms reads as 1.
long long whole_seconds(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// What ended a command that sent no exit status.
std::string no_status_text(const char* op, const std::optional<std::string>& signal, const std::string& lost) {
  // A signal is the more precise cause, so it is named even when the connection was lost as well;
  // an empty lost text falls through to the plain message.
  if (signal) return fmt::format("{}: remote command was killed by signal {}", op, *signal);
  if (!lost.empty()) return fmt::format("{}: connection lost: {}", op, lost);
  return fmt::format("{}: remote command ended without an exit status", op);
}

}  // namespace

// A failure to find the connection is passed on as it is; only a failed open gets the operation's
// name in front.
Result<std::shared_ptr<SshChannel>> SshService::open_session_channel(const std::string& id) {
  auto client = TRY(live_handle(id));
  auto ch = client->open_session_channel(limits().channel_open);
  if (!ch) return fail(open_error(ch.error(), "channel_open_session"));
  return ch;
}

Result<std::shared_ptr<SshChannel>> SshService::open_direct_tcpip_channel(const std::string& id,
                                                                          const std::string& host, std::uint32_t port,
                                                                          const std::string& originator,
                                                                          std::uint32_t originator_port) {
  auto client = TRY(live_handle(id));
  auto ch = client->open_direct_tcpip(host, port, originator, originator_port, limits().channel_open);
  if (!ch) return fail(open_error(ch.error(), "channel_open_direct_tcpip"));
  return ch;
}

Result<std::uint32_t> SshService::run_oneshot(const std::shared_ptr<SshChannel>& channel, const std::string& command,
                                              const char* op) {
  // Bounded as a whole: the exec reply and the command's run share the limit.
  DialLimits lim = DialLimits::within(limits().oneshot);
  if (auto r = channel->request_exec(command, lim); !r) {
    if (r.error().message == kDialTimedOut) return failf("{} timed out", op);
    return failf("exec failed: {}", r.error().message);
  }
  // Status and signal are gathered in whichever order they come and judged only after Close. A run
  // whose status has arrived but whose channel does not close in time therefore still counts as
  // timed out. Output is read and dropped.
  std::optional<std::uint32_t> status;
  std::optional<std::string> signal;
  std::string lost;
  for (;;) {
    auto m = channel->next(lim);
    if (!m) return failf("{} timed out", op);
    if (m->kind == Msg::Kind::ExitStatus) status = m->exit_status;
    if (m->kind == Msg::Kind::ExitSignal) signal = m->data;
    if (m->kind == Msg::Kind::Close) {
      lost = m->data;
      break;
    }
  }
  // Only an exit status the server reported counts: a command that was killed, or that ended
  // without one, has not succeeded.
  if (!status) return fail(no_status_text(op, signal, lost));
  // A non-zero status is still a successful result here; the caller decides what it means.
  return *status;
}

Result<std::uint32_t> SshService::exec_oneshot(const std::string& id, const std::string& command) {
  // Checked before a channel is opened, so a reserved command never reaches the server.
  if (command_coverage::reserved(command)) return fail(ssh_text::kCommandBodyUnavailable);
  auto channel = TRY(open_session_channel(id));
  return run_oneshot(channel, command, "exec_oneshot");
}

template <typename T>
Result<T> SshService::with_staged_channel(const std::string& id,
                                          const std::function<Result<T>(const std::shared_ptr<SshChannel>&)>& job) {
  std::shared_ptr<StagedHandle> handle;
  {
    // The map's lock covers only copying the handle. The shared pointer keeps it alive afterwards,
    // so a slow channel open or a long job does not block other sessions' staging.
    std::shared_lock lk(registry_->staging_mu);
    auto it = registry_->staging.find(id);
    if (it == registry_->staging.end()) return failf("Session not found in staging: {}", id);
    handle = it->second.handle;
  }
  // The lambda lets early failures leave the job without leaving the function: whether the open
  // failed, the job failed or the client was already taken, control still reaches the removal
  // below.
  Result<T> result = [&]() -> Result<T> {
    std::shared_ptr<SshChannel> channel;
    {
      // Takes turns with the shell opening, which may take the connection meanwhile.
      std::lock_guard lk(handle->mu);
      if (!handle->client) return fail(ssh_text::kStagingHandleTaken);
      auto ch = handle->client->open_session_channel(limits().channel_open);
      if (!ch) return fail(open_error(ch.error(), "channel_open_session"));
      channel = std::move(*ch);
    }
    // Runs after the handle's mutex is released, so a long command does not hold up whoever waits
    // for that mutex.
    return job(channel);
  }();
  // Declared outside the locked block so that the entry moved into it is destroyed only after
  // staging_mu is released, keeping whatever its teardown costs out of the lock.
  std::optional<StagingEntry> removed;
  {
    // Only the entry this call used: a newer connect may have staged another one meanwhile.
    std::unique_lock lk(registry_->staging_mu);
    auto it = registry_->staging.find(id);
    if (it != registry_->staging.end() && it->second.handle == handle) {
      removed = std::move(it->second);
      registry_->staging.erase(it);
    }
  }
  return result;
}

Result<std::uint32_t> SshService::exec_oneshot_staging(const std::string& id, const std::string& command) {
  if (command_coverage::reserved(command)) return fail(ssh_text::kCommandBodyUnavailable);
  // T is spelled out because it cannot be deduced from a lambda passed as a std::function.
  return with_staged_channel<std::uint32_t>(
      id, [&](const std::shared_ptr<SshChannel>& ch) { return run_oneshot(ch, command, "exec_oneshot_staging"); });
}

// Runs in a fixed order: exec request, whole script to stdin, EOF, then messages until Close. The
// EOF matters because a remote shell reading its script from stdin may otherwise wait for more
// input until the limit.
Result<ScriptCapture> SshService::drive_script_channel(const std::shared_ptr<SshChannel>& channel,
                                                       const std::string& command, const std::string& script,
                                                       const OutputLimit& limit, std::chrono::milliseconds time_limit,
                                                       const std::function<void(std::string_view)>& on_output) {
  // One limit for the whole run, so a server that never reads the script cannot hold it.
  DialLimits lim = DialLimits::within(time_limit);
  auto timed_out = [&] { return failf("exec_script timed out after {}s", whole_seconds(time_limit)); };
  if (auto r = channel->request_exec(command, lim); !r) {
    if (r.error().message == kDialTimedOut) return timed_out();
    return failf("exec failed: {}", r.error().message);
  }
  // A command that ends without reading all of its input closes the channel under our write;
  // what it sent back (its status above all) still decides the run.
  auto peer_closed = [](const Error& e) { return e.message == "channel closed"; };
  // When the write fails with "channel closed", the EOF branch is skipped and control goes on to
  // the read loop. For example, a script whose first line exits with 3 can end the command before
  // all its input is taken, and that 3 should be the result.
  if (auto r = channel->write(script, lim); !r) {
    if (r.error().message == kDialTimedOut) return timed_out();
    if (!peer_closed(r.error())) return failf("script stdin write failed: {}", r.error().message);
  } else if (auto e = channel->send_eof(lim); !e) {
    if (e.error().message == kDialTimedOut) return timed_out();
    if (!peer_closed(e.error())) return failf("script stdin eof failed: {}", e.error().message);
  }
  ScriptCapture out;
  std::optional<std::uint32_t> status;
  std::optional<std::string> signal;
  std::string lost;
  bool overflow = false;
  while (!overflow) {
    auto m = channel->next(lim);
    if (!m) return timed_out();
    if (m->kind == Msg::Kind::Data || m->kind == Msg::Kind::ExtendedData) {
      // The listener gets each chunk before the limit is applied, so it also sees the one that
      // overflows. Stdout and stderr go into the same output in the order they are received.
      if (on_output) on_output(m->data);
      push_output(out.output, m->data, limit, overflow);
    } else if (m->kind == Msg::Kind::ExitStatus) {
      status = m->exit_status;
    } else if (m->kind == Msg::Kind::ExitSignal) {
      signal = m->data;
    } else if (m->kind == Msg::Kind::Close) {
      lost = m->data;
      break;
    }
  }
  // Overflow leaves the loop without waiting for Close, so it is reported before the missing
  // status is looked at; otherwise it would pass for a command that ended without one.
  if (overflow) return failf("exec_script output exceeded cap:{}", limit.max_bytes);
  // Carries its own error code, so callers can tell this case from other failures without matching
  // text. The output gathered so far is not returned.
  if (!status)
    return std::unexpected(Error(ssh_text::kNoExitStatusCode, no_status_text("exec_script", signal, lost)));
  out.exit_status = *status;
  return out;
}

Result<ScriptCapture> SshService::exec_script_capture(const std::string& id, const std::string& command,
                                                      const std::string& script, OutputLimit limit,
                                                      std::chrono::milliseconds time_limit,
                                                      const std::function<void(std::string_view)>& on_output) {
  auto channel = TRY(open_session_channel(id));
  return drive_script_channel(channel, command, script, limit, time_limit, on_output);
}

Result<ScriptText> SshService::exec_script(const std::string& id, const std::string& command, const std::string& script,
                                           std::chrono::milliseconds time_limit,
                                           const std::function<void(std::string_view)>& on_output) {
  // Success means the script ran and reported a status, which may be non-zero. The output is
  // arbitrary bytes, and a limit counted in bytes can cut a character in half, hence the lossy
  // conversion to UTF-8.
  auto r = TRY(exec_script_capture(id, command, script, {OutputLimit::Mode::Tail, kScriptTail}, time_limit, on_output));
  return ScriptText{r.exit_status, utf8::from_lossy(r.output)};
}

Result<ScriptText> SshService::exec_script_staging(const std::string& id, const std::string& command,
                                                   const std::string& script, std::chrono::milliseconds time_limit) {
  // The return type is stated because the body returns both TRY's error and a ScriptText, from
  // which a lambda could not deduce one common type.
  return with_staged_channel<ScriptText>(id, [&](const std::shared_ptr<SshChannel>& ch) -> Result<ScriptText> {
    // The empty last argument means no listener: output is only collected, and the caller sees it
    // once the run is over.
    auto r = TRY(drive_script_channel(ch, command, script, {OutputLimit::Mode::Tail, kScriptTail}, time_limit, {}));
    return ScriptText{r.exit_status, utf8::from_lossy(r.output)};
  });
}

}  // namespace kt
