/*
 * Keeps a table of forwards by id, each with a record for callers and, while it runs, a task
 * handle to its loop-side state. Callers edit the table under its lock, move the task handle out,
 * release the lock and then wait, because the loop thread takes the same lock to record an accept
 * error. Cancelling goes the other way by posting: acceptors and bridges are torn down on the
 * loop, which then fulfils a promise that the waiting caller watches. Starting validates the
 * session, binds the port, queues the accept loop and then swaps the new entry into the table.
 */
#include "app/services/sftp/port_forward_service.hpp"

#include <asio.hpp>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "app/services/sftp/port_forward_bridge.hpp"
#include "app/services/ssh/ssh_service.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using port_forward::Bridge;
using port_forward::WeakLoop;

struct ForwardTable;
struct Forward;

// The running part of a forward, as the table holds it.
class ForwardTask {
 public:
  explicit ForwardTask(std::shared_ptr<Forward> f) : forward_(std::move(f)) {}
  // A moved-from handle holds a null pointer, so its destructor cancels nothing. Move assignment
  // drops the handle it overwrites without cancelling it, so a running forward has to be moved out
  // first.
  ForwardTask(ForwardTask&&) = default;
  ForwardTask& operator=(ForwardTask&&) = default;
  ~ForwardTask() { cancel(); }
  void cancel();
  // Cancels and waits for the accept loop to end, at most kShutdownWait.
  static void shutdown(std::optional<ForwardTask> task);
  std::string open_failure() const;

 private:
  std::shared_ptr<Forward> forward_;
};

// The record can outlive the task: a stopped or disconnected forward keeps its entry with an empty
// task, so callers can still read its status.
struct ForwardEntry {
  PortForward record;
  std::uint64_t generation = 0;
  std::optional<ForwardTask> task;
};

struct ForwardTable {
  mutable std::shared_mutex mu;
  std::map<std::string, ForwardEntry, std::less<>> forwards;
};

// One forward on the loop: its listener, its accept loop and its bridges.
struct Forward : std::enable_shared_from_this<Forward> {
  Forward(WeakLoop weak, asio::io_context& io_ctx, tcp::acceptor acc)
      : io_weak(std::move(weak)), io(io_ctx), acceptor(std::move(acc)) {}

  WeakLoop io_weak;
  asio::io_context& io;
  tcp::acceptor acceptor;
  std::string id, ssh_id, remote_host;
  std::uint16_t remote_port = 0;
  std::uint64_t generation = 0;
  // Shared with the service, so an accept handler can still reach the table through its own
  // Forward.
  std::shared_ptr<ForwardTable> table;
  std::shared_ptr<SshService> ssh;
  // Set from any thread and also passed to each bridge's open, whereas `finished` belongs to the
  // loop thread and marks that teardown has run.
  std::shared_ptr<std::atomic<bool>> cancelled = std::make_shared<std::atomic<bool>>(false);
  std::promise<void> done_promise;
  // Initialized from done_promise, so it must stay declared after it. Being shared, it can be
  // copied by a waiter that then no longer depends on this object.
  std::shared_future<void> done = done_promise.get_future().share();
  std::set<std::shared_ptr<Bridge>> bridges;
  std::shared_ptr<port_forward::OpenOutcome> outcome = std::make_shared<port_forward::OpenOutcome>();
  bool finished = false;

  void start() { accept_next(); }
  void accept_next();
  void finish();
  // Callable from any thread and repeatedly: the exchange lets the first call alone post the
  // teardown. The posted handler owns the Forward, so the caller may drop its handle at once.
  void cancel() {
    if (cancelled->exchange(true)) return;
    asio::post(io, [self = shared_from_this()] { self->finish(); });
  }
};

// ---- forward (loop thread) ---------------------------------------------------------------------

void Forward::accept_next() {
  if (finished) return;
  // The pending handler owns the Forward and keeps it alive between connections. Closing the
  // acceptor completes it with an error, and the `finished` check then ends the chain without
  // logging or touching the table.
  acceptor.async_accept([self = shared_from_this()](std::error_code ec, tcp::socket socket) {
    if (self->finished) return;
    if (self->cancelled->load()) return self->finish();
    if (ec) {
      LOG_WARN("[PF] accept error fwd_id:{} error:{}", self->id, os_error(ec.value()));
      {
        std::unique_lock lk(self->table->mu);
        auto it = self->table->forwards.find(self->id);
        // A replacement may already sit under the same id. If generation 1 fails after generation
        // 2 took the entry, the mismatch leaves the new record "active".
        if (it != self->table->forwards.end() && it->second.generation == self->generation) {
          it->second.record.status = "error";
        }
      }
      self->cancelled->store(true);
      return self->finish();
    }
    // The peer may have disconnected already. With an error code the lookup doesn't throw, and a
    // default endpoint is logged and passed on.
    std::error_code pe;
    tcp::endpoint peer = socket.remote_endpoint(pe);
    LOG_INFO("[PF] accepted connection fwd_id:{} peer:{}:{}", self->id, peer.address().to_string(), peer.port());
    // The Forward owns its bridges, so a strong pointer in their callback would form a cycle.
    std::weak_ptr<Forward> weak = self;
    auto bridge = std::make_shared<Bridge>(self->io_weak, self->io, std::move(socket), self->id, [weak](Bridge* b) {
      if (auto f = weak.lock()) {
        for (auto it = f->bridges.begin(); it != f->bridges.end(); ++it) {
          if (it->get() == b) {
            // Erased after the current handler returns, so the bridge outlives its own call.
            asio::post(f->io, [keep = *it] {});
            f->bridges.erase(it);
            break;
          }
        }
      }
    }, self->outcome);
    // Inserted before open, so an end reported from inside that call would still find the bridge
    // in the set.
    self->bridges.insert(bridge);
    bridge->open(self->ssh, self->ssh_id, self->remote_host, self->remote_port, peer, self->cancelled);
    self->accept_next();
  });
}

// Reached from both the accept handler and a posted cancel. The guard matters because fulfilling
// the promise a second time would throw.
void Forward::finish() {
  if (finished) return;
  finished = true;
  std::error_code ignored;
  acceptor.close(ignored);  // the port is free from here on
  // Ending a bridge may call back into the erase above, so the loop walks a detached set that the
  // callback can't modify.
  auto all = std::move(bridges);
  bridges.clear();
  for (auto& b : all) b->end();
  done_promise.set_value();
}

std::string ForwardTask::open_failure() const { return forward_ ? forward_->outcome->get() : std::string(); }

void ForwardTask::cancel() {
  if (forward_) forward_->cancel();
}

// Must run off the loop thread and without the table lock, since either would hold up the teardown
// it waits for. On a timeout it simply returns, and the teardown stays queued.
void ForwardTask::shutdown(std::optional<ForwardTask> task) {
  if (!task || !task->forward_) return;
  auto done = task->forward_->done;
  task->cancel();
  done.wait_for(PortForwardService::kShutdownWait);
}

void shutdown_all(std::vector<ForwardTask> tasks) {
  for (auto& t : tasks) t.cancel();
  std::vector<std::optional<ForwardTask>> each;
  for (auto& t : tasks) each.emplace_back(std::move(t));
  // Cancelled together; the waits overlap, so the whole set takes at most one wait.
  for (auto& t : each) ForwardTask::shutdown(std::move(t));
}

}  // namespace

// The ordered JSON type keeps insertion order, so reordering these assignments changes the output.
nlohmann::ordered_json PortForward::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["ssh_id"] = ssh_id;
  j["forward_type"] = forward_type;
  j["local_port"] = local_port;
  j["remote_host"] = remote_host;
  j["remote_port"] = remote_port;
  j["status"] = status;
  return j;
}

struct PortForwardService::Impl {
  std::shared_ptr<SshService> ssh;
  std::shared_ptr<ForwardTable> table = std::make_shared<ForwardTable>();
  std::atomic<std::uint64_t> next_generation{1};
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>();
  // Keeps run() from returning while there are no listeners; the destructor releases it so the
  // loop can drain.
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(*io);
  std::thread loop;

  std::promise<void> loop_ended;

  ~Impl() {
    // Let the loop run out (closed sockets finish their handlers, which frees the bridges),
    // then stop whatever is left.
    auto ended = loop_ended.get_future();
    work.reset();
    if (ended.wait_for(std::chrono::seconds(2)) != std::future_status::ready) io->stop();
    // Needed on both paths: destroying a joinable thread terminates the process, and the thread
    // uses this object through a raw pointer.
    if (loop.joinable()) loop.join();
  }
};

PortForwardService::PortForwardService(std::shared_ptr<SshService> ssh) : impl_(std::make_shared<Impl>()) {
  impl_->ssh = std::move(ssh);
  // The raw pointer is deliberate in effect: an owning one would keep Impl alive for as long as
  // its loop runs, and the loop's work guard is released in Impl's destructor.
  impl_->loop = std::thread([impl = impl_.get()] {
    impl->io->run();
    impl->loop_ended.set_value();
  });
}

PortForwardService::~PortForwardService() { stop_all(); }

Result<std::uint16_t> PortForwardService::start_local_forward(const std::string& forward_id, const std::string& ssh_id,
                                                              std::uint16_t local_port, const std::string& remote_host,
                                                              std::uint16_t remote_port) {
  // Every failure from here to the port lookup returns before the table is touched, so a forward
  // already under this id keeps running.
  if (!impl_->ssh || !impl_->ssh->has_live_session(ssh_id)) {
    return failf("SSH session {} is not connected \xe2\x80\x94 cannot start port forward", ssh_id);
  }
  tcp::acceptor acceptor(*impl_->io);
  std::error_code ec;
  tcp::endpoint want(asio::ip::make_address_v4("127.0.0.1"), local_port);
  acceptor.open(want.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(want, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return failf("bind 127.0.0.1:{} failed: {}", local_port, os_error(ec.value()));
  // Reads the port back because a request for 0 lets the system choose: asking for 0 may yield
  // 50123, which is then recorded and returned.
  tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) return failf("local_addr failed: {}", os_error(ec.value()));
  const std::uint16_t port = bound.port();
  LOG_INFO("[PF] local forward listening fwd_id:{} port:{} remote:{}:{} ssh_id:{}", forward_id, port, remote_host,
           remote_port, ssh_id);

  auto fwd = std::make_shared<Forward>(impl_->io, *impl_->io, std::move(acceptor));
  fwd->id = forward_id;
  fwd->ssh_id = ssh_id;
  fwd->remote_host = remote_host;
  fwd->remote_port = remote_port;
  fwd->generation = impl_->next_generation.fetch_add(1);
  fwd->table = impl_->table;
  fwd->ssh = impl_->ssh;
  // From here on the acceptor is used on the loop thread.
  asio::post(*impl_->io, [fwd] { fwd->start(); });

  ForwardEntry entry;
  entry.record = PortForward{forward_id, ssh_id, "local", port, remote_host, remote_port, "active"};
  entry.generation = fwd->generation;
  entry.task.emplace(fwd);
  std::optional<ForwardTask> previous;
  {
    std::unique_lock lk(impl_->table->mu);
    auto it = impl_->table->forwards.find(forward_id);
    if (it != impl_->table->forwards.end()) {
      // Taken out before the entry is overwritten, so the old listener can be cancelled and
      // awaited once the lock is released.
      previous = std::move(it->second.task);
      it->second = std::move(entry);
    } else {
      impl_->table->forwards.emplace(forward_id, std::move(entry));
    }
  }
  ForwardTask::shutdown(std::move(previous));
  return port;
}

// Counts entries it changes: with one "active", one "error" and one "stopped" forward it returns
// 2, and an immediate second call returns 0.
std::size_t PortForwardService::stop_forwards_for_session(const std::string& session_id) {
  std::vector<ForwardTask> tasks;
  std::size_t count = 0;
  {
    std::unique_lock lk(impl_->table->mu);
    for (auto& [id, entry] : impl_->table->forwards) {
      if (entry.record.ssh_id != session_id) continue;
      if (entry.task) {
        tasks.push_back(std::move(*entry.task));
        // Moving the value out leaves the optional engaged with an empty handle; the reset makes
        // "has a task" false for later checks.
        entry.task.reset();
        tasks.back().cancel();
      } else if (entry.record.status != "active" && entry.record.status != "error") {
        continue;
      }
      entry.record.status = "disconnected";
      ++count;
    }
    if (count > 0) LOG_INFO("[PF] disconnected forwards for session count:{} ssh_id:{}", count, session_id);
  }
  shutdown_all(std::move(tasks));
  return count;
}

std::size_t PortForwardService::stop_all() {
  std::vector<ForwardTask> tasks;
  std::size_t stopped = 0;
  {
    std::unique_lock lk(impl_->table->mu);
    for (auto& [id, entry] : impl_->table->forwards) {
      if (entry.task) {
        tasks.push_back(std::move(*entry.task));
        entry.task.reset();
        tasks.back().cancel();
      }
      LOG_INFO("[PF] stopped forward by stop_all fwd_id:{}", id);
    }
    // Counts records, not running tasks: two active forwards and one stopped one give 3.
    stopped = impl_->table->forwards.size();
    impl_->table->forwards.clear();
  }
  shutdown_all(std::move(tasks));
  return stopped;
}

void PortForwardService::stop_forward(const std::string& forward_id) {
  std::optional<ForwardTask> task;
  {
    std::unique_lock lk(impl_->table->mu);
    if (auto it = impl_->table->forwards.find(forward_id); it != impl_->table->forwards.end()) {
      it->second.record.status = "stopped";
      task = std::move(it->second.task);
      it->second.task.reset();
    }
  }
  ForwardTask::shutdown(std::move(task));
}

void PortForwardService::remove_forward(const std::string& forward_id) {
  std::optional<ForwardTask> task;
  {
    std::unique_lock lk(impl_->table->mu);
    if (auto it = impl_->table->forwards.find(forward_id); it != impl_->table->forwards.end()) {
      LOG_INFO("[PF] removed forward fwd_id:{}", forward_id);
      // Erasing the entry with its task inside would cancel the forward but not wait for it, so
      // the handle is moved out first.
      task = std::move(it->second.task);
      impl_->table->forwards.erase(it);
    }
  }
  ForwardTask::shutdown(std::move(task));
}

std::optional<PortForward> PortForwardService::get_forward(const std::string& forward_id) const {
  std::shared_lock lk(impl_->table->mu);
  auto it = impl_->table->forwards.find(forward_id);
  if (it == impl_->table->forwards.end()) return std::nullopt;
  return it->second.record;
}

// Takes the outcome's own lock while holding the table lock in shared mode. An empty text stands
// for no failure and becomes nullopt.
std::optional<std::string> PortForwardService::connection_failure(const std::string& forward_id) const {
  std::shared_lock lk(impl_->table->mu);
  auto it = impl_->table->forwards.find(forward_id);
  if (it == impl_->table->forwards.end() || it->second.record.status != "active" || !it->second.task)
    return std::nullopt;
  std::string why = it->second.task->open_failure();
  if (why.empty()) return std::nullopt;
  return why;
}

std::vector<PortForward> PortForwardService::list_forwards() const {
  std::shared_lock lk(impl_->table->mu);
  std::vector<PortForward> out;
  out.reserve(impl_->table->forwards.size());
  for (const auto& [id, entry] : impl_->table->forwards) out.push_back(entry.record);
  return out;
}

Status PortForwardService::start_remote_forward(const std::string&, const std::string&, std::uint16_t,
                                                const std::string&, std::uint16_t) {
  return fail(pf_text::kRemoteUnsupported);
}

}  // namespace kt
