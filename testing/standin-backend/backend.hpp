// The stand-in for the maker's backend: one HTTPS server on 127.0.0.1 with a certificate from a
// test CA made at start. The application reaches it over its real https origins through the
// HTTP client's KESTRUNE_CA_FILE and KESTRUNE_CONNECT_TO hooks (export_env()).
//
// Behaviour comes from route families (auth_routes.hpp, ...), each registering handlers with
// on(); tests change any route with on() or queue one-off replies with script(), and read what
// arrived with requests(). Replies can be delayed, truncated, chunked or dropped. Handlers
// run on the server's worker threads; every method is thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace kt::standin {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Every byte but the unreserved ones (letters, digits, - . _ ~) as %XX.
std::string percent_encode(std::string_view s);
// Text for an HTML page: & < > " and ' as entities.
std::string html_escape(std::string_view s);

struct Request {
  std::string method;
  std::string host;  // Host header without a port
  std::string path;
  std::string target;                              // path and query as sent
  std::multimap<std::string, std::string> params;  // decoded query parameters
  Headers headers;
  std::string body;
  std::chrono::steady_clock::time_point at;

  std::optional<std::string> header(std::string_view name) const;
  std::optional<std::string> param(std::string_view name) const;
  // The value of one cookie of the Cookie header.
  std::optional<std::string> cookie(std::string_view name) const;
  nlohmann::json json() const;  // the body parsed; null when it is not JSON
};

struct Reply {
  int status = 200;
  Headers headers;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // before anything is sent
  bool chunked = false;                // no Content-Length: the body goes out in chunks
  // Sends this Content-Length with the body, then closes: a short body reads as a failure.
  std::optional<std::size_t> declared_length;
  // With declared_length: once the body so far has been taken by the client, the connection
  // is reset (RST) instead of closed.
  bool reset = false;

  static Reply json(int status, const nlohmann::json& body);
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply redirect(int status, std::string location);
  // `body` under a Content-Length of `declared`, then a close, or a reset with `reset`.
  static Reply cut(int status, std::string body, std::size_t declared, bool reset = false,
                   std::string content_type = "application/json");
  Reply& with_header(std::string name, std::string value);
  Reply& after(std::chrono::milliseconds d);
};

using Handler = std::function<Reply(const Request&)>;

class Backend {
 public:
  struct Options {
    // Names the server certificate covers; defaults cover both service domains and localhost.
    std::vector<std::string> dns_names;
    int port = 0;  // 0: any free port
    std::string bind = "127.0.0.1";
    std::size_t threads = 32;
    // Set: the test CA and server certificate are kept in this folder from one run to the
    // next (TestCa::load_or_create), and ca_file() is its ca.pem.
    std::filesystem::path keep_dir;
  };

  Backend();
  explicit Backend(Options options);
  ~Backend();
  Backend(const Backend&) = delete;
  // Closes the listener and waits for the requests in flight: routes owned beside this may go after.
  void stop();
  Backend& operator=(const Backend&) = delete;

  int port() const { return port_; }
  const std::string& ca_pem() const;
  // The CA written to a file in a private temporary directory that lives as long as this (or
  // the kept folder's ca.pem).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  // "::127.0.0.1:<port>": every host and port goes to this server.
  std::string connect_to() const;
  // Sets KESTRUNE_CA_FILE and KESTRUNE_CONNECT_TO for this process.
  void export_env() const;

  // The handler of (method, path), for every host or for one host. Replaces an earlier one.
  void on(std::string method, std::string path, Handler handler);
  void on_host(std::string host, std::string method, std::string path, Handler handler);
  // One-off replies used, in order, before the route's handler (one per request).
  void script(std::string method, std::string path, std::vector<Reply> replies);
  // Runs for every request before routing, e.g. to hold a request until a test lets it go.
  // Replacing or clearing it returns once no request is still inside the old one.
  void set_gate(std::function<void(const Request&)> gate);

  std::vector<Request> requests() const;
  std::vector<Request> requests(std::string_view method, std::string_view path) const;
  std::size_t count(std::string_view method, std::string_view path) const;
  // Waits (up to `limit`) until at least n such requests arrived. Generous: a loaded machine under
  // the sanitizers can take seconds over a first TLS request, and a passing wait returns early.
  bool wait_for(std::string_view method, std::string_view path, std::size_t n,
                std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;
  void clear_log();
  // TLS connections accepted so far.
  std::size_t connections() const { return connections_.load(); }

  // The two service domains the build was configured with.
  static std::string primary_domain();
  static std::string sibling_domain();
  static std::string canonical_label();
  static std::vector<std::string> builtin_region_labels();
  static std::vector<std::string> default_dns_names();

 private:
  Reply dispatch(const Request& req);
  struct Server;
  std::unique_ptr<Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::filesystem::path dir_;
  std::filesystem::path ca_file_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::tuple<std::string, std::string, std::string>, Handler> host_routes_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> scripts_;
  std::shared_ptr<const std::function<void(const Request&)>> gate_;
  std::vector<Request> log_;
  std::atomic<std::size_t> connections_{0};
  friend struct ServerAccess;
};

// A gate for the rest of a test's frame. Declared after the state the gate refers to, it is
// gone first: `release` lets held requests go, then the gate is cleared and waited out, so no
// server thread touches that state once the frame unwinds (an early ASSERT included).
class ScopedGate {
 public:
  ScopedGate(Backend& backend, std::function<void(const Request&)> gate, std::function<void()> release = {})
      : backend_(backend), release_(std::move(release)) {
    backend_.set_gate(std::move(gate));
  }
  ~ScopedGate() {
    if (release_) release_();
    backend_.set_gate(nullptr);
  }
  ScopedGate(const ScopedGate&) = delete;
  ScopedGate& operator=(const ScopedGate&) = delete;

 private:
  Backend& backend_;
  std::function<void()> release_;
};

// Holds every request to one path at the stand-in until released; from then on lets them by.
// Declared after what a held request's route uses, so it lets go first.
class HeldPath {
 public:
  HeldPath(Backend& backend, std::string path)
      : gate_(
            backend,
            [s = state_, path = std::move(path)](const Request& r) {
              if (r.path != path) return;
              std::unique_lock lk(s->mu);
              ++s->entered;
              s->cv.notify_all();
              s->cv.wait_for(lk, std::chrono::seconds(10), [&] { return s->released; });
            },
            [s = state_] { release(*s); }) {}
  bool wait_entered(std::size_t n = 1) {
    std::unique_lock lk(state_->mu);
    return state_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return state_->entered >= n; });
  }
  void release() { release(*state_); }

 private:
  // Shared with the server's handler threads, which may still be waking when the test ends.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t entered = 0;
    bool released = false;
  };
  static void release(State& s) {
    {
      std::lock_guard lk(s.mu);
      s.released = true;
    }
    s.cv.notify_all();
  }
  std::shared_ptr<State> state_ = std::make_shared<State>();
  ScopedGate gate_;
};

}  // namespace kt::standin
