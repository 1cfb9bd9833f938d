// What runs when a fresh SSH shell is ready: the host's bootstrap script on a channel of its
// own (output framed into the terminal), then a cleared input line and the startup command.
#include <string_view>
#include <vector>

#include "app/services/terminal/output_budget.hpp"
#include "app/services/terminal/session_manager.hpp"
#include "app/services/terminal/session_manager_core.hpp"
#include "app/services/terminal/terminal_input.hpp"
#include "app/services/vault/vault_base64.hpp"
#include "app/utils/startup_command.hpp"
#include "kt/runtime/executor.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr const char* kTag = "[SessionMgr]";
constexpr std::string_view kBootstrapFailed = "session bootstrap failed - attaching anyway (details in app logs)";
constexpr std::string_view kPreparing = "preparing tmux session...";
constexpr std::string_view kRefreshing = "refreshing Kestrune credentials...";
constexpr std::string_view kKvtPlaceholder = "__KESTERM_KVT_OPENCODE_CONFIG__";
constexpr char kClearLine = 0x15;     // Ctrl-U
constexpr char kClearLineWin = 0x1B;  // ESC, which PSReadLine takes as "revert line"
constexpr std::chrono::milliseconds kWindowsPause{150};

// Widens each character to two bytes, low byte first and a zero after it, which is valid UTF-16LE
// only for ASCII input. For example "& " becomes 26 00 20 00. PowerShell's -EncodedCommand takes
// base64 of exactly this encoding.
std::string utf16le_base64(std::string_view ascii) {
  std::vector<std::uint8_t> bytes;
  bytes.reserve(ascii.size() * 2);
  for (char c : ascii) {
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(0);
  }
  return vault_base64::encode(bytes);
}

// The carriage return is added before the size is logged, so the count covers what is really sent.
// The log gets the size and not the command text. A failed write is only logged, and the caller is
// not told.
void send_startup_command(SshService& ssh, const std::string& id, const std::string& command) {
  const auto sid = log_sid(id);
  std::string bytes = startup_command::cr_terminate(command);
  LOG_INFO("{} [{}] sending startup command bytes:{}", kTag, sid, bytes.size());
  if (auto w = ssh.write(id, std::move(bytes)); w) {
    LOG_INFO("{} [{}] startup command sent ok", kTag, sid);
  } else {
    LOG_WARN("{} [{}] startup command write failed error:{}", kTag, sid, w.error().message);
  }
}

}  // namespace

namespace session_manager {

// Lowers ASCII letters only, so the result does not depend on the locale, then looks for the whole
// word anywhere in the text. "Microsoft Windows 11" matches, "darwin" does not, and a missing OS
// text counts as not Windows.
bool is_windows_host(const std::optional<std::string>& host_os) {
  if (!host_os) return false;
  std::string lower = *host_os;
  for (auto& c : lower) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
  return lower.find("windows") != std::string::npos;
}

// Both forms take the script on standard input, so its text never appears in the command line. The
// PowerShell form reads its input to the end before building one script block, so nothing runs
// until that input is closed. Encoding the command keeps its brackets and ampersand away from the
// remote shell's own parsing.
std::string resolve_bootstrap_interpreter(const std::optional<std::string>& host_os) {
  if (!is_windows_host(host_os)) return "sh -s";
  return "powershell -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand " +
         utf16le_base64("& ([scriptblock]::Create([Console]::In.ReadToEnd()))");
}

}  // namespace session_manager

void SessionManager::emit_terminal_note(const TerminalSender& out, const std::string& id, std::string_view note) {
  out.deliver(StreamEvent::ssh_data(id, terminal_note(note)));
}

constexpr std::size_t kBootstrapTail = 2048;

// The output tail as one line (runs of white space made one blank), secrets masked.
static std::string log_tail(std::string text, const std::vector<std::string>& redact) {
  // Masking comes before the white space is squeezed, since a secret that contains a line break
  // would no longer match afterwards. An empty secret is skipped because find would match it at
  // every position and the loop would keep inserting masks.
  for (const auto& secret : redact) {
    if (secret.empty()) continue;
    // The step of 10 is the length of "[redacted]". Searching on after the mask keeps a secret
    // such as "red" from being found inside the mask itself, which would never end.
    for (std::size_t at = 0; (at = text.find(secret, at)) != std::string::npos; at += 10)
      text.replace(at, secret.size(), "[redacted]");
  }
  std::string out;
  bool gap = false;
  for (char c : utf8::trim(text)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      gap = true;
      continue;
    }
    // The blank is written only when another character follows, so "a \r\n b" becomes "a b".
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

// Resolves the script, runs it on the session's connection and streams its output into the
// terminal, blocking until the run ends. It returns nothing: a failure shows up as a log line and
// a terminal note, and the readiness task goes on to the startup command either way.
void run_session_bootstrap(const SessionManager::Core& core, const SessionIo& io, const std::string& id,
                           const std::string& given, const std::optional<std::string>& record_id,
                           const std::optional<std::string>& record_host_id,
                           const std::optional<std::string>& host_os) {
  const auto sid = log_sid(id);
  std::string script = given;
  std::vector<std::string> redact;
  // Looks at the script as given, before the resolver's text replaces it, so the note is already
  // on screen while the resolver works.
  if (script.find(kKvtPlaceholder) != std::string::npos) SessionManager::emit_terminal_note(io.out, id, kRefreshing);
  if (core.opts.resolver) {
    auto resolved = core.opts.resolver(id, given, record_id, record_host_id, host_os);
    script = std::move(resolved.script);
    redact = std::move(resolved.redact);
    if (resolved.note) SessionManager::emit_terminal_note(io.out, id, *resolved.note);
  }
  LOG_INFO("{} [{}] bootstrap script start bytes:{}", kTag, sid, script.size());
  SessionManager::emit_terminal_note(io.out, id, kPreparing);
  const std::string interpreter = session_manager::resolve_bootstrap_interpreter(host_os);
  OutputStream stream(std::make_shared<OutputBudget>());
  // The run's own tail is lost when the channel dies without a status: keep one here too.
  std::string tail;
  // The raw chunk goes into the tail before framing, so the tail holds the output even when
  // framing yields no text to deliver. The lambda refers to locals of this function, so it must
  // not be called after the function returns.
  auto sink = [&](std::string_view chunk) {
    tail.append(chunk);
    // Drops the oldest bytes. With 2000 held and a chunk of 100, the first 52 go and 2048 remain.
    if (tail.size() > kBootstrapTail) tail.erase(0, tail.size() - kBootstrapTail);
    if (auto text = stream.frame(chunk)) io.out.deliver(StreamEvent::ssh_data(id, std::move(*text)));
  };
  auto run = core.ssh->exec_script(id, interpreter, script, core.opts.bootstrap_timeout, sink);
  if (run && run->exit_status == 0) {
    LOG_INFO("{} [{}] bootstrap script ok", kTag, sid);
    return;
  }
  if (run) {
    LOG_WARN("{} [{}] bootstrap script failed exit:{} tail:{}", kTag, sid, run->exit_status,
             log_tail(run->output, redact));
  } else if (run.error().code == ssh_text::kNoExitStatusCode) {
    // The tail was cut by bytes and may begin in the middle of a character, so it is made valid
    // UTF-8 before it is searched and logged.
    LOG_WARN("{} [{}] bootstrap script failed exit:none(channel died mid-script) tail:{}", kTag, sid,
             log_tail(utf8::from_lossy(tail), redact));
  } else {
    LOG_WARN("{} [{}] bootstrap script error error:{}", kTag, sid, run.error().message);
  }
  SessionManager::emit_terminal_note(io.out, id, kBootstrapFailed);
}

// Decides up front whether there is work: a blank script counts as none, and with no command
// either the result is an empty function, which the caller must test before calling. Everything
// needed is copied into the closure, so it does not depend on the config or io references staying
// alive.
std::function<void()> session_readiness_action(const std::shared_ptr<SessionManager::Core>& core, std::uint32_t attempt,
                                               const std::string& id, const SessionConfig& config,
                                               const SessionIo& io, std::shared_ptr<ConnectedNotice> connected) {
  std::optional<std::string> command;
  if (config.startup_command) command = startup_command::normalize_startup_command(*config.startup_command);
  std::optional<std::string> script;
  if (config.bootstrap_script && !utf8::is_blank(*config.bootstrap_script)) script = config.bootstrap_script;
  if (!command && !script) return {};

  return [core, attempt, id, io, command = std::move(command), script = std::move(script),
          record_id = config.bootstrap_record_id, record_host_id = config.bootstrap_record_host_id,
          host_os = config.host_os, connected = std::move(connected)]() mutable {
    LOG_INFO("{} [{}] shell ready — scheduling startup attempt:{} cmd_bytes:{} script_bytes:{}", kTag, log_sid(id),
             attempt, command ? command->size() : 0, script ? script->size() : 0);
    // The work moves to the executor because a script may run for minutes and the caller is the
    // shell's reader thread. The captures are moved into the task, so the action is good for one
    // call, and the log line above has to read them first.
    executor().spawn([core, attempt, id = std::move(id), io = std::move(io), command = std::move(command),
                      script = std::move(script), record_id = std::move(record_id),
                      record_host_id = std::move(record_host_id), host_os = std::move(host_os),
                      connected = std::move(connected)] {
      // The policy may have changed since start (a vault locked meanwhile): typed nothing then.
      if (core->opts.command_bodies_readable && !core->opts.command_bodies_readable()) {
        // After "connected", or the interface would show the shell connected over the error.
        if (connected) (void)connected->wait_for(std::chrono::seconds(5));
        // Reached after at most 5 s even if "connected" was never said. Neither the script nor the
        // command is run after this report.
        SessionManager::on_error(io, id, attempt, std::string(kCommandBodyUnavailable));
        return;
      }
      // Runs to its end before the command is typed, so the command can rely on what the script
      // set up.
      if (script) run_session_bootstrap(*core, io, id, *script, record_id, record_host_id, host_os);
      if (!command) return;
      // Keys typed at the prompt while the script ran would end up in front of the command, so the
      // line is cleared first. Without a script there was no such delay and nothing is cleared.
      if (script) {
        const bool windows = session_manager::is_windows_host(host_os);
        (void)core->ssh->write(id, std::string(1, windows ? kClearLineWin : kClearLine));
        // On Windows the pause keeps ESC and the command's first character apart, as the two
        // arriving together can be read as one key chord. Other hosts wait 0 ms.
        core->clock().sleep_for({}, windows ? kWindowsPause : std::chrono::milliseconds(0));
      }
      send_startup_command(*core->ssh, id, *command);
    });
  };
}

std::function<void()> SessionManager::on_session_ready(std::uint32_t attempt, const std::string& id,
                                                       const SessionConfig& config, const SessionIo& io) const {
  // Passes no notice, so an error from this action is reported without waiting for "connected".
  return session_readiness_action(core_, attempt, id, config, io);
}

void SessionManager::exec_bootstrap_script(const SessionIo& io, const std::string& id, const std::string& script,
                                           const std::optional<std::string>& record_id,
                                           const std::optional<std::string>& record_host_id,
                                           const std::optional<std::string>& host_os) const {
  run_session_bootstrap(*core_, io, id, script, record_id, record_host_id, host_os);
}

}  // namespace kt
