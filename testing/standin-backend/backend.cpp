/*
 * Runs an HTTPS server inside the test process and answers requests from whatever the tests
 * registered. The constructor obtains the certificates, sets up httplib, binds and starts the
 * accept thread. For a request, the catch-all handler builds a Request, has dispatch() log it and
 * choose a Reply, and turns that into an httplib response, which may be delayed, chunked or cut
 * short. Routes, scripts, the gate and the log share one mutex, which dispatch() releases before
 * it runs a gate or handler, so those may block or call back into the Backend.
 */
#include "testing/standin-backend/backend.hpp"

#include <httplib.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/standin-backend/test_ca.hpp"

#ifndef KT_PRIMARY_DOMAIN
// Fallbacks for a build that does not define these names itself.
#define KT_PRIMARY_DOMAIN "kestrune.example"
#endif
#ifndef KT_SIBLING_DOMAIN
#define KT_SIBLING_DOMAIN "kestrune-dev.example"
#endif
#ifndef KT_CANONICAL_LABEL
#define KT_CANONICAL_LABEL "api"
#endif
#ifndef KT_BUILTIN_REGION_LABELS
// Split at commas by builtin_region_labels(), which trims nothing, so a space here would become
// part of a label.
#define KT_BUILTIN_REGION_LABELS "eu,us,ap,sg"
#endif

namespace kt::standin {
namespace {

// ASCII only and independent of the locale; bytes above 127 pass through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// The port in host byte order. The -1 for another address family, such as a Unix socket, matches
// no real port.
int port_of(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return -1;
}

// The accepted socket of a request: the one whose own port and peer's port are the request's.
// (A client in this process holds the same pair the other way round.)
int request_socket(int local_port, int remote_port) {
  // With the error code, a folder that cannot be opened gives an empty loop and the result -1
  // instead of an exception.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    int fd = -1;
    try {
      fd = std::stoi(e.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_storage self{}, peer{};
    socklen_t ls = sizeof self, lp = sizeof peer;
    // Descriptors that are not sockets fail here, and the listening socket, having no peer, fails
    // on the next call.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &ls) != 0) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &lp) != 0) continue;
    // With the server on 8443 and a client on 50000, the accepted socket has self 8443 and peer
    // 50000. The client's own socket has them swapped and is passed over.
    if (port_of(self) == local_port && port_of(peer) == remote_port) return fd;
  }
  return -1;
}

// Resets the connection once what was written has been acknowledged (so the client has the
// head and the bytes so far), leaving httplib a spare socket under the same descriptor to
// shut down and close.
void reset_connection(int fd) {
  // No socket was found: nothing is reset, and the connection ends with httplib's ordinary close.
  if (fd < 0) return;
  // SIOCOUTQ reports the bytes the peer has not yet acknowledged. The wait is capped at 1000 polls
  // of 1 ms, about a second, so a client that stops reading cannot hold the worker for good.
  for (int i = 0; i < 1000; ++i) {
    int queued = 0;
    if (ioctl(fd, SIOCOUTQ, &queued) != 0 || queued == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Linger on with a timeout of zero makes the final close drop the connection with an RST instead
  // of a FIN.
  const linger abort_on_close{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  // dup2 closes the connection, which sends the reset, and puts the spare under the same number in
  // one step. The number is never free in between, so httplib's later close cannot hit a
  // descriptor that another thread has just opened.
  const int spare = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (spare < 0) return;
  ::dup2(spare, fd);
  ::close(spare);
}

// OpenSSL calls this for many handshake events; only a start is counted, so a handshake that later
// fails counts too. The counter belongs to the Backend, whose destructor joins the server thread
// before the counter goes away.
void on_tls_info(const SSL* ssl, int where, int) {
  if (!(where & SSL_CB_HANDSHAKE_START)) return;
  auto* counter = static_cast<std::atomic<std::size_t>*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (counter) counter->fetch_add(1);
}

}  // namespace

std::string percent_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, because isalnum is undefined for negative values and the shift below must give an
  // index from 0 to 15. For example '/' is 0x2F and becomes %2F.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else
      out += {'%', kHex[c >> 4], kHex[c & 15]};
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out;
  // One pass over the source, so the & of an inserted entity is not escaped again: a<b becomes
  // a&lt;b.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- Request / Reply ------------------------------------------------------------------------

std::optional<std::string> Request::header(std::string_view name) const {
  // Header names compare without regard to case; if a header repeats, the first one wins.
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::param(std::string_view name) const {
  // For a parameter that repeats this gives just one of its values; read params directly to see
  // them all.
  auto it = params.find(std::string(name));
  if (it == params.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  auto h = header("Cookie");
  if (!h) return std::nullopt;
  std::string_view s(*h);
  // For "a=1; b=2" the first round sees "a=1", the second " b=2", whose leading space is stripped
  // before the name is compared. Names are case-sensitive.
  while (!s.empty()) {
    auto semi = s.find(';');
    std::string_view part = s.substr(0, semi);
    while (!part.empty() && part.front() == ' ') part.remove_prefix(1);
    // Splits at the first '=' only, so a value may itself contain '='. A part without one is
    // skipped.
    auto eq = part.find('=');
    if (eq != std::string_view::npos && part.substr(0, eq) == name) return std::string(part.substr(eq + 1));
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
  }
  return std::nullopt;
}

nlohmann::json Request::json() const {
  // The false turns parse exceptions off; a failed parse comes back as a discarded value, mapped
  // to null here. A body that is literally null gives the same result.
  auto j = nlohmann::json::parse(body, nullptr, false);
  return j.is_discarded() ? nlohmann::json() : j;
}

Reply Reply::json(int status, const nlohmann::json& body) {
  Reply r;
  r.status = status;
  // dump() throws if a string in the body is not valid UTF-8. The content type stays at the
  // default, application/json.
  r.body = body.dump();
  return r;
}

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Reply Reply::redirect(int status, std::string location) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

Reply Reply::cut(int status, std::string body, std::size_t declared, bool reset, std::string content_type) {
  Reply r = text(status, std::move(body), std::move(content_type));
  // Setting this at all selects the cut-off branch in the constructor's handler, ahead of chunked.
  // The client notices a cut only if it is larger than the body.
  r.declared_length = declared;
  r.reset = reset;
  return r;
}

Reply& Reply::with_header(std::string name, std::string value) {
  // Appends without replacing, so one reply can carry several headers of the same name, such as
  // Set-Cookie.
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

Reply& Reply::after(std::chrono::milliseconds d) {
  // Replaces an earlier delay; the two do not add up.
  delay = d;
  return *this;
}

// ---- server ---------------------------------------------------------------------------------

struct Backend::Server {
  // Declared before the server that is built from its certificate and key, so it is destroyed
  // after it.
  TestCa ca;
  std::unique_ptr<httplib::SSLServer> svr;
};

std::string Backend::primary_domain() { return KT_PRIMARY_DOMAIN; }
std::string Backend::sibling_domain() { return KT_SIBLING_DOMAIN; }
std::string Backend::canonical_label() { return KT_CANONICAL_LABEL; }
std::vector<std::string> Backend::builtin_region_labels() {
  std::vector<std::string> out;
  std::string_view s = KT_BUILTIN_REGION_LABELS;
  // "eu,us" gives eu, then us. A trailing comma adds no empty label, but two commas in a row do.
  while (!s.empty()) {
    auto comma = s.find(',');
    out.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> Backend::default_dns_names() {
  // A wildcard stands for exactly one label and does not cover the bare domain, hence both forms.
  // A name two labels deep would need its own entry.
  return {"*." + primary_domain(), primary_domain(), "*." + sibling_domain(), sibling_domain(), "localhost"};
}

Backend::Backend() : Backend(Options{}) {}

Backend::Backend(Options o) : server_(std::make_unique<Server>()) {
  const auto names = o.dns_names.empty() ? default_dns_names() : o.dns_names;
  server_->ca = o.keep_dir.empty() ? TestCa::generate(names) : TestCa::load_or_create(o.keep_dir, names);
  server_->svr = std::make_unique<httplib::SSLServer>(server_->ca.server_cert.get(), server_->ca.server_key.get());
  auto& svr = *server_->svr;
  if (!svr.is_valid()) throw std::runtime_error("stand-in: TLS server setup failed");
  // Set before the server listens, so the first handshake already finds its counter.
  SSL_CTX_set_app_data(svr.ssl_context(), &connections_);
  SSL_CTX_set_info_callback(svr.ssl_context(), &on_tls_info);
  // Copied out because httplib calls the lambda later on the accept thread, when the options may
  // be gone. An open connection occupies a worker, so this also limits how many requests can be
  // held or delayed at once.
  const std::size_t threads = o.threads;
  svr.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  svr.set_keep_alive_max_count(100);
  // A reply is written as its head and then its body: with Nagle on, a body smaller than a
  // segment waits for the client's delayed ACK of the head (milliseconds a request).
  svr.set_tcp_nodelay(true);
  // Not SO_REUSEPORT, httplib's default: a second stand-in on a kept port must fail to bind it,
  // not share it with the first.
  svr.set_socket_options([](socket_t sock) {
    // Lets a kept port be bound again while connections of the previous run are still in
    // TIME_WAIT.
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const void*>(&yes), sizeof yes);
  });

  auto handle = [this](const httplib::Request& hr, httplib::Response& res) {
    Request req;
    req.method = hr.method;
    req.path = hr.path;
    req.target = hr.target;
    for (const auto& [k, v] : hr.params) req.params.emplace(k, v);
    for (const auto& [k, v] : hr.headers) req.headers.emplace_back(k, v);
    req.body = hr.body;
    // Taken once the whole request has been read; a steady clock, so good only for measuring
    // intervals.
    req.at = std::chrono::steady_clock::now();
    std::string host = hr.get_header_value("Host");
    // "api.kestrune.example:443" loses its port; a bracketed IPv6 host is left whole, port
    // included. Case is kept, so on_host() must be given the spelling the client sends.
    if (auto colon = host.rfind(':'); colon != std::string::npos && host.find(']') == std::string::npos)
      host.resize(colon);
    req.host = host;

    Reply reply = dispatch(req);
    // Sleeps after dispatch(), so the request is already in the log, and wait_for() can see it,
    // while its reply is pending. The worker stays busy meanwhile, and stop() waits for it.
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    res.status = reply.status;
    for (const auto& [k, v] : reply.headers) res.set_header(k, v);
    if (reply.declared_length) {
      // httplib calls the provider after this handler has returned, so the provider has to own the
      // body.
      auto body = std::make_shared<std::string>(std::move(reply.body));
      const bool reset = reply.reset;
      const int local_port = hr.local_port, remote_port = hr.remote_port;
      res.set_content_provider(*reply.declared_length, reply.content_type,
                               [body, reset, local_port, remote_port](std::size_t offset, std::size_t,
                                                                      httplib::DataSink& sink) {
                                 if (offset < body->size()) sink.write(body->data() + offset, body->size() - offset);
                                 // Must come before the return: httplib then shuts down the spare
                                 // socket and not the live connection.
                                 if (reset) reset_connection(request_socket(local_port, remote_port));
                                 return false;  // close before the declared length is reached
                               });
    } else if (reply.chunked) {
      auto body = std::make_shared<std::string>(std::move(reply.body));
      // A body of 10000 bytes goes out as 4096, 4096 and 1808; the next call finds nothing left
      // and done() writes the closing chunk.
      res.set_chunked_content_provider(reply.content_type, [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          sink.write(body->data() + offset, std::min<std::size_t>(4096, body->size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
    } else {
      res.body = std::move(reply.body);
      // A Content-Type given among the reply's headers wins; setting it again would send the
      // header twice.
      if (!reply.content_type.empty() && !res.has_header("Content-Type"))
        res.set_header("Content-Type", reply.content_type);
    }
  };
  // httplib also sends HEAD requests through the Get handlers. They keep the method HEAD, so a
  // route for GET does not answer them.
  svr.Get(".*", handle);
  svr.Post(".*", handle);
  svr.Put(".*", handle);
  svr.Patch(".*", handle);
  svr.Delete(".*", handle);
  svr.Options(".*", handle);

  // Bound before the thread starts, so port() is valid as soon as the constructor returns. A
  // failed bind gives -1 on either path.
  port_ = o.port ? (svr.bind_to_port(o.bind, o.port) ? o.port : -1) : svr.bind_to_any_port(o.bind);
  if (port_ <= 0) throw std::runtime_error("stand-in: cannot bind");
  thread_ = std::thread([this] { server_->svr->listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a quick test could never join it.
  for (int i = 0; i < 5000 && !svr.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  // dir_ stays empty here, which is what keeps the destructor from deleting the kept folder.
  if (!o.keep_dir.empty()) {
    ca_file_ = o.keep_dir / "ca.pem";
    return;
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "kt-standin-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs a writable buffer ending in NUL.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("stand-in: mkdtemp failed");
  dir_ = buf.data();
  ca_file_ = dir_ / "standin-ca.pem";
  // The temporary stream is closed at the end of this statement, so the file is written out before
  // anyone can ask for its path.
  std::ofstream(ca_file_) << server_->ca.ca_pem;
}

Backend::~Backend() {
  // First, so no worker is still using the members when they are destroyed.
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

void Backend::stop() {
  // Can be called again, since the thread is joined only once. Never call it from a handler or
  // gate: the accept thread waits for its workers, and that worker would be waiting for the accept
  // thread.
  server_->svr->stop();
  if (thread_.joinable()) thread_.join();
}

const std::string& Backend::ca_pem() const { return server_->ca.ca_pem; }

std::string Backend::connect_to() const { return "::127.0.0.1:" + std::to_string(port_); }

void Backend::export_env() const {
  // Overwrites earlier values, so the last Backend to export wins. setenv must not run while
  // another thread reads the environment; call this before starting client threads.
  setenv("KESTRUNE_CA_FILE", ca_file_.c_str(), 1);
  setenv("KESTRUNE_CONNECT_TO", connect_to().c_str(), 1);
}

void Backend::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  // Paths match exactly, without the query string. A request already dispatched keeps its own copy
  // of the handler it found.
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void Backend::on_host(std::string host, std::string method, std::string path, Handler handler) {
  std::lock_guard lk(mu_);
  host_routes_[{std::move(host), std::move(method), std::move(path)}] = std::move(handler);
}

void Backend::script(std::string method, std::string path, std::vector<Reply> replies) {
  std::lock_guard lk(mu_);
  auto& q = scripts_[{std::move(method), std::move(path)}];
  // Adds to what is still queued from earlier calls.
  for (auto& r : replies) q.push_back(std::move(r));
}

void Backend::set_gate(std::function<void(const Request&)> gate) {
  std::shared_ptr<const std::function<void(const Request&)>> old;
  {
    std::lock_guard lk(mu_);
    // The move leaves gate_ null, so an empty argument clears it. Each request inside the gate
    // holds its own copy of the pointer, which the use count below reveals; a gate that called
    // set_gate() itself would therefore wait forever.
    old = std::move(gate_);
    if (gate) gate_ = std::make_shared<const std::function<void(const Request&)>>(std::move(gate));
  }
  // A gate usually holds references into its test's frame: once this returns, no request is
  // still inside the old one, so the test may let those go.
  while (old && old.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Reply Backend::dispatch(const Request& req) {
  std::shared_ptr<const std::function<void(const Request&)>> gate;
  Handler handler;
  std::optional<Reply> scripted;
  {
    std::lock_guard lk(mu_);
    // Logged before the gate runs, so wait_for() also sees a request that is being held.
    log_.push_back(req);
    cv_.notify_all();
    gate = gate_;
    // A script goes ahead of both kinds of route and applies to any host. Its reply is taken on
    // arrival, before the gate, so held requests keep the replies in arrival order.
    if (auto it = scripts_.find({req.method, req.path}); it != scripts_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    } else if (auto h = host_routes_.find({req.host, req.method, req.path}); h != host_routes_.end()) {
      handler = h->second;
    } else if (auto r = routes_.find({req.method, req.path}); r != routes_.end()) {
      handler = r->second;
    }
  }
  // Outside the lock, since a gate may block for long and mu_ is not recursive: a handler that
  // calls requests() would otherwise deadlock.
  if (gate) (*gate)(req);
  if (scripted) return std::move(*scripted);
  if (handler) return handler(req);
  return Reply::json(404, {{"status", 404}, {"message", "no stand-in route for " + req.method + " " + req.path}});
}

std::vector<Request> Backend::requests() const {
  std::lock_guard lk(mu_);
  return log_;
}

std::vector<Request> Backend::requests(std::string_view method, std::string_view path) const {
  std::lock_guard lk(mu_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.method == method && r.path == path) out.push_back(r);
  return out;
}

std::size_t Backend::count(std::string_view method, std::string_view path) const {
  return requests(method, path).size();
}

bool Backend::wait_for(std::string_view method, std::string_view path, std::size_t n,
                       std::chrono::milliseconds limit) const {
  std::unique_lock lk(mu_);
  // Recounts the whole log at each arrival, so requests removed by clear_log() no longer count.
  // False means the limit passed first.
  return cv_.wait_for(lk, limit, [&] {
    std::size_t c = 0;
    for (const auto& r : log_) c += r.method == method && r.path == path;
    return c >= n;
  });
}

void Backend::clear_log() {
  std::lock_guard lk(mu_);
  // Only the log is emptied; routes, queued scripts and the connection count stay.
  log_.clear();
}

}  // namespace kt::standin
