/*
 * Carries channel work from a caller's thread to the connection's owner thread and brings results
 * and incoming data back. Requests and writes are posted as tasks that answer through a promise
 * while the caller waits, so the owner thread itself must not call them: it would be waiting for a
 * task that it alone can run. In the other direction, a sink on the owner thread puts channel
 * events into a mutex-guarded queue that next() empties. When a full queue has made the sink
 * refuse data, next() posts a drain once enough has been read.
 */
#include "app/services/ssh/ssh_service_channel.hpp"

#include <future>

namespace kt {

// Held by both the sink and the channel, so events can still be queued after the reader has let go
// of its SshChannel.
struct SshChannel::Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Message> queue;
  // Counts only the payload of Data and ExtendedData; the other kinds are queued whatever the
  // size.
  std::size_t queued_bytes = 0;
  bool held_back = false;  // the sink refused data; the reader must ask for a drain
  bool closed = false;     // Close is queued (or was taken)
};

namespace {

using Msg = SshChannel::Message;

// Owner-thread side: queues every event for the reader thread.
class QueueSink final : public ChannelEvents {
 public:
  explicit QueueSink(std::shared_ptr<SshChannel::Shared> s) : s_(std::move(s)) {}

  // Takes a chunk whole or not at all, and returns 0 for a refusal. The limit is tested before the
  // chunk is added, so the queue can pass it by one chunk: with 1,048,575 bytes queued, 32,768
  // more are still accepted.
  std::size_t on_data(std::string_view bytes, bool is_stderr) override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->queued_bytes >= SshChannel::kQueueLimit) {
        s_->held_back = true;
        return 0;
      }
      s_->queue.push_back({is_stderr ? Msg::Kind::ExtendedData : Msg::Kind::Data, std::string(bytes), 0});
      s_->queued_bytes += bytes.size();
    }
    s_->cv.notify_all();
    return bytes.size();
  }
  void on_eof() override { push({Msg::Kind::Eof, {}, 0}); }
  void on_exit_status(std::uint32_t code) override { push({Msg::Kind::ExitStatus, {}, code}); }
  void on_exit_signal(std::string_view sig) override { push({Msg::Kind::ExitSignal, std::string(sig), 0}); }
  void on_close() override { push_close({}); }
  void on_connection_lost(const std::string& reason) override { push_close(reason); }

 private:
  // Drops events that come after Close: next() leaves Close at the front for good, so nothing
  // behind it could be reached.
  void push(Msg m) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->queue.push_back(std::move(m));
    }
    s_->cv.notify_all();
  }
  // The first close wins. If on_close() came first, a later connection loss adds no second Close
  // and its reason is dropped.
  void push_close(const std::string& reason) {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closed) return;
      s_->closed = true;
      s_->queue.push_back({Msg::Kind::Close, reason, 0});
    }
    s_->cv.notify_all();
  }
  std::shared_ptr<SshChannel::Shared> s_;
};

// Waits in slices so that a stop request is noticed, not just the deadline. A ready answer is
// returned even if the limits have passed meanwhile. If the posted task is destroyed without
// answering, get() throws a broken-promise error, reported as the connection's closed text. Giving
// up does not cancel the task.
template <typename T>
Result<T> wait_answer(std::future<Result<T>>& answer, const DialLimits& limits, const SshConnection& conn) {
  for (;;) {
    try {
      if (answer.wait_for(std::chrono::milliseconds(limits.poll_slice_ms())) == std::future_status::ready) {
        return answer.get();
      }
    } catch (const std::future_error&) {
      return fail(conn.closed_text());
    }
    if (limits.expired()) return fail(limits.stop.stop_requested() ? kDialCancelled : kDialTimedOut);
  }
}

}  // namespace

SshChannel::SshChannel(std::shared_ptr<SshConnection> conn, std::shared_ptr<OwnerChannel> owner,
                       std::shared_ptr<Shared> shared)
    : conn_(std::move(conn)), owner_(std::move(owner)), shared_(std::move(shared)) {}

SshChannel::~SshChannel() { close(); }

// Messages already queued stay readable through next(), which needs only shared_ for that.
void SshChannel::close() {
  if (closed_) return;
  closed_ = true;
  // The owner channel must be freed on its own thread; the task carries our reference there.
  // When the connection has ended it was released already.
  auto owner = std::move(owner_);
  conn_->post([owner]() mutable { owner->release(); });
}

// Setting closed_ makes the destructor's close() return at once, so no release is posted.
void SshChannel::detach() {
  closed_ = true;
  owner_.reset();
}

// op must call Done exactly once, since a second set_value() would throw. The promise is shared
// because Done may be called after op has returned, or after the caller has timed out.
Status SshChannel::run_on_owner(const DialLimits& limits, std::function<void(OwnerChannel&, OwnerChannel::Done)> op) {
  // Must come before owner_ is used: close() and detach() leave it empty.
  if (closed_) return fail("channel closed");
  auto promise = std::make_shared<std::promise<Status>>();
  auto answer = promise->get_future();
  auto owner = owner_;
  if (!conn_->post([owner, promise, op = std::move(op)] {
        op(*owner, [promise](Status s) { promise->set_value(std::move(s)); });
      })) {
    return fail(conn_->closed_text());
  }
  return wait_answer(answer, limits, *conn_);
}

// The command is copied into the task, which can outlive this call after a timeout. The deadline
// goes along to the owner thread, while a stop request ends only the wait here.
Status SshChannel::request_exec(const std::string& command, const DialLimits& limits) {
  return run_on_owner(limits, [command, deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) {
    c.request(
        "exec", [command](ssh_channel ch) { return ssh_channel_request_exec(ch, command.c_str()); }, deadline,
        std::move(done));
  });
}

Status SshChannel::request_subsystem(const std::string& name, const DialLimits& limits) {
  return run_on_owner(limits, [name, deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) {
    c.request(
        "subsystem", [name](ssh_channel ch) { return ssh_channel_request_subsystem(ch, name.c_str()); }, deadline,
        std::move(done));
  });
}

// Has to come before the shell or command is requested, since the server sets up the terminal for
// the process it then starts.
Status SshChannel::request_pty(const std::string& term, std::uint32_t cols, std::uint32_t rows,
                               const DialLimits& limits) {
  return run_on_owner(limits, [term, cols, rows, deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) {
    c.request(
        "pty-req",
        [term, cols, rows](ssh_channel ch) {
          return ssh_channel_request_pty_size(ch, term.c_str(), static_cast<int>(cols), static_cast<int>(rows));
        },
        deadline, std::move(done));
  });
}

// Like the terminal request, this affects only a process started afterwards.
Status SshChannel::request_env(const std::string& name, const std::string& value, const DialLimits& limits) {
  return run_on_owner(limits, [name, value, deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) {
    c.request(
        "env", [name, value](ssh_channel ch) { return ssh_channel_request_env(ch, name.c_str(), value.c_str()); },
        deadline, std::move(done));
  });
}

// SSH lets only one of shell, exec and subsystem succeed on a channel, so a second program needs a
// channel of its own.
Status SshChannel::request_shell(const DialLimits& limits) {
  return run_on_owner(limits, [deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) {
    c.request(
        "shell", [](ssh_channel ch) { return ssh_channel_request_shell(ch); }, deadline, std::move(done));
  });
}

// The 15 seconds bound only the caller's wait; the request itself is given the latest possible
// time as its deadline.
Status SshChannel::window_change(std::uint32_t cols, std::uint32_t rows) {
  return run_on_owner(DialLimits::within(std::chrono::seconds(15)),
                      [cols, rows](OwnerChannel& c, OwnerChannel::Done done) {
                        c.request(
                            "window-change",
                            [cols, rows](ssh_channel ch) {
                              return ssh_channel_change_pty_size(ch, static_cast<int>(cols), static_cast<int>(rows));
                            },
                            SteadyTime::max(), std::move(done));
                      });
}

// The task moves the bytes out, so it can run only once.
Status SshChannel::write(std::string bytes, const DialLimits& limits) {
  return run_on_owner(
      limits, [bytes = std::move(bytes), deadline = limits.deadline](OwnerChannel& c, OwnerChannel::Done done) mutable {
        c.write(std::move(bytes), deadline, std::move(done));
      });
}

// No deadline is handed to the owner thread, so the limits end the wait but not the sending.
Status SshChannel::send_eof(const DialLimits& limits) {
  return run_on_owner(limits, [](OwnerChannel& c, OwnerChannel::Done done) { c.send_eof(std::move(done)); });
}

// Limits are checked only while the queue is empty, so a waiting message is returned even after
// the deadline.
std::optional<SshChannel::Message> SshChannel::next(const DialLimits& limits) {
  std::optional<Message> out;
  bool drain = false;
  if (!shared_) return std::nullopt;
  {
    std::unique_lock lk(shared_->mu);
    while (shared_->queue.empty()) {
      if (limits.expired()) return std::nullopt;
      shared_->cv.wait_for(lk, std::chrono::milliseconds(limits.poll_slice_ms()));
    }
    out = shared_->queue.front();
    // Close is copied but not removed, which is what lets later calls find it again.
    if (out->kind != Message::Kind::Close) {
      shared_->queue.pop_front();
      if (out->kind == Message::Kind::Data || out->kind == Message::Kind::ExtendedData) {
        shared_->queued_bytes -= out->data.size();
      }
    }
    // Waiting for half the limit avoids a drain after every message. If 32 chunks of 32,768 bytes
    // fill the queue and the next is refused, the sixteenth read leaves 524,288, which is not
    // below half; the seventeenth leaves 491,520 and asks for the drain.
    if (shared_->held_back && shared_->queued_bytes < kQueueLimit / 2) {
      shared_->held_back = false;
      drain = true;
    }
  }
  if (drain && owner_) {
    auto owner = owner_;
    conn_->post([owner] { owner->drain(); });
  }
  return out;
}

// Channels may still hold the connection object, but it is closed here regardless of them.
SshClient::~SshClient() { conn_->close("connection released", disconnect_on_release_); }

void SshClient::disconnect(std::string reason) { conn_->close(std::move(reason), true); }

// Waits without a time limit of its own and takes no stop request, relying on the owner thread to
// answer by the deadline.
Result<std::shared_ptr<OwnerChannel>> SshClient::open_owner_channel(SshConnection::ChannelSpec spec,
                                                                    std::shared_ptr<ChannelEvents> events,
                                                                    std::chrono::milliseconds limit) {
  auto promise = std::make_shared<std::promise<Result<std::shared_ptr<OwnerChannel>>>>();
  auto answer = promise->get_future();
  auto deadline = DialLimits::within(limit).deadline;
  auto conn = conn_;
  if (!conn->post([conn, spec = std::move(spec), events = std::move(events), deadline, promise]() mutable {
        conn->open_channel(std::move(spec), std::move(events), deadline,
                           [promise](Result<std::shared_ptr<OwnerChannel>> r) { promise->set_value(std::move(r)); });
      })) {
    return fail(conn->closed_text());
  }
  try {
    return answer.get();  // the open gives up at its deadline on the owner thread
  } catch (const std::future_error&) {
    return fail(conn->closed_text());
  }
}

// The sink exists before the channel is opened, so events that arrive right after the open are
// queued even though no SshChannel exists yet.
Result<std::shared_ptr<SshChannel>> SshClient::open(SshConnection::ChannelSpec spec, std::chrono::milliseconds limit) {
  auto shared = std::make_shared<SshChannel::Shared>();
  auto owner = TRY(open_owner_channel(std::move(spec), std::make_shared<QueueSink>(shared), limit));
  return std::make_shared<SshChannel>(conn_, std::move(owner), std::move(shared));
}

Result<std::shared_ptr<SshChannel>> SshClient::open_session_channel(std::chrono::milliseconds limit) {
  return open({SshConnection::ChannelKind::Session, {}, 0, {}, 0}, limit);
}

Result<std::shared_ptr<SshChannel>> SshClient::open_direct_tcpip(const std::string& host, std::uint32_t port,
                                                                 const std::string& originator,
                                                                 std::uint32_t originator_port,
                                                                 std::chrono::milliseconds limit) {
  return open({SshConnection::ChannelKind::DirectTcpip, host, port, originator, originator_port}, limit);
}

}  // namespace kt
