// One inbound connection on its owner thread: key exchange, public-key admission, the channel
// callbacks and the pump that carries the connection's outbox onto its channels.
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <thread>

#include "kt/runtime/clock.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"
#include "mesh_ssh/descriptor_reserve.hpp"
#include "mesh_ssh/server_internal.hpp"
#include "mesh_ssh/sftp_handler.hpp"

namespace mesh_ssh {

void remove_bridge_logged(const std::shared_ptr<BridgeTable>& bridges, std::uint32_t ch, const char* reason) {
  std::optional<ChannelBridge> removed;
  {
    std::lock_guard lk(bridges->first);
    auto it = bridges->second.find(ch);
    if (it == bridges->second.end()) return;
    removed = std::move(it->second);
    bridges->second.erase(it);
  }
  if (auto* pty = std::get_if<PtyBridge>(&*removed)) {
    LOG_INFO("[MeshSSH] session closed channel:{} kind:pty reason:{} master_fd:{}", channel_name(ch), reason,
             pty->master_fd ? std::to_string(*pty->master_fd) : std::string("?"));
  } else {
    LOG_INFO("[MeshSSH] session closed channel:{} kind:pipe reason:{}", channel_name(ch), reason);
  }
}

namespace {

std::uint16_t clamp16(long v) { return static_cast<std::uint16_t>(std::clamp<long>(v, 0, 65535)); }

// Input of one channel waiting for its process, SFTP server or relay. Past it the channel's
// data stays in libssh, whose window then stays shut: the peer waits instead of the process
// holding whatever it sends.
constexpr std::size_t kChannelInputLimit = 1 << 20;
// A peer that sends this far past the window it was given is not waited for.
constexpr std::size_t kWindowOverrun = 8 << 20;
// Session channels one connection may hold open, as sshd's MaxSessions; forwarded connections
// are bounded by the key's budget alone (a browser behind -D opens a hundred at once).
constexpr std::size_t kMaxSessionChannels = 10;
// Past the cap, this many more are opened only to say why at their first request (a channel
// open failure carries no words through libssh); past those, the open is refused bare.
constexpr std::size_t kRefusedSessionChannels = 4;
constexpr std::string_view kSessionsAtCap =
    "This connection has 10 sessions open, the most one connection may have; close one of them or open "
    "another connection.";
static_assert(kMaxSessionChannels == 10, "the words name the cap");

class MeshSessionHandler;

struct Slot {
  MeshSessionHandler* handler = nullptr;
  std::uint32_t id = 0;
  bool forward = false;  // a direct-tcpip channel, else a session channel
  ssh_channel channel = nullptr;
  // What the channel holds of its key's budget, given back when it goes.
  std::shared_ptr<KeyBudget> budget;
  std::size_t charged = 0;
  bool has_process = false;
  // A session channel opened past a bound: its first shell, command or subsystem is answered
  // with these words.
  std::string_view refusal;
  ~Slot() {
    if (budget) budget->give_back(charged);
  }
  // Data libssh keeps for the channel because its input was full, and an end-of-file that
  // comes after it.
  std::size_t held = 0;
  bool eof_after_held = false;
  ssh_channel_callbacks_struct cb{};
  std::deque<OutOp> pending;
  std::size_t data_off = 0;
  bool local_closed = false;
  bool remote_closed = false;
};

class MeshSessionHandler {
 public:
  MeshSessionHandler(std::shared_ptr<ServerShared> shared, std::shared_ptr<const ServerSettings> settings,
                     ssh_session session, std::string peer, std::uint64_t id, std::shared_ptr<ParkedTable> parked,
                     std::shared_ptr<BridgeTable> bridges)
      : shared_(std::move(shared)),
        settings_(std::move(settings)),
        session_(session),
        peer_(std::move(peer)),
        id_(id),
        parked_(std::move(parked)),
        bridges_(std::move(bridges)),
        outbox_(std::make_shared<Outbox>()),
        room_(std::make_shared<OneShot>()),
        sftp_budget_(std::make_shared<SftpHandleBudget>()) {}

  ~MeshSessionHandler() {
    if (key_budget_) key_budget_->give_back(kConnectionDescriptors);
    outbox_->shut();
    for (auto& [ch, q] : streams_) q->close();
    streams_.clear();
    {
      std::unordered_map<std::uint32_t, ChannelBridge> gone;
      std::lock_guard lk(bridges_->first);
      gone.swap(bridges_->second);
    }
    ssh_disconnect(session_);
    ssh_free(session_);
    slots_.clear();
    std::lock_guard lk(shared_->access_mu);
    shared_->access.connections.erase(id_);
  }

  void run();

  // ---- admission ----
  bool is_authorized(ssh_key offered);
  bool require_access();
  int on_auth_pubkey(const char* user, ssh_key key, char state);
  void count_auth_attempt() {
    if (++auth_attempts_ > settings_->max_auth_attempts) disconnect_ = true;
  }
  // The wait before a refusal is the server's, not a stall of the peer's.
  void reject_delay() {
    set_busy(true);
    std::this_thread::sleep_for(settings_->auth_rejection_time);
    set_busy(false);
  }

  // ---- channels ----
  ssh_channel on_open_session();
  int on_message(ssh_message msg);
  int on_pty(Slot& s, const char* term, int cols, int rows, int pxw, int pxh);
  int on_env(Slot& s, const char* name, const char* value);
  int on_shell(Slot& s);
  int on_exec(Slot& s, const char* command);
  int on_subsystem(Slot& s, const char* name);
  int on_window_change(Slot& s, int cols, int rows, int pxw, int pxh);
  int on_data(Slot& s, void* data, std::uint32_t len, bool is_stderr);
  void on_eof(Slot& s);
  void set_busy(bool busy);
  void mark_kex_answered();
  void on_close(Slot& s);

  std::string peer_or_unknown() const { return peer_.empty() ? "?" : peer_; }
  bool disconnect_ = false;
  std::chrono::steady_clock::time_point last_activity_ = std::chrono::steady_clock::now();

 private:
  Slot& add_slot(ssh_channel ch, bool forward, std::size_t charged);
  // Takes `n` of the key's budget; past it the refusal of `what` is logged once.
  bool charge(std::size_t n, const char* what);
  // Refuses a shell, command or subsystem in words: the request is granted, and the channel
  // carries the words on its error output, exit status 255 and its end. (A refused request
  // would end OpenSSH's client before it wrote out what came with it.)
  int answer_in_words(Slot& s, std::string_view words);
  std::size_t open_slots(bool forward) const;
  // Where the channel's data goes; none when it has no taker (yet, or any more).
  std::shared_ptr<ChunkQueue> input_of(const Slot& s);
  // Hands what libssh kept for full inputs on once there is room.
  void release_held();
  void end_input(Slot& s);
  bool claim_parked(std::uint32_t ch, bool& found);
  int launch(Slot& s, bool is_shell, const std::string& command);
  // Carries queued output onto the channels; true when some of it could go on at once.
  bool pump();
  void reap_channels();

  std::shared_ptr<ServerShared> shared_;
  std::shared_ptr<const ServerSettings> settings_;
  ssh_session session_;
  std::string peer_;
  std::uint64_t id_;
  std::shared_ptr<ParkedTable> parked_;
  std::shared_ptr<BridgeTable> bridges_;
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<OneShot> room_;  // fires when a full input has room again
  std::shared_ptr<SftpHandleBudget> sftp_budget_;
  std::shared_ptr<KeyBudget> key_budget_;  // from authentication on
  std::string key_text_;
  ssh_counter_struct received_{};  // libssh counts every packet read into it
  std::uint64_t packets_seen_ = 0;
  std::unordered_map<std::uint32_t, PendingPty> pending_ptys_;
  std::unordered_map<std::uint32_t, EnvList> channel_env_;
  std::unordered_map<std::uint32_t, std::shared_ptr<ChunkQueue>> streams_;
  std::map<std::uint32_t, std::unique_ptr<Slot>> slots_;
  std::vector<std::function<void()>> start_after_reply_;
  std::uint32_t next_channel_ = 0;
  int auth_attempts_ = 0;
};

// ---- libssh trampolines ----
MeshSessionHandler* H(void* ud) { return static_cast<MeshSessionHandler*>(ud); }
Slot& S(void* ud) { return *static_cast<Slot*>(ud); }

int cb_auth_pubkey(ssh_session, const char* user, ssh_key_struct* key, char state, void* ud) {
  return H(ud)->on_auth_pubkey(user, key, state);
}
ssh_channel cb_open_session(ssh_session, void* ud) { return H(ud)->on_open_session(); }
int cb_message(ssh_session, ssh_message msg, void* ud) { return H(ud)->on_message(msg); }
int cb_pty(ssh_session, ssh_channel, const char* term, int w, int h, int pw, int ph, void* ud) {
  return S(ud).handler->on_pty(S(ud), term, w, h, pw, ph);
}
int cb_env(ssh_session, ssh_channel, const char* n, const char* v, void* ud) {
  return S(ud).handler->on_env(S(ud), n, v);
}
int cb_shell(ssh_session, ssh_channel, void* ud) { return S(ud).handler->on_shell(S(ud)); }
int cb_exec(ssh_session, ssh_channel, const char* c, void* ud) { return S(ud).handler->on_exec(S(ud), c); }
int cb_subsystem(ssh_session, ssh_channel, const char* n, void* ud) { return S(ud).handler->on_subsystem(S(ud), n); }
int cb_window(ssh_session, ssh_channel, int w, int h, int pw, int ph, void* ud) {
  return S(ud).handler->on_window_change(S(ud), w, h, pw, ph);
}
int cb_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* ud) {
  return S(ud).handler->on_data(S(ud), data, len, is_stderr != 0);
}
void cb_eof(ssh_session, ssh_channel, void* ud) { S(ud).handler->on_eof(S(ud)); }
void cb_close(ssh_session, ssh_channel, void* ud) { S(ud).handler->on_close(S(ud)); }
int cb_wake(socket_t, int, void*) { return 0; }

// ---- admission ----

bool MeshSessionHandler::is_authorized(ssh_key offered) {
  const KeyFingerprint fp = sha256_fingerprint(offered);
  {
    std::lock_guard lk(shared_->access_mu);
    const auto& allowed = shared_->access.allowed_fingerprints;
    if (allowed && !allowed->count(fp)) return false;
  }
  {
    std::shared_lock lk(shared_->keys_mu);
    if (shared_->authorized_pubkeys.empty()) {
      LOG_WARN("[MeshSSH] authorized_pubkeys empty — rejecting peer:{}", peer_or_unknown());
    } else {
      const std::string want = fp.text();
      for (const auto& line : shared_->authorized_pubkeys) {
        auto key = parse_public_line(line);
        if (!key) {
          LOG_WARN("[MeshSSH] authorized pubkey unparseable, skipping err:{}", key.error().message);
          continue;
        }
        if (sha256_fingerprint(key->get()).text() == want) return true;
      }
    }
  }
  std::shared_ptr<std::function<void()>> hook;
  {
    std::shared_lock lk(shared_->hook_mu);
    hook = shared_->unknown_key_handler;
  }
  if (!hook || !*hook) return false;
  {
    std::lock_guard lk(shared_->fire_mu);
    auto now = kt::clock().now();
    auto& last = shared_->last_unknown_key_fire;
    if (last && std::chrono::duration_cast<std::chrono::seconds>(now - *last).count() < 20) {
      LOG_DEBUG("[MeshSSH] unknown pubkey hook suppressed (cooldown)");
      return false;
    }
    last = now;
  }
  LOG_INFO("[MeshSSH] unknown pubkey offered peer:{} — firing on-demand refresh hook", peer_or_unknown());
  (*hook)();
  return false;
}

bool MeshSessionHandler::require_access() {
  std::lock_guard lk(shared_->access_mu);
  const auto& acc = shared_->access;
  auto it = acc.connections.find(id_);
  bool ok = it != acc.connections.end() && !it->second.revoked && it->second.fingerprint &&
            (!acc.allowed_fingerprints || acc.allowed_fingerprints->count(*it->second.fingerprint)) &&
            (!acc.authorized_fingerprints || acc.authorized_fingerprints->count(*it->second.fingerprint));
  if (!ok) disconnect_ = true;
  return ok;
}

void MeshSessionHandler::set_busy(bool busy) {
  std::lock_guard lk(shared_->access_mu);
  if (auto it = shared_->access.connections.find(id_); it != shared_->access.connections.end())
    it->second.server_busy = busy;
}

void MeshSessionHandler::mark_kex_answered() {
  std::lock_guard lk(shared_->access_mu);
  if (auto it = shared_->access.connections.find(id_); it != shared_->access.connections.end())
    it->second.kex_answered = true;
}

int MeshSessionHandler::on_auth_pubkey(const char* user, ssh_key key, char state) {
  last_activity_ = std::chrono::steady_clock::now();
  count_auth_attempt();
  if (disconnect_) return SSH_AUTH_DENIED;
  if (state == SSH_PUBLICKEY_STATE_NONE) return is_authorized(key) ? SSH_AUTH_SUCCESS : SSH_AUTH_DENIED;
  if (state != SSH_PUBLICKEY_STATE_VALID) {
    reject_delay();
    return SSH_AUTH_DENIED;
  }
  if (!is_authorized(key)) {
    LOG_WARN("[MeshSSH] auth rejected user:{} peer:{}", user, peer_or_unknown());
    reject_delay();
    return SSH_AUTH_DENIED;
  }
  bool refused = false;
  std::shared_ptr<KeyBudget> over_budget;
  const KeyFingerprint fp = sha256_fingerprint(key);
  {
    std::lock_guard lk(shared_->access_mu);
    auto& acc = shared_->access;
    auto it = acc.connections.find(id_);
    if (it == acc.connections.end()) {
      disconnect_ = true;
      return SSH_AUTH_DENIED;
    }
    if ((acc.allowed_fingerprints && !acc.allowed_fingerprints->count(fp)) ||
        (acc.authorized_fingerprints && !acc.authorized_fingerprints->count(fp)) || it->second.revoked) {
      refused = true;
    } else {
      std::erase_if(acc.key_budgets, [](const auto& e) { return e.second.expired(); });
      auto& slot = acc.key_budgets[fp];
      auto budget = slot.lock();
      if (!budget) slot = budget = std::make_shared<KeyBudget>(settings_->descriptors_per_key);
      if (!budget->take(kConnectionDescriptors)) {
        over_budget = std::move(budget);
      } else {
        budget->had_room();
        key_budget_ = budget;
        key_text_ = fp.text();
        sftp_budget_->bind_key(std::move(budget));
        it->second.fingerprint = fp;
        it->second.user = user;
        LOG_INFO("[MeshSSH] auth ok user:{} peer:{} fingerprint:{}", user, peer_or_unknown(), fp.text());
      }
    }
  }
  if (over_budget) {
    // Each one said: a refused connection costs the peer a whole handshake.
    LOG_WARN("[MeshSSH] key {} holds {} of its {} descriptors — refusing another connection peer:{}", fp.text(),
             over_budget->held(), over_budget->limit(), peer_or_unknown());
    // Said twice: as a banner, which the client shows, and as the reason of the disconnect.
    const std::string text(kKeyAtBudget);
    if (ssh_string banner = ssh_string_from_char((text + "\n").c_str())) {
      ssh_send_issue_banner(session_, banner);
      ssh_string_free(banner);
    }
    ssh_session_set_disconnect_message(session_, text.c_str());
    disconnect_ = true;
    return SSH_AUTH_DENIED;
  }
  if (refused) {
    reject_delay();
    return SSH_AUTH_DENIED;
  }
  return SSH_AUTH_SUCCESS;
}

// ---- channels ----

std::size_t MeshSessionHandler::open_slots(bool forward) const {
  std::size_t n = 0;
  for (const auto& [id, s] : slots_) n += s->forward == forward && !s->remote_closed ? 1 : 0;
  return n;
}

bool MeshSessionHandler::charge(std::size_t n, const char* what) {
  if (key_budget_->take(n)) {
    key_budget_->had_room();
    return true;
  }
  if (key_budget_->first_refusal())
    LOG_WARN("[MeshSSH] key {} holds {} of its {} descriptors — refusing {} peer:{}", key_text_, key_budget_->held(),
             key_budget_->limit(), what, peer_or_unknown());
  return false;
}

int MeshSessionHandler::answer_in_words(Slot& s, std::string_view words) {
  bool found = false;
  claim_parked(s.id, found);
  pending_ptys_.erase(s.id);
  channel_env_.erase(s.id);
  (void)outbox_->send_data(s.id, std::string(words) + "\n", true);
  (void)outbox_->send_exit_status(s.id, 255);
  (void)outbox_->send_eof(s.id);
  (void)outbox_->close_channel(s.id);
  return 0;
}

Slot& MeshSessionHandler::add_slot(ssh_channel ch, bool forward, std::size_t charged) {
  auto slot = std::make_unique<Slot>();
  slot->budget = key_budget_;
  slot->charged = charged;
  slot->handler = this;
  slot->id = next_channel_++;
  slot->forward = forward;
  slot->channel = ch;
  auto& cb = slot->cb;
  cb.userdata = slot.get();
  cb.channel_data_function = cb_data;
  cb.channel_eof_function = cb_eof;
  cb.channel_close_function = cb_close;
  cb.channel_pty_request_function = cb_pty;
  cb.channel_shell_request_function = cb_shell;
  cb.channel_pty_window_change_function = cb_window;
  cb.channel_exec_request_function = cb_exec;
  cb.channel_env_request_function = cb_env;
  cb.channel_subsystem_request_function = cb_subsystem;
  ssh_callbacks_init(&cb);
  ssh_set_channel_callbacks(ch, &cb);
  auto& ref = *slot;
  slots_[ref.id] = std::move(slot);
  return ref;
}

ssh_channel MeshSessionHandler::on_open_session() {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return nullptr;
  // Refused in words at the channel's first request; the connection stays.
  const std::size_t open = open_slots(false);
  if (open >= kMaxSessionChannels) {
    LOG_WARN("[MeshSSH] session channels at the cap of {} peer:{} — refusing another", kMaxSessionChannels,
             peer_or_unknown());
    if (open >= kMaxSessionChannels + kRefusedSessionChannels) return nullptr;
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) return nullptr;
    add_slot(ch, false, 0).refusal = kSessionsAtCap;
    return ch;
  }
  // Nothing is charged yet: the channel holds no descriptor until its process or SFTP server.
  ssh_channel ch = ssh_channel_new(session_);
  if (!ch) return nullptr;
  auto& slot = add_slot(ch, false, 0);
  std::lock_guard lk(parked_->first);
  parked_->second[slot.id] = ParkedChannel{};
  return ch;
}

int MeshSessionHandler::on_message(ssh_message msg) {
  last_activity_ = std::chrono::steady_clock::now();
  const int type = ssh_message_type(msg);
  const int sub = ssh_message_subtype(msg);
  if (type == SSH_REQUEST_AUTH) {
    count_auth_attempt();
    if (sub == SSH_AUTH_METHOD_PASSWORD || sub == SSH_AUTH_METHOD_INTERACTIVE) reject_delay();
    ssh_message_auth_set_methods(msg, SSH_AUTH_METHOD_PUBLICKEY);
    return 1;
  }
  if (type == SSH_REQUEST_CHANNEL_OPEN && sub == SSH_CHANNEL_DIRECT_TCPIP) {
    if (!require_access()) return 1;
    if (!peer_may_take_descriptors(kForwardDescriptors)) {
      LOG_WARN("[MeshSSH] descriptors at the peers' share — refusing a channel peer:{}", peer_or_unknown());
      return 1;
    }
    if (!charge(kForwardDescriptors, "a forwarded channel")) return 1;
    std::string target = fmt::format("{}:{}", ssh_message_channel_request_open_destination(msg),
                                     ssh_message_channel_request_open_destination_port(msg));
    LOG_INFO("[MeshSSH] direct-tcpip open target:{} origin:{}:{}", target,
             ssh_message_channel_request_open_originator(msg), ssh_message_channel_request_open_originator_port(msg));
    ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
    if (!ch) {
      key_budget_->give_back(kForwardDescriptors);
      return 0;
    }
    auto& slot = add_slot(ch, true, kForwardDescriptors);
    auto inbound = std::make_shared<ChunkQueue>();
    streams_[slot.id] = inbound;
    start_after_reply_.push_back([target, id = slot.id, inbound, outbox = outbox_] {
      std::thread(run_direct_tcpip, target, id, inbound, outbox).detach();
    });
    return 0;
  }
  return 1;
}

int MeshSessionHandler::on_pty(Slot& s, const char* term, int cols, int rows, int pxw, int pxh) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return -1;
  LOG_INFO("[MeshSSH] pty_request channel:{} term:{} cols:{} rows:{}", channel_name(s.id), term, cols, rows);
  PendingPty p;
  p.term = term && *term ? term : "xterm";
  p.rows = clamp16(rows);
  p.cols = clamp16(cols);
  p.pixel_width = clamp16(pxw);
  p.pixel_height = clamp16(pxh);
  pending_ptys_[s.id] = std::move(p);
  return 0;
}

int MeshSessionHandler::on_env(Slot& s, const char* name, const char* value) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return -1;
  auto& list = channel_env_[s.id];
  if (list.size() > 255) {
    LOG_WARN("[MeshSSH] env_request hit cap channel:{} name:{} (ignored)", channel_name(s.id), name);
    return 0;
  }
  list.emplace_back(name, value);
  LOG_DEBUG("[MeshSSH] env_request channel:{} name:{} bytes:{}", channel_name(s.id), name, std::strlen(value));
  return 0;
}

bool MeshSessionHandler::claim_parked(std::uint32_t ch, bool& found) {
  std::lock_guard lk(parked_->first);
  found = parked_->second.erase(ch) > 0;
  return true;
}

int MeshSessionHandler::launch(Slot& s, bool is_shell, const std::string& command) {
  bool found = false;
  claim_parked(s.id, found);
  std::optional<PendingPty> pty;
  if (auto it = pending_ptys_.find(s.id); it != pending_ptys_.end()) {
    pty = std::move(it->second);
    pending_ptys_.erase(it);
  }
  EnvList env;
  if (auto it = channel_env_.find(s.id); it != channel_env_.end()) {
    env = std::move(it->second);
    channel_env_.erase(it);
  }
  LaunchContext ctx{s.id, outbox_, bridges_};
  // A child takes its terminal or pipes, their duplicates and the wake-ups of its threads.
  if (!peer_may_take_descriptors(kProcessDescriptors)) {
    LOG_WARN("[MeshSSH] descriptors at the peers' share — refusing a process channel:{}", channel_name(s.id));
    return answer_in_words(s, kPeersShareTaken);
  }
  // A channel holds one process's share, however often it asks again.
  if (!s.has_process) {
    if (!charge(kProcessDescriptors, "a process")) return answer_in_words(s, kKeyAtBudget);
    s.charged += kProcessDescriptors;
    s.has_process = true;
  }
  bool ok;
  if (is_shell) {
    PendingPty p = pty.value_or(PendingPty{"dumb", 24, 80, 0, 0});
    LOG_INFO("[MeshSSH] shell_request channel:{} cols:{} rows:{} term:{} env_vars:{}", channel_name(s.id), p.cols,
             p.rows, p.term, env.size());
    ok = launch_pty(ctx, true, {}, p, env, start_after_reply_);
  } else {
    LOG_INFO("[MeshSSH] exec_request channel:{} pty:{} env_vars:{} cmd_bytes:{}", channel_name(s.id), pty.has_value(),
             env.size(), command.size());
    ok = pty ? launch_pty(ctx, false, command, *pty, env, start_after_reply_)
             : launch_pipe(ctx, command, env, start_after_reply_);
  }
  return ok ? 0 : 1;
}

int MeshSessionHandler::on_shell(Slot& s) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return 1;
  if (!s.refusal.empty()) return answer_in_words(s, s.refusal);
  return launch(s, true, {});
}

int MeshSessionHandler::on_exec(Slot& s, const char* command) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return 1;
  if (!s.refusal.empty()) return answer_in_words(s, s.refusal);
  return launch(s, false, kt::utf8::from_lossy(command ? command : ""));
}

int MeshSessionHandler::on_subsystem(Slot& s, const char* name) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return 1;
  LOG_INFO("[MeshSSH] subsystem_request channel:{} name:{}", channel_name(s.id), name);
  if (!s.refusal.empty()) return answer_in_words(s, s.refusal);
  if (std::string_view(name) != "sftp") {
    LOG_WARN("[MeshSSH] unknown subsystem name:{}", name);
    return 1;
  }
  bool found = false;
  claim_parked(s.id, found);
  if (!found) {
    LOG_WARN("[MeshSSH] sftp subsystem requested but channel:{} not parked", channel_name(s.id));
    return 1;
  }
  if (!peer_may_take_descriptors(kSftpDescriptors)) {
    LOG_WARN("[MeshSSH] descriptors at the peers' share — refusing sftp channel:{}", channel_name(s.id));
    return answer_in_words(s, kPeersShareTaken);
  }
  if (!charge(kSftpDescriptors, "an SFTP channel")) return answer_in_words(s, kKeyAtBudget);
  s.charged += kSftpDescriptors;
  auto inbound = std::make_shared<ChunkQueue>();
  streams_[s.id] = inbound;
  start_after_reply_.push_back([id = s.id, inbound, outbox = outbox_, budget = sftp_budget_] {
    std::thread(run_sftp, id, inbound, outbox, budget).detach();
  });
  return 0;
}

int MeshSessionHandler::on_window_change(Slot& s, int cols, int rows, int pxw, int pxh) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return -1;
  std::shared_ptr<PtyMaster> master;
  {
    std::lock_guard lk(bridges_->first);
    auto it = bridges_->second.find(s.id);
    if (it == bridges_->second.end()) return 0;
    auto* pty = std::get_if<PtyBridge>(&it->second);
    if (!pty) return 0;
    master = pty->master;
  }
  winsize ws{clamp16(rows), clamp16(cols), clamp16(pxw), clamp16(pxh)};
  std::lock_guard lk(master->mu);
  if (::ioctl(master->fd, TIOCSWINSZ, &ws) != 0) LOG_WARN("[MeshSSH] resize failed err:{}", std::strerror(errno));
  return 0;
}

std::shared_ptr<ChunkQueue> MeshSessionHandler::input_of(const Slot& s) {
  if (auto it = streams_.find(s.id); it != streams_.end()) return it->second;
  std::lock_guard lk(bridges_->first);
  auto it = bridges_->second.find(s.id);
  if (it == bridges_->second.end()) return nullptr;
  if (auto* pty = std::get_if<PtyBridge>(&it->second)) return pty->input_tx.queue();
  return std::get<PipeBridge>(it->second).stdin_tx.queue();
}

// libssh hands over everything it holds for the channel, what was left before included; what
// is not taken stays with it, and its window is given back only for what was taken.
int MeshSessionHandler::on_data(Slot& s, void* data, std::uint32_t len, bool is_stderr) {
  last_activity_ = std::chrono::steady_clock::now();
  if (!require_access()) return static_cast<int>(len);
  if (is_stderr) return static_cast<int>(len);  // a client's extended data goes nowhere
  auto input = input_of(s);
  if (!input || !input->has_receiver()) {
    s.held = 0;
    return static_cast<int>(len);  // no taker: dropped
  }
  if (input->queued() >= kChannelInputLimit) {
    if (len > kWindowOverrun) {
      LOG_WARN("[MeshSSH] peer:{} sends past its window channel:{} — disconnecting", peer_or_unknown(),
               channel_name(s.id));
      disconnect_ = true;
      return static_cast<int>(len);
    }
    if (s.held == 0) input->notify_room(room_, kChannelInputLimit);
    s.held = len;
    return 0;
  }
  input->push(std::string(static_cast<const char*>(data), len));
  s.held = 0;
  return static_cast<int>(len);
}

void MeshSessionHandler::release_held() {
  std::uint64_t v;
  (void)!::read(room_->efd, &v, sizeof v);
  for (auto& [id, slot] : slots_) {
    auto& s = *slot;
    if (s.held == 0 || s.remote_closed) continue;
    auto input = input_of(s);
    if (input && input->has_receiver() && input->queued() >= kChannelInputLimit) {
      input->notify_room(room_, kChannelInputLimit);
      continue;
    }
    if (!require_access()) return;
    // All of it at once: libssh widens the window again after a read, and what it still held
    // then would come on top of a full window.
    std::string bytes(s.held, '\0');
    const int n = ssh_channel_read_nonblocking(s.channel, bytes.data(), static_cast<std::uint32_t>(bytes.size()), 0);
    s.held = 0;
    if (n > 0 && input && input->has_receiver()) {
      bytes.resize(static_cast<std::size_t>(n));
      input->push(std::move(bytes));
    }
    if (s.eof_after_held) end_input(s);
  }
}

void MeshSessionHandler::on_eof(Slot& s) {
  last_activity_ = std::chrono::steady_clock::now();
  if (s.held > 0) {
    s.eof_after_held = true;  // the input ends after what libssh still holds
    return;
  }
  end_input(s);
}

void MeshSessionHandler::end_input(Slot& s) {
  s.eof_after_held = false;
  if (auto it = streams_.find(s.id); it != streams_.end()) {
    it->second->close();
    return;
  }
  std::lock_guard lk(bridges_->first);
  auto it = bridges_->second.find(s.id);
  if (it == bridges_->second.end()) return;
  if (auto* pipe = std::get_if<PipeBridge>(&it->second); pipe && pipe->stdin_tx) {
    pipe->stdin_tx.reset();
    LOG_DEBUG("[MeshSSH] channel_eof closed exec stdin channel:{}", channel_name(s.id));
  }
}

void MeshSessionHandler::on_close(Slot& s) {
  last_activity_ = std::chrono::steady_clock::now();
  remove_bridge_logged(bridges_, s.id, "channel-close");
  bool removed = false;
  {
    std::lock_guard lk(parked_->first);
    removed = parked_->second.erase(s.id) > 0;
  }
  if (removed) LOG_DEBUG("[MeshSSH] channel_close dropped parked channel:{}", channel_name(s.id));
  pending_ptys_.erase(s.id);
  channel_env_.erase(s.id);
  if (auto it = streams_.find(s.id); it != streams_.end()) {
    it->second->close();
    streams_.erase(it);
  }
  s.remote_closed = true;
  s.held = 0;
  outbox_->mark_dead(s.id);
}

// ---- the pump ----

bool MeshSessionHandler::pump() {
  auto taken = outbox_->take();
  // Output counts as activity as much as input: a long download or a log tail with no input
  // is not idle.
  if (!taken.empty()) last_activity_ = std::chrono::steady_clock::now();
  for (auto& op : taken) {
    auto it = slots_.find(op.channel);
    if (it == slots_.end() || it->second->remote_closed || it->second->local_closed) continue;
    it->second->pending.push_back(std::move(op));
  }
  bool ready = false;
  for (auto& [id, slot] : slots_) {
    auto& s = *slot;
    while (!s.pending.empty()) {
      if (s.remote_closed || s.local_closed) {
        s.pending.clear();
        break;
      }
      auto& op = s.pending.front();
      if (op.kind == OutOp::Kind::Data || op.kind == OutOp::Kind::Stderr) {
        // As much as the peer's window takes now; libssh buffers what the socket cannot take yet.
        bool failed = false;
        while (s.data_off < op.bytes.size()) {
          const std::uint32_t win = ssh_channel_window_size(s.channel);
          if (win == 0) break;
          const std::size_t left = op.bytes.size() - s.data_off;
          const auto n = static_cast<std::uint32_t>(std::min<std::size_t>({left, win, 1u << 20}));
          const char* at = op.bytes.data() + s.data_off;
          const int rc = op.kind == OutOp::Kind::Data ? ssh_channel_write(s.channel, at, n)
                                                      : ssh_channel_write_stderr(s.channel, at, n);
          if (rc < 0) {
            failed = true;
            break;
          }
          if (rc == 0) break;
          s.data_off += static_cast<std::size_t>(rc);
          outbox_->credit(id, static_cast<std::size_t>(rc));
        }
        if (failed) {
          s.pending.clear();
          outbox_->mark_dead(id);
          break;
        }
        if (s.data_off < op.bytes.size()) break;  // the window is shut: wait for the peer's adjust
        s.data_off = 0;
      } else if (op.kind == OutOp::Kind::ExitStatus) {
        ssh_channel_request_send_exit_status(s.channel, static_cast<int>(op.code));
      } else if (op.kind == OutOp::Kind::Eof) {
        ssh_channel_send_eof(s.channel);
      } else {
        ssh_channel_close(s.channel);
        s.local_closed = true;
        outbox_->mark_dead(id);
      }
      if (!s.pending.empty()) s.pending.pop_front();
    }
    // libssh may have read the peer's window adjust while it wrote, leaving nothing for the next
    // poll to wake on: a slot that could go on must not wait for the poll's time-out.
    if (!s.pending.empty() && !s.remote_closed && !s.local_closed && ssh_channel_window_size(s.channel) > 0)
      ready = true;
  }
  return ready;
}

void MeshSessionHandler::reap_channels() {
  for (auto it = slots_.begin(); it != slots_.end();) {
    auto& s = *it->second;
    if (s.remote_closed) {
      if (!s.local_closed) ssh_channel_close(s.channel);
      ssh_channel_free(s.channel);
      it = slots_.erase(it);
    } else {
      ++it;
    }
  }
}

void MeshSessionHandler::run() {
  ssh_server_callbacks_struct server_cb{};
  server_cb.userdata = this;
  server_cb.auth_pubkey_function = cb_auth_pubkey;
  server_cb.channel_open_request_session_function = cb_open_session;
  ssh_callbacks_init(&server_cb);
  ssh_set_server_callbacks(session_, &server_cb);
  ssh_set_message_callback(session_, cb_message, this);
  ssh_set_auth_methods(session_, SSH_AUTH_METHOD_PUBLICKEY);
  ssh_set_counters(session_, nullptr, &received_);
  // The callbacks go in first: a client's first auth request can arrive with the key exchange.
  // The exchange goes a step at a time, so that the registry learns when the peer's own
  // key-exchange message has been answered (its KEXINIT and its key share are two packets).
  ssh_set_blocking(session_, 0);
  int kex = SSH_AGAIN;
  bool answered = false;
  while ((kex = ssh_handle_key_exchange(session_)) == SSH_AGAIN) {
    if (!answered && received_.in_packets >= 2) {
      answered = true;
      mark_kex_answered();
    }
    pollfd p{ssh_get_fd(session_), POLLIN, 0};
    (void)::poll(&p, 1, 200);
  }
  if (kex != SSH_OK) {
    LOG_DEBUG("[MeshSSH] SSH handshake ended error:{}", ssh_get_error(session_));
    return;
  }
  if (!answered) mark_kex_answered();

  ssh_event ev = ssh_event_new();
  ssh_event_add_session(ev, session_);
  ssh_event_add_fd(ev, outbox_->fd(), POLLIN, cb_wake, nullptr);
  ssh_event_add_fd(ev, room_->efd, POLLIN, cb_wake, nullptr);
  int timeout_ms = 1000;
  while (!disconnect_) {
    int rc = ssh_event_dopoll(ev, timeout_ms);
    // Every packet read is activity: keepalives, window adjusts and ignored messages as much
    // as channel data.
    if (received_.in_packets != packets_seen_) {
      packets_seen_ = received_.in_packets;
      last_activity_ = std::chrono::steady_clock::now();
    }
    for (auto& f : std::exchange(start_after_reply_, {})) f();
    release_held();
    if (rc == SSH_ERROR || (ssh_get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR))) {
      if (rc == SSH_ERROR) LOG_DEBUG("[MeshSSH] SSH session ended error:{}", ssh_get_error(session_));
      break;
    }
    timeout_ms = pump() ? 0 : 1000;
    reap_channels();
    if (std::chrono::steady_clock::now() - last_activity_ > settings_->inactivity_timeout) {
      LOG_DEBUG("[MeshSSH] SSH session ended error:inactivity timeout");
      break;
    }
  }
  ssh_event_remove_fd(ev, room_->efd);
  ssh_event_remove_fd(ev, outbox_->fd());
  ssh_event_remove_session(ev, session_);
  ssh_event_free(ev);
}

}  // namespace

void run_connection(std::shared_ptr<ServerShared> shared, std::shared_ptr<const ServerSettings> settings,
                    ssh_session session, std::string peer, std::uint64_t connection_id,
                    std::shared_ptr<ParkedTable> parked, std::shared_ptr<BridgeTable> bridges) {
  block_sigpipe();
  MeshSessionHandler h(std::move(shared), std::move(settings), session, std::move(peer), connection_id,
                       std::move(parked), std::move(bridges));
  h.run();
}

}  // namespace mesh_ssh
