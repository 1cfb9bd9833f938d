#include "app/services/sftp/sftp_client.hpp"

#include <cstring>
#include <future>

#include "logger_qm.hpp"

namespace kt::sftp {
namespace {

RequestError err(std::string text) { return RequestError{std::move(text), std::nullopt}; }

// The sending window kept open on the channel (OpenSSH's client keeps 2 MiB).
constexpr std::uint32_t kChannelWindow = 4u << 20;

}  // namespace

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
  ReplyFramer framer;  // owner thread only

  std::size_t on_data(std::string_view bytes, bool is_stderr) override {
    if (is_stderr) return bytes.size();
    if (auto fault = framer.push(bytes, [this](std::uint8_t type, std::optional<std::uint32_t> first,
                                               std::string& rest) { deliver(type, first, rest); }))
      fail_all(*fault);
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

  // `rest` is the reply's body after the request id (taken, not copied).
  void deliver(std::uint8_t type, std::optional<std::uint32_t> first, std::string& rest) {
    std::optional<std::promise<Res<Reply>>> v;
    {
      std::lock_guard lk(mu);
      if (type == kVersion) {
        v = std::move(version);
        version.reset();
      } else {
        if (!first) return;
        auto it = pending.find(*first);
        if (it == pending.end()) return;  // it timed out meanwhile
        settle(it, Reply{type, std::move(rest)}, Clock::now());
      }
    }
    settled.notify_all();
    if (!v) return;
    // The version's body is whole: its number, then the extensions.
    std::string body;
    if (first) put_u32(body, *first);
    body += rest;
    v->set_value(Reply{type, std::move(body)});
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

  Res<Reply> wait(Outcome& outcome) {
    std::unique_lock lk(mu);
    for (;;) {
      if (outcome.value) return std::move(*outcome.value);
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
    if (!posted) fail_all("I/O: " + conn->closed_text());
  }

  std::weak_ptr<ClientCore> weak_self;
  std::shared_ptr<ClientCore> shared_from_this_core() { return weak_self.lock(); }
};

Res<Reply> Pending::wait() && {
  if (!outcome_) return std::unexpected(err("no request"));
  if (!core_) return std::move(*outcome_->value);  // answered when sent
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
  // A download streams replies as fast as the server reads the file: the window is what keeps
  // its SSH process busy between our reads.
  core->conn->post([ch = owner] { ch->keep_window_open(kChannelWindow); });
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
  if (!posted) return fail(core_->conn->closed_text());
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
  if (TRY(read_version(r->body))) {
    auto lim = send(200, [] {
      std::string p;
      put_str(p, "limits@openssh.com");
      return p;
    }());
    auto reply = std::move(lim).wait();
    if (reply && reply->type == 201) {
      auto limits = read_limits(reply->body, {max_read_, max_write_});
      max_read_ = limits.max_read;
      max_write_ = limits.max_write;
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

namespace {

// Room at the front of a packet for its length, type and request id, filled in when it is sent.
constexpr std::size_t kHeadRoom = 9;

}  // namespace

Pending Client::send(std::uint8_t type, std::string payload) {
  std::string packet;
  packet.reserve(kHeadRoom + payload.size());
  packet.resize(kHeadRoom);
  packet.append(payload);
  return send_packet(type, std::move(packet));
}

Pending Client::send_packet(std::uint8_t type, std::string packet) {
  Pending p;
  p.outcome_ = std::make_shared<Outcome>();
  std::uint32_t id = 0;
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
  store_u32(packet.data(), static_cast<std::uint32_t>(packet.size() - 4));
  packet[4] = static_cast<char>(type);
  store_u32(packet.data() + 5, id);
  core_->write(std::move(packet));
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
  return expect_attrs(send(kStat, std::move(p)).wait());
}

Res<std::string> Client::opendir(std::string_view path) {
  std::string p;
  put_str(p, path);
  return expect_handle(send(kOpendir, std::move(p)).wait());
}

Res<std::optional<std::vector<NameEntry>>> Client::readdir(std::string_view handle) {
  std::string p;
  put_str(p, handle);
  return expect_names_or_eof(send(kReaddir, std::move(p)).wait());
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
  return expect_one_name(send(kRealpath, std::move(p)).wait());
}

Pending Client::send_read(std::string_view handle, std::uint64_t offset, std::uint32_t len) {
  std::string p;
  put_str(p, handle);
  put_u64(p, offset);
  put_u32(p, len);
  return send(kRead, std::move(p));
}

Pending Client::send_write(std::string_view handle, std::uint64_t offset, std::string_view data) {
  // The data is copied once, straight into the packet.
  std::string p;
  p.reserve(kHeadRoom + handle.size() + data.size() + 16);
  p.resize(kHeadRoom);
  put_str(p, handle);
  put_u64(p, offset);
  put_str(p, data);
  return send_packet(kWrite, std::move(p));
}

Res<std::string_view> Client::read_reply(const Res<Reply>& r, std::uint32_t asked, bool& eof) {
  return expect_data(r, asked, eof);
}

Res<void> Client::status_reply(Res<Reply> r) { return expect_status(std::move(r)); }

}  // namespace kt::sftp
