#include "app/services/sftp/sftp_client.hpp"

#include <cstring>
#include <future>

#include "logger_qm.hpp"

namespace kt::sftp {
namespace {

// Replies larger than this break the session (the server never sends more than it announced).
constexpr std::uint32_t kMaxPacket = 4u * 1024 * 1024;

std::uint32_t get_be32(const char* p) {
  auto u = reinterpret_cast<const unsigned char*>(p);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) | u[3];
}

bool take_u32(std::string_view& in, std::uint32_t& v) {
  if (in.size() < 4) return false;
  v = get_be32(in.data());
  in.remove_prefix(4);
  return true;
}

bool take_u64(std::string_view& in, std::uint64_t& v) {
  std::uint32_t hi = 0, lo = 0;
  if (!take_u32(in, hi) || !take_u32(in, lo)) return false;
  v = (std::uint64_t{hi} << 32) | lo;
  return true;
}

bool take_str(std::string_view& in, std::string_view& s) {
  std::uint32_t n = 0;
  if (!take_u32(in, n) || in.size() < n) return false;
  s = in.substr(0, n);
  in.remove_prefix(n);
  return true;
}

RequestError err(std::string text) { return RequestError{std::move(text), std::nullopt}; }

// A STATUS reply as an error (or success for OK).
Res<void> status_of(std::string_view body) {
  std::uint32_t code = 0;
  if (!take_u32(body, code)) return std::unexpected(err("malformed status reply"));
  if (code == kOk) return {};
  std::string_view msg;
  if (!take_str(body, msg)) msg = {};
  return std::unexpected(RequestError{fmt::format("{}: {}", status_name(code), msg), code});
}

Res<void> expect_status(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type != kStatus) return std::unexpected(err(kUnexpected));
  return status_of(r->body);
}

Res<std::string> expect_handle(Res<Reply> r) {
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    auto s = status_of(r->body);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(err(kUnexpected));
  }
  if (r->type != kHandle) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body, h;
  if (!take_str(in, h)) return std::unexpected(err("malformed handle reply"));
  return std::string(h);
}

Res<std::vector<NameEntry>> parse_names(std::string_view in) {
  std::uint32_t count = 0;
  if (!take_u32(in, count)) return std::unexpected(err("malformed name reply"));
  std::vector<NameEntry> out;
  out.reserve(std::min<std::uint32_t>(count, 4096));
  for (std::uint32_t i = 0; i < count; ++i) {
    std::string_view name, longname;
    if (!take_str(in, name) || !take_str(in, longname)) return std::unexpected(err("malformed name reply"));
    auto attrs = parse_attrs(in);
    if (!attrs) return std::unexpected(err(attrs.error().message));
    out.push_back(NameEntry{std::string(name), std::string(longname), *attrs});
  }
  return out;
}

}  // namespace

std::string status_name(std::uint32_t code) {
  static constexpr const char* kNames[] = {
      "Ok",          "Eof",           "No such file",    "Permission denied",    "Failure",
      "Bad message", "No connection", "Connection lost", "Operation unsupported"};
  if (code < std::size(kNames)) return kNames[code];
  return fmt::format("Unknown status {}", code);
}

void put_u32(std::string& out, std::uint32_t v) {
  char b[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  out.append(b, 4);
}
void put_u64(std::string& out, std::uint64_t v) {
  put_u32(out, static_cast<std::uint32_t>(v >> 32));
  put_u32(out, static_cast<std::uint32_t>(v));
}
void put_str(std::string& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.append(s);
}

Result<Attrs> parse_attrs(std::string_view& in) {
  Attrs a;
  std::uint32_t flags = 0;
  if (!take_u32(in, flags)) return fail("malformed attributes");
  auto need32 = [&](std::optional<std::uint32_t>& v) {
    std::uint32_t x = 0;
    if (!take_u32(in, x)) return false;
    v = x;
    return true;
  };
  if (flags & 0x1) {
    std::uint64_t size = 0;
    if (!take_u64(in, size)) return fail("malformed attributes");
    a.size = size;
  }
  if ((flags & 0x2) && (!need32(a.uid) || !need32(a.gid))) return fail("malformed attributes");
  if ((flags & 0x4) && !need32(a.permissions)) return fail("malformed attributes");
  if ((flags & 0x8) && (!need32(a.atime) || !need32(a.mtime))) return fail("malformed attributes");
  if (flags & 0x80000000u) {
    std::uint32_t n = 0;
    if (!take_u32(in, n)) return fail("malformed attributes");
    for (std::uint32_t i = 0; i < n; ++i) {
      std::string_view k, v;
      if (!take_str(in, k) || !take_str(in, v)) return fail("malformed attributes");
    }
  }
  return a;
}

// What a request came to; guarded by the core's lock.
struct Outcome {
  std::optional<Res<Reply>> value;
};

// The channel's sink on the owner thread and the table of requests in flight.
struct ClientCore final : ChannelEvents {
  using Clock = std::chrono::steady_clock;
  struct InFlight {
    std::shared_ptr<Outcome> outcome;
    Clock::time_point sent;
  };

  Client::Options options;
  std::shared_ptr<SshConnection> conn;
  std::shared_ptr<OwnerChannel> channel;  // set once open; released with the client

  std::mutex mu;
  std::condition_variable settled;                  // a request was answered, failed or timed out
  std::map<std::uint32_t, InFlight> pending;        // by id: the first one is the oldest unanswered
  Clock::time_point head_since{};                   // when the first one became the first
  std::optional<std::promise<Res<Reply>>> version;  // the INIT's answer has no request id
  std::uint32_t next_id = 1;
  std::optional<std::string> broken;
  std::string inbound;  // owner thread only

  std::size_t on_data(std::string_view bytes, bool is_stderr) override {
    if (is_stderr) return bytes.size();
    inbound.append(bytes);
    std::size_t at = 0;
    while (inbound.size() - at >= 5) {
      std::uint32_t len = get_be32(inbound.data() + at);
      if (len == 0 || len > kMaxPacket) {
        fail_all(fmt::format("I/O: reply of {} bytes breaks the protocol", len));
        inbound.clear();
        return bytes.size();
      }
      if (inbound.size() - at < 4 + std::size_t{len}) break;
      auto type = static_cast<std::uint8_t>(inbound[at + 4]);
      std::string_view body(inbound.data() + at + 5, len - 1);
      at += 4 + std::size_t{len};
      deliver(type, body);
    }
    inbound.erase(0, at);
    return bytes.size();
  }
  void on_eof() override { fail_all("I/O: the server ended the SFTP session"); }
  void on_close() override { fail_all("I/O: channel closed"); }
  void on_connection_lost(const std::string& reason) override { fail_all("I/O: " + reason); }

  // Removes a request from the table; the next one's limit starts at `at` if it was the first.
  void settle(std::map<std::uint32_t, InFlight>::iterator it, Res<Reply> value, Clock::time_point at) {
    if (it == pending.begin()) head_since = at;
    it->second.outcome->value = std::move(value);
    pending.erase(it);
  }

  void deliver(std::uint8_t type, std::string_view body) {
    std::optional<std::promise<Res<Reply>>> v;
    {
      std::lock_guard lk(mu);
      if (type == kVersion) {
        v = std::move(version);
        version.reset();
      } else {
        if (body.size() < 4) return;
        auto it = pending.find(get_be32(body.data()));
        if (it == pending.end()) return;  // it timed out meanwhile
        body.remove_prefix(4);
        settle(it, Reply{type, std::string(body)}, Clock::now());
      }
    }
    settled.notify_all();
    if (v) v->set_value(Reply{type, std::string(body)});
  }

  void fail_all(const std::string& text) {
    std::optional<std::promise<Res<Reply>>> v;
    {
      std::lock_guard lk(mu);
      if (!broken) broken = text;
      for (auto& [id, f] : pending) f.outcome->value = std::unexpected(err(text));
      pending.clear();
      v = std::move(version);
      version.reset();
    }
    settled.notify_all();
    if (v) v->set_value(std::unexpected(err(text)));
  }

  Clock::time_point head_deadline() const {
    const auto& head = pending.begin()->second;
    return std::max(head.sent, head_since) + options.request_timeout;
  }

  // Times out the oldest requests whose limit has passed (under mu); whether any did.
  bool expire(Clock::time_point now) {
    bool any = false;
    while (!pending.empty()) {
      auto deadline = head_deadline();
      if (now < deadline) break;
      settle(pending.begin(), std::unexpected(err(kTimeout)), deadline);
      any = true;
    }
    return any;
  }

  Res<Reply> wait(const Outcome& outcome) {
    std::unique_lock lk(mu);
    for (;;) {
      if (outcome.value) return *outcome.value;
      if (expire(Clock::now())) {
        settled.notify_all();
        continue;
      }
      // Ours is in the table, so the table is not empty: wake when its first one's time is up.
      settled.wait_until(lk, head_deadline());
    }
  }

  // Queues a packet behind every earlier one on the channel.
  void write(std::string packet) {
    auto ch = channel;
    std::weak_ptr<ClientCore> self = shared_from_this_core();
    bool posted = conn->post([ch, self, packet = std::move(packet)]() mutable {
      ch->write(std::move(packet), SteadyTime::max(), [self](Status s) {
        if (s) return;
        if (auto c = self.lock()) c->fail_all("I/O: " + s.error().message);
      });
    });
    if (!posted) fail_all(std::string("I/O: ") + kConnectionClosed);
  }

  std::weak_ptr<ClientCore> weak_self;
  std::shared_ptr<ClientCore> shared_from_this_core() { return weak_self.lock(); }
};

Res<Reply> Pending::wait() {
  if (!outcome_) return std::unexpected(err("no request"));
  if (!core_) return *outcome_->value;  // answered when sent
  return core_->wait(*outcome_);
}

Result<std::shared_ptr<Client>> Client::open_channel(const SshClient& via, std::chrono::milliseconds limit,
                                                     Options options, std::shared_ptr<SshClient> keep_alive) {
  auto core = std::make_shared<Core>();
  core->weak_self = core;
  core->options = std::move(options);
  core->conn = via.connection();
  // open_owner_channel is not const; the handle is only used to reach the connection.
  auto owner = TRY(
      const_cast<SshClient&>(via).open_owner_channel({SshConnection::ChannelKind::Session, {}, 0, {}, 0}, core, limit));
  core->channel = std::move(owner);
  std::shared_ptr<Client> c(new Client());
  c->core_ = std::move(core);
  c->keep_alive_ = std::move(keep_alive);
  return c;
}

Status Client::request_subsystem() {
  auto ch = core_->channel;
  std::weak_ptr<Core> weak = core_;
  bool posted = core_->conn->post([ch, weak] {
    ch->request(
        "subsystem", [](ssh_channel raw) { return ssh_channel_request_subsystem(raw, "sftp"); }, SteadyTime::max(),
        [weak](Status s) {
          if (s) return;
          if (auto c = weak.lock()) c->fail_all("I/O: subsystem request failed: " + s.error().message);
        });
  });
  if (!posted) return fail(kConnectionClosed);
  return ok();
}

Status Client::init() {
  std::future<Res<Reply>> answer;
  {
    std::lock_guard lk(core_->mu);
    if (core_->broken) return fail(*core_->broken);
    core_->version.emplace();
    answer = core_->version->get_future();
  }
  std::string pkt;
  put_u32(pkt, 5);
  pkt.push_back(static_cast<char>(kInit));
  put_u32(pkt, 3);
  core_->write(std::move(pkt));
  if (answer.wait_for(core_->options.request_timeout) != std::future_status::ready) {
    std::lock_guard lk(core_->mu);
    core_->version.reset();
    return fail(kTimeout);
  }
  auto r = answer.get();
  if (!r) return fail(r.error().text);
  std::string_view in = r->body;
  std::uint32_t version = 0;
  if (!take_u32(in, version)) return fail("malformed version reply");
  if (version != 3) return failf("unsupported SFTP version {}", version);
  bool has_limits = false;
  while (!in.empty()) {
    std::string_view name, data;
    if (!take_str(in, name) || !take_str(in, data)) break;
    if (name == "limits@openssh.com") has_limits = true;
  }
  if (has_limits) {
    // max-packet, max-read, max-write, max-open-handles.
    auto lim = send(200, [] {
      std::string p;
      put_str(p, "limits@openssh.com");
      return p;
    }());
    auto reply = lim.wait();
    if (reply && reply->type == 201) {
      std::string_view b = reply->body;
      std::uint64_t packet = 0, rd = 0, wr = 0, handles = 0;
      if (take_u64(b, packet) && take_u64(b, rd) && take_u64(b, wr) && take_u64(b, handles)) {
        if (rd >= 1024) max_read_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(rd, kMaxPacket - 1024));
        if (wr >= 1024) max_write_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(wr, kMaxPacket - 1024));
      }
    }
  }
  return ok();
}

Client::~Client() {
  if (core_) {
    core_->fail_all("I/O: SFTP session closed");
    if (core_->channel) {
      core_->conn->post([ch = core_->channel] { ch->release(); });
      // The channel holds the core as its sink: letting go here keeps the two from holding each
      // other when the connection is already gone and the release never runs.
      core_->channel.reset();
    }
  }
}

std::optional<std::string> Client::broken() const {
  std::lock_guard lk(core_->mu);
  return core_->broken;
}

Pending Client::send(std::uint8_t type, std::string payload) {
  Pending p;
  p.outcome_ = std::make_shared<Outcome>();
  std::uint32_t id = 0;
  std::string pkt;
  {
    std::lock_guard lk(core_->mu);
    if (core_->broken) {
      p.outcome_->value = std::unexpected(err(*core_->broken));
      return p;
    }
    id = core_->next_id++;
    core_->pending.emplace(id, Core::InFlight{p.outcome_, Core::Clock::now()});
  }
  p.core_ = core_;
  pkt.reserve(9 + payload.size());
  put_u32(pkt, static_cast<std::uint32_t>(5 + payload.size()));
  pkt.push_back(static_cast<char>(type));
  put_u32(pkt, id);
  pkt.append(payload);
  core_->write(std::move(pkt));
  return p;
}

Res<std::string> Client::open(std::string_view path, std::uint32_t flags) {
  std::string p;
  put_str(p, path);
  put_u32(p, flags);
  put_u32(p, 0);  // no attributes: the server picks the permissions
  return expect_handle(send(kOpen, std::move(p)).wait());
}

Res<void> Client::close(std::string_view handle) {
  std::string p;
  put_str(p, handle);
  return expect_status(send(kClose, std::move(p)).wait());
}

Res<Attrs> Client::stat(std::string_view path) {
  std::string p;
  put_str(p, path);
  auto r = send(kStat, std::move(p)).wait();
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    auto s = status_of(r->body);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(err(kUnexpected));
  }
  if (r->type != kAttrs) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body;
  auto a = parse_attrs(in);
  if (!a) return std::unexpected(err(a.error().message));
  return *a;
}

Res<std::string> Client::opendir(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_handle(send(kOpendir, std::move(p)).wait());
}

Res<std::optional<std::vector<NameEntry>>> Client::readdir(std::string_view handle) {
  std::string p;
  put_str(p, handle);
  auto r = send(kReaddir, std::move(p)).wait();
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    std::string_view b = r->body;
    std::uint32_t code = 0;
    if (take_u32(b, code) && code == kEof) return std::optional<std::vector<NameEntry>>{};
    auto s = status_of(r->body);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(err(kUnexpected));
  }
  if (r->type != kName) return std::unexpected(err(kUnexpected));
  auto names = parse_names(r->body);
  if (!names) return std::unexpected(names.error());
  return std::optional<std::vector<NameEntry>>(std::move(*names));
}

Res<void> Client::mkdir(std::string_view path) {
  std::string p;
  put_str(p, path);
  put_u32(p, 0);
  return expect_status(send(kMkdir, std::move(p)).wait());
}

Res<void> Client::remove(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_status(send(kRemove, std::move(p)).wait());
}

Res<void> Client::rmdir(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_status(send(kRmdir, std::move(p)).wait());
}

Res<void> Client::rename(std::string_view from, std::string_view to) {
  std::string p;
  put_str(p, from);
  put_str(p, to);
  return expect_status(send(kRename, std::move(p)).wait());
}

Res<std::string> Client::realpath(std::string_view path) {
  std::string p;
  put_str(p, path);
  auto r = send(kRealpath, std::move(p)).wait();
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    auto s = status_of(r->body);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(err(kUnexpected));
  }
  if (r->type != kName) return std::unexpected(err(kUnexpected));
  auto names = parse_names(r->body);
  if (!names) return std::unexpected(names.error());
  if (names->empty()) return std::unexpected(err("no file"));
  return names->front().filename;
}

Pending Client::send_read(std::string_view handle, std::uint64_t offset, std::uint32_t len) {
  std::string p;
  put_str(p, handle);
  put_u64(p, offset);
  put_u32(p, len);
  return send(kRead, std::move(p));
}

Pending Client::send_write(std::string_view handle, std::uint64_t offset, std::string_view data) {
  std::string p;
  p.reserve(handle.size() + data.size() + 16);
  put_str(p, handle);
  put_u64(p, offset);
  put_str(p, data);
  return send(kWrite, std::move(p));
}

Res<std::string> Client::read_reply(Res<Reply> r, std::uint32_t asked, bool& eof) {
  eof = false;
  if (!r) return std::unexpected(r.error());
  if (r->type == kStatus) {
    std::string_view b = r->body;
    std::uint32_t code = 0;
    if (take_u32(b, code) && code == kEof) {
      eof = true;
      return std::string();
    }
    auto s = status_of(r->body);
    if (!s) return std::unexpected(s.error());
    return std::unexpected(err(kUnexpected));
  }
  if (r->type != kData) return std::unexpected(err(kUnexpected));
  std::string_view in = r->body, data;
  // Exactly the declared string, and never more than was asked for: bytes a server adds after
  // it, or beyond the request, are not file data.
  if (!take_str(in, data) || !in.empty() || data.size() > asked) return std::unexpected(err("malformed data reply"));
  // The payload sits at offset 4 of the body: hand it over without a second copy.
  std::string out = std::move(r->body);
  out.erase(0, 4);
  return out;
}

Res<void> Client::status_reply(Res<Reply> r) { return expect_status(std::move(r)); }

}  // namespace kt::sftp
