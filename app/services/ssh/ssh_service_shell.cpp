// Terminal sessions: shell opening, the session actor, input, resizes and renderer sizes.
#include <algorithm>

#include "app/services/coverage/command_coverage.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "app/services/ssh/ssh_service_internal.hpp"
#include "kt/utf8.hpp"
#include "kt_version.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// A batch of output goes out once it holds this much.
constexpr std::size_t kBatchBytes = 65536;
// Output is decoded and added to the batch at most this much at a time (a packet's data is one
// piece; libssh hands over all it kept while the page caught up as one). A message is so at most
// kBatchBytes + kPieceBytes, and its buffer stays below the size the allocator maps on its own:
// freeing one of those raises its thresholds, and every thread's arena keeps that much more
// once the output ends.
constexpr std::size_t kPieceBytes = 32768;
constexpr std::size_t kBatchMost = kBatchBytes + kPieceBytes;
// Output still streaming in is gathered for up to this long into one message, as a local
// terminal's reader gathers it: the page takes fewer, larger writes.
constexpr std::chrono::milliseconds kBatchWindow{8};
// A batch still held goes out once the socket has brought nothing for this long.
constexpr std::chrono::milliseconds kQuiet{1};
// While output streams in, the packets that follow gather on the socket this long and are read
// together: a packet at a time costs a wake-up and a short read each.
constexpr std::chrono::microseconds kGather{500};
// How long a session waits after the peer's EOF for the exit status and close that follow it.
constexpr std::chrono::seconds kEofGrace{2};
constexpr const char* kTermType = "xterm-256color";
constexpr const char* kProductVersion = kt::build::kVersion.data();

}  // namespace

// The one owner of a live session's channel. Runs on the connection's owner thread: libssh
// hands it output, the command queue hands it input, the flow gate pauses it.
struct SshService::SessionActor final : ChannelEvents, std::enable_shared_from_this<SessionActor> {
  // Fixed at start.
  std::string id;
  std::shared_ptr<Registry> registry;
  std::shared_ptr<SshClient> client;
  std::shared_ptr<SshConnection> conn;
  std::shared_ptr<OwnerChannel> channel;
  std::shared_ptr<CmdQueue> queue;
  ShellTerminal terminal;
  FlowGate gate;
  SshShellHooks hooks;
  std::uint64_t generation = 0;
  std::chrono::milliseconds pause_limit{10000};

  // Working state (owner thread).
  bool started = false;
  bool ended = false;
  bool ready = false;
  bool held_before_start = false;
  bool pumping = false;
  bool repump = false;
  bool write_in_flight = false;
  bool eof_seen = false;
  std::optional<std::string> early_end;
  std::string out_carry, err_carry;
  // The batch: the message's text, its data escaped as it comes in, and the data's bytes.
  DataMessageText batch;
  std::size_t batch_bytes = 0;
  SteadyTime batch_began{};   // when the batch's first bytes came in
  std::uint64_t seen_in = 0;  // the connection's bytes read at the hold's last look
  SteadyTime last_in{};       // when the hold last saw bytes come in
  bool holding = false;       // a stepper sends the batch once no more bytes are waiting
  std::uint64_t total = 0;
  SteadyTime last_rx_log{};
  std::optional<std::uint32_t> exit_status;
  std::optional<SteadyTime> pause_deadline;
  FlowGate::Waker waker;

  void start() {
    started = true;
    LOG_INFO("[SSH] [{}] session actor started", id);
    last_rx_log = std::chrono::steady_clock::now() - std::chrono::seconds(2);
    std::weak_ptr<SshConnection> wconn = conn;
    std::weak_ptr<SessionActor> wself = shared_from_this();
    waker = gate.on_resume([wconn, wself] {
      if (auto c = wconn.lock()) {
        c->post([wself] {
          if (auto a = wself.lock()) a->resume();
        });
      }
    });
    if (early_end) {
      finish(*early_end);
      return;
    }
    if (held_before_start) channel->drain();
    pump();
  }

  void pump() {
    if (pumping) {
      repump = true;
      return;
    }
    pumping = true;
    do {
      repump = false;
      while (!ended && !write_in_flight) {
        auto cmd = queue->try_recv();
        if (!cmd) {
          if (queue->closed()) finish("command channel closed");
          break;
        }
        handle(std::move(*cmd));
      }
    } while (repump && !ended);
    pumping = false;
  }

  void handle(SessionCmd cmd) {
    switch (cmd.kind) {
      case SessionCmd::Kind::Close: finish("client disconnect"); return;
      case SessionCmd::Kind::Write: {
        write_in_flight = true;
        std::weak_ptr<SessionActor> wself = shared_from_this();
        channel->write(std::move(cmd.bytes), SteadyTime::max(), [wself](Status st) {
          auto self = wself.lock();
          if (!self) return;
          self->write_in_flight = false;
          if (!st) {
            LOG_WARN("[SSH] [{}] channel write error:{}", self->id, st.error().message);
            self->finish("write error: " + st.error().message);
            return;
          }
          self->pump();
        });
        return;
      }
      case SessionCmd::Kind::Resize: {
        std::string sid = id;
        std::uint32_t cols = cmd.cols, rows = cmd.rows;
        channel->request(
            "window-change",
            [cols, rows](ssh_channel ch) {
              return ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
            },
            SteadyTime::max(),
            [sid](Status st) {
              if (!st) LOG_WARN("[SSH] [{}] resize error:{}", sid, st.error().message);
            });
        return;
      }
    }
  }

  void resume() {
    if (!started || ended) return;
    pause_deadline.reset();
    channel->drain();
  }

  void watch_pause() {
    std::weak_ptr<SessionActor> wself = shared_from_this();
    conn->add_stepper([wself] {
      auto a = wself.lock();
      if (!a || a->ended || !a->pause_deadline || a->conn->finishing()) return true;
      if (!a->gate.paused()) {
        a->pause_deadline.reset();
        return true;
      }
      if (std::chrono::steady_clock::now() < *a->pause_deadline) return false;
      LOG_WARN("[SSH] [{}] flow pause safety timeout expired, resuming read", a->id);
      a->pause_deadline.reset();
      a->gate.set_paused(false);  // wakes everyone waiting on the gate, our own drain included
      return true;
    });
  }

  std::size_t on_data(std::string_view bytes, bool is_stderr) override {
    if (ended) return bytes.size();
    if (!started) {
      held_before_start = true;
      return 0;
    }
    if (gate.paused()) {
      // Leave it in libssh's buffer: the server's window closes until the page catches up.
      if (!pause_deadline) {
        pause_deadline = std::chrono::steady_clock::now() + pause_limit;
        watch_pause();
      }
      return 0;
    }
    pause_deadline.reset();
    if (!is_stderr && !ready) {
      ready = true;
      terminal.sender.deliver(StreamEvent::ssh_shell_ready(id));
      if (auto f = std::exchange(hooks.on_ready, nullptr)) f();
    }
    total += bytes.size();
    auto now = std::chrono::steady_clock::now();
    if (now - last_rx_log >= std::chrono::seconds(1)) {
      LOG_INFO("[SSH] [{}] rx bytes:{} total:{}", id, bytes.size(), total);
      last_rx_log = now;
    }
    std::string& carry = is_stderr ? err_carry : out_carry;
    for (std::size_t at = 0; at < bytes.size(); at += kPieceBytes) {
      const std::string_view piece = bytes.substr(at, kPieceBytes);
      // A whole piece of valid UTF-8 goes straight into the message, not through the carry.
      if (carry.empty() && utf8::is_valid(piece)) {
        add_to_batch(piece);
      } else {
        add_to_batch(decode_terminal_chunk(carry, piece));
      }
    }
    return bytes.size();
  }

  // Decoded, a piece can grow (a carried character's bytes; an ill-formed byte becomes three):
  // what is past kPieceBytes is cut off between characters.
  void add_to_batch(std::string_view text) {
    while (!text.empty()) {
      const std::string_view piece = utf8::cut_at_boundary(text, kPieceBytes);
      if (!batch.has_data()) batch.start(StreamEvent::Kind::SshData, id, kBatchMost);
      batch.append(piece);
      batch_bytes += piece.size();
      text.remove_prefix(piece.size());
      if (batch_bytes >= kBatchBytes) flush();
    }
  }

  void on_pass_end() override {
    if (!batch.has_data()) return;
    const auto now = std::chrono::steady_clock::now();
    // A batch begun after a full one went out mid-hold is held from now, not sent at once.
    if (batch_began == SteadyTime{}) batch_began = now;
    if (holding) return;
    // Passes that bring this channel nothing (a partial packet, another channel's bytes) end
    // the hold too.
    holding = true;
    seen_in = conn->bytes_in();
    last_in = now;
    std::weak_ptr<SessionActor> wself = shared_from_this();
    conn->add_stepper([wself] {
      auto a = wself.lock();
      if (!a || a->ended) return true;
      if (a->hold_batch()) return false;
      a->holding = false;
      a->flush();
      return true;
    });
  }

  // The batch waits while bytes keep coming in (a packet's part counts): the loop's own wait on
  // the socket is cut to kQuiet, and a millisecond that brings nothing ends the hold, so a lone
  // echo goes out a millisecond after its pass, as a local terminal's reader waits for more.
  bool hold_batch() {
    if (!batch.has_data() || batch_bytes >= kBatchBytes) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - batch_began >= kBatchWindow) return false;
    if (const auto in = conn->bytes_in(); in != seen_in) {
      seen_in = in;
      last_in = now;
      conn->gather_at_most(kGather);
    }
    if (now - last_in >= kQuiet) return false;
    conn->wait_at_most(kQuiet);
    return true;
  }

  // OpenSSH sends a pty session's EOF and its exit status in either order, then the close.
  // Ending at the EOF would often miss the status and report a shell that exited as a dropped
  // channel (which the session manager reconnects), so the close ends the session; a server
  // that never closes gets a short grace.
  void on_eof() override {
    LOG_INFO("[SSH] [{}] channel EOF received", id);
    eof_seen = true;
    auto deadline = std::chrono::steady_clock::now() + kEofGrace;
    std::weak_ptr<SessionActor> wself = shared_from_this();
    conn->add_stepper([wself, deadline] {
      auto a = wself.lock();
      if (!a || a->ended) return true;
      if (std::chrono::steady_clock::now() < deadline && !a->conn->finishing()) return false;
      a->end(a->reason_after_eof());
      return true;
    });
  }
  void on_close() override {
    LOG_INFO("[SSH] [{}] channel close received", id);
    end(eof_seen ? reason_after_eof() : exit_status ? remote_exit_reason(*exit_status) : "channel closed");
  }
  std::string reason_after_eof() const { return exit_status ? remote_exit_reason(*exit_status) : "channel EOF"; }
  void on_exit_status(std::uint32_t code) override {
    LOG_INFO("[SSH] [{}] exit_status:{}", id, code);
    exit_status = code;
  }
  void on_connection_lost(const std::string& reason) override {
    LOG_INFO("[SSH] [{}] connection lost reason:{}", id, reason);
    end("channel closed");
  }

  void end(const std::string& reason) {
    if (!started) {
      if (!early_end) early_end = reason;
      return;
    }
    finish(reason);
  }

  void flush() {
    batch_began = SteadyTime{};
    if (!batch.has_data()) return;
    batch_bytes = 0;
    terminal.sender.deliver(batch);
  }

  void finish(const std::string& reason) {
    if (ended) return;
    ended = true;
    auto keep = shared_from_this();
    flush();
    for (std::string* carry : {&out_carry, &err_carry}) {
      if (!carry->empty()) {
        terminal.sender.deliver(StreamEvent::ssh_data(id, utf8::from_lossy(*carry)));
        carry->clear();
      }
    }
    LOG_INFO("[SSH] [{}] session actor ended reason:{}", id, reason);
    waker.reset();
    terminal_flow::unregister_gate(terminal.flow.get(), id, gate);
    std::optional<SessionEntry> removed;
    {
      // Only our own entry: a newer session may have taken the id meanwhile.
      std::unique_lock lk(registry->sessions_mu);
      auto it = registry->sessions.find(id);
      if (it != registry->sessions.end() && it->second.generation == generation) {
        removed = std::move(it->second);
        registry->sessions.erase(it);
      }
    }
    removed.reset();
    queue->close();                       // writers still waiting for room hear "channel closed"
    client->disconnect("session ended");  // SSH_MSG_DISCONNECT, reason 11 (by application)
    terminal.sender.deliver(StreamEvent::ssh_disconnected(id, reason));
    if (auto f = std::exchange(hooks.on_exit, nullptr)) f(reason);
  }
};

std::shared_ptr<SshService::InitialSizeSlot> SshService::initial_size_slot(const std::string& id) {
  std::lock_guard lk(registry_->sizes_mu);
  auto& slot = registry_->initial_sizes[id];
  if (!slot) slot = std::make_shared<InitialSizeSlot>();
  return slot;
}

void SshService::set_initial_size(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  auto slot = initial_size_slot(id);
  {
    std::lock_guard lk(slot->mu);
    slot->size = std::make_pair(cols, rows);
  }
  slot->notify();
}

std::optional<std::pair<std::uint16_t, std::uint16_t>> SshService::read_initial_size(const std::string& id) const {
  std::shared_ptr<InitialSizeSlot> slot;
  {
    std::lock_guard lk(registry_->sizes_mu);
    auto it = registry_->initial_sizes.find(id);
    if (it == registry_->initial_sizes.end()) return std::nullopt;
    slot = it->second;
  }
  std::lock_guard lk(slot->mu);
  return slot->size;
}

Status SshService::open_shell_notify(const std::string& id, std::uint16_t cols, std::uint16_t rows,
                                     ShellTerminal terminal, SshShellHooks hooks, std::stop_token stop,
                                     std::uint64_t staged_by) {
  LOG_INFO("[SSH] [{}] open_shell cols:{} rows:{}", id, cols, rows);
  StagingEntry staged;
  {
    std::unique_lock lk(registry_->staging_mu);
    auto it = registry_->staging.find(id);
    if (it == registry_->staging.end() || (staged_by != 0 && it->second.owner != staged_by))
      return failf("Session not found (not connected or already has shell): {}", id);
    staged = std::move(it->second);
    registry_->staging.erase(it);
  }
  std::shared_ptr<SshClient> client;
  {
    std::lock_guard lk(staged.handle->mu);
    client = std::move(staged.handle->client);
  }
  if (!client) return failf("SSH connection handle already consumed for session: {}", id);

  const SshLimits lim = limits();
  auto actor = std::make_shared<SessionActor>();
  actor->id = id;
  actor->registry = registry_;
  actor->client = client;
  actor->conn = client->connection();
  actor->queue = std::make_shared<CmdQueue>(kSessionQueueCapacity);
  actor->terminal = std::move(terminal);
  actor->hooks = std::move(hooks);
  actor->generation = registry_->next_generation++;
  actor->pause_limit = lim.flow_pause_limit;
  // The gate exists before any output can arrive, and before this call returns.
  actor->gate = terminal_flow::register_gate(actor->terminal.flow.get(), id);

  // On failure nothing stays behind: no entry, no gate, no actor, and the connection goes.
  auto abandon = [&](std::string text) -> Status {
    terminal_flow::unregister_gate(actor->terminal.flow.get(), id, actor->gate);
    client->disconnect("shell opening failed");
    return fail(std::move(text));
  };

  auto owner = client->open_owner_channel({SshConnection::ChannelKind::Session, {}, 0, {}, 0}, actor, lim.channel_open);
  if (!owner) return abandon("Failed to open channel: " + owner.error().message);
  SshChannel requests(actor->conn, *owner, nullptr);

  // The renderer's size when it has reported one (or does within a moment), else the caller's.
  auto slot = initial_size_slot(id);
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
  {
    std::lock_guard lk(slot->mu);
    size = slot->size;
  }
  if (!size && slot->wait_for(lim.initial_size_wait)) size = read_initial_size(id);
  const char* source = size ? "renderer" : "fallback";
  if (!size) size = std::make_pair(cols, rows);
  LOG_INFO("[SSH] [{}] request_pty cols:{} rows:{} source:{}", id, size->first, size->second, source);

  auto request_limits = [&] { return DialLimits::within(lim.channel_open); };
  if (auto pty = requests.request_pty(kTermType, size->first, size->second, request_limits()); !pty) {
    if (pty.error().message != "refused by server") return abandon("PTY request failed: " + pty.error().message);
    LOG_WARN("[SSH] [{}] pty request refused by server", id);
  }
  const std::pair<const char*, const char*> env[] = {
      {"COLORTERM", "truecolor"}, {"TERM_PROGRAM", "KesTerminal"}, {"TERM_PROGRAM_VERSION", kProductVersion}};
  for (const auto& [name, value] : env) {
    if (auto r = requests.request_env(name, value, request_limits()); !r && r.error().message != "refused by server") {
      LOG_DEBUG("[SSH] [{}] env {} not sent error:{}", id, name, r.error().message);
    }
  }
  if (auto shell = requests.request_shell(request_limits()); !shell) {
    return abandon("Shell request failed: " + shell.error().message);
  }
  if (stop.stop_requested()) return abandon("cancelled");
  LOG_DEBUG("[SSH] [{}] PTY shell opened", id);

  std::weak_ptr<SshConnection> wconn = actor->conn;
  std::weak_ptr<SessionActor> wactor = actor;
  CommandSender sender(actor->queue, [wconn, wactor] {
    if (auto c = wconn.lock()) {
      c->post([wactor] {
        if (auto a = wactor.lock(); a && a->started) a->pump();
      });
    }
  });
  std::optional<SessionEntry> replaced;
  {
    std::unique_lock lk(registry_->sessions_mu);
    // Checked under the lock: a caller that saw its stop and then disconnects finds us either
    // registered (and ends us) or never registering.
    if (stop.stop_requested()) {
      lk.unlock();
      return abandon("cancelled");
    }
    auto [it, inserted] = registry_->sessions.try_emplace(id);
    if (!inserted) replaced = std::move(it->second);
    it->second = SessionEntry{sender, staged.params, client, actor->generation, staged.owner};
  }
  replaced.reset();  // its actor ends with "command channel closed" once no sender is left

  auto owner_channel = *owner;
  auto started = actor->conn->call([actor, owner_channel] {
    actor->channel = owner_channel;
    actor->start();
  });
  requests.detach();
  if (!started) {
    // The connection ended before the actor could run: take back our entry.
    std::optional<SessionEntry> ours;
    {
      std::unique_lock lk(registry_->sessions_mu);
      auto it = registry_->sessions.find(id);
      if (it != registry_->sessions.end() && it->second.generation == actor->generation) {
        ours = std::move(it->second);
        registry_->sessions.erase(it);
      }
    }
    terminal_flow::unregister_gate(actor->terminal.flow.get(), id, actor->gate);
    return fail("Shell request failed: " + started.error().message);
  }
  return ok();
}

Status SshService::write(const std::string& id, std::string bytes) {
  if (utf8::is_valid(bytes) && command_coverage::reserved(bytes)) return fail(ssh_text::kCommandBodyUnavailable);
  LOG_DEBUG("[SSH] [{}] write bytes:{}", id, bytes.size());
  CommandSender sender;
  {
    std::shared_lock lk(registry_->sessions_mu);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end()) return failf("Session not found: {}", id);
    sender = it->second.sender;
  }
  std::size_t n = bytes.size();
  if (!sender.send(SessionCmd{SessionCmd::Kind::Write, std::move(bytes), 0, 0})) {
    LOG_WARN("[SSH] [{}] write failed bytes:{} error:{}", id, n, ssh_text::kQueueClosed);
    return failf("write channel send failed: {}", ssh_text::kQueueClosed);
  }
  return ok();
}

Status SshService::resize(const std::string& id, std::uint16_t cols, std::uint16_t rows) {
  LOG_DEBUG("[SSH] [{}] resize cols:{} rows:{}", id, cols, rows);
  CommandSender sender;
  {
    std::shared_lock lk(registry_->sessions_mu);
    auto it = registry_->sessions.find(id);
    if (it == registry_->sessions.end()) return failf("Session not found: {}", id);
    sender = it->second.sender;
  }
  if (!sender.send(SessionCmd{SessionCmd::Kind::Resize, {}, cols, rows})) {
    LOG_WARN("[SSH] [{}] resize failed cols:{} rows:{} error:{}", id, cols, rows, ssh_text::kQueueClosed);
    return failf("resize channel send failed: {}", ssh_text::kQueueClosed);
  }
  return ok();
}

}  // namespace kt
