// A stand-in for the mesh daemon, built as a program named "tailscaled". It takes the daemon's
// command line, answers the local API on the socket it is given and keeps a state file with a
// machine key, which is all the mesh service relies on. Tests script it through
// "standin-daemon.json" in the state directory (read at start):
//   {"running_after_login_ms": 800,   // NeedsLogin -> Running this long after login-interactive
//    "never_running": false,          // stays in NeedsLogin ("health" is reported)
//    "exit_after_running_ms": null,   // exits with status 3 this long after reaching Running
//    "ignore_term": false,            // SIGTERM is ignored (only SIGKILL ends it)
//    "no_socket": false,              // never opens its socket
//    "exit_at_start_ms": null,        // exits with status 3 this long after start, socket unopened
//    "exit_on": null,                 // exits with status 3 on this request ("POST /localapi/v0/start")
//    "chunked": false,                // replies in chunked transfer encoding
//    "self_ip": "100.64.0.7", "peers": {...}, "health": [...],
//    "socks5_routes": {"100.64.0.9:22": "127.0.0.1:2222"}}  // see below
// With "socks5_routes" it also serves SOCKS5 (no auth, CONNECT only) on the address its
// "--socks5-server=" argument names, relaying a mesh address to the loopback address it maps
// to; other destinations are refused as unreachable. Without it the port is left alone, so
// daemons of tests running side by side do not contend for the fixed port.
// Every request is appended to "standin-requests.jsonl" ({"method","path","body"}); the pid is
// written to "standin-daemon.pid", the serve configuration to "standin-serve.json".
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Set by the signal handler and polled by the loop in main.
std::atomic<bool> g_term{false};

// Two lower-case digits per byte, high half first: the byte 167 becomes "a7".
std::string hex(const unsigned char* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Every started group of 3 bytes becomes 4 characters, so the 72 characters of a stored key become
// 96. The return value of EVP_EncodeBlock leaves out the NUL it appends.
std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Gives an empty string for malformed input, which load_state then treats as having no key.
std::string unbase64(const std::string& in) {
  std::string out(in.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so these must be taken off: "YQ=="
  // decodes to n = 3 with pad = 2, leaving the single byte "a".
  std::size_t pad = 0;
  while (pad < in.size() && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// A file that cannot be opened gives nullopt, which callers can tell from an empty file.
std::optional<std::string> read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Writes beside the target and renames over it, so a test that polls for the file sees the old
// content or the whole new one, never a part.
void write_file(const fs::path& p, const std::string& s) {
  fs::path tmp = p;
  tmp += ".tmp";
  {
    // The inner scope closes and flushes the stream before the rename; otherwise the new name
    // could appear with content still in the buffer.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << s;
  }
  fs::rename(tmp, p);
}

// The scripted state behind the local API. start moves backend_state to NeedsLogin, or straight to
// Running when the state file remembers a login; login-interactive starts a delay, and tick_locked
// turns it into Running. Connection threads come in through handle, and the loop in main calls
// tick_locked as well, so both take mu. Methods ending in _locked expect the caller to hold it
// already; mu is not recursive, so they must not take it themselves.
struct Daemon {
  fs::path state_dir;
  fs::path socket_path;
  json script = json::object();

  std::mutex mu;
  std::string backend_state = "NoState";
  std::string control_url;
  std::string hostname;
  std::string auth_url;
  std::string machine_pub_hex;
  bool logged_in = false;
  std::optional<Clock::time_point> running_at;
  // Start of the login delay; empty until login-interactive is called.
  std::optional<Clock::time_point> login_at;
  json serve = json::object();

  // Restores or creates the machine key, derives its public half and reads the login flag. Runs
  // before main starts its threads, so it needs no lock.
  void load_state() {
    json st = json::object();
    // Parsing without exceptions yields a discarded value for broken text; the check below turns
    // that into an empty object, so a damaged file acts like a first start.
    if (auto t = read_file(state_dir / "tailscaled.state")) st = json::parse(*t, nullptr, false);
    if (!st.is_object()) st = json::object();
    std::string priv_hex;
    if (st.contains("_machinekey") && st["_machinekey"].is_string()) {
      std::string text = unbase64(st["_machinekey"].get<std::string>());
      // The prefix has 8 characters and the 32 key bytes take 64 hex digits, hence 72.
      if (text.rfind("privkey:", 0) == 0 && text.size() == 72) priv_hex = text.substr(8);
    }
    unsigned char priv[32];
    if (priv_hex.empty()) {
      RAND_bytes(priv, sizeof priv);
      priv_hex = hex(priv, 32);
      st["_machinekey"] = base64("privkey:" + priv_hex);
    } else {
      // Byte i comes from digits 2i and 2i+1, so byte 1 is read from positions 2 and 3.
      for (int i = 0; i < 32; ++i) priv[i] = static_cast<unsigned char>(std::stoi(priv_hex.substr(2 * i, 2), nullptr, 16));
    }
    // The public half is computed from the private one, so the same state file gives the same
    // machine_pub_hex after a restart.
    EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, priv, 32);
    unsigned char pub[32];
    std::size_t len = 32;
    EVP_PKEY_get_raw_public_key(k, pub, &len);
    EVP_PKEY_free(k);
    machine_pub_hex = hex(pub, 32);
    logged_in = st.value("_standin_logged_in", false);
    // Stores a new key at once; a later start on this directory then finds it.
    save_state(st);
  }

  // Called without an argument it reads the file again and changes only the login flag, which
  // keeps the machine key. load_state passes its own object because the file may not exist yet or
  // may hold no key. Outside start-up the caller holds mu.
  void save_state(json st = json()) {
    if (st.is_null()) {
      auto t = read_file(state_dir / "tailscaled.state");
      st = t ? json::parse(*t, nullptr, false) : json::object();
      if (!st.is_object()) st = json::object();
    }
    st["_standin_logged_in"] = logged_in;
    write_file(state_dir / "tailscaled.state", st.dump());
  }

  // Moves the scripted clock on: a login turns into Running after its delay.
  void tick_locked() {
    if (script.value("never_running", false)) return;
    // With the default of 800 ms, a check 750 ms after the login changes nothing and the first
    // check at 800 ms or later goes to Running. There is no timer: requests and the loop in main
    // drive this.
    if (login_at && backend_state == "NeedsLogin") {
      auto delay = std::chrono::milliseconds(script.value("running_after_login_ms", 800));
      if (Clock::now() - *login_at >= delay) {
        // Set before save_state, which writes the member's current value.
        logged_in = true;
        save_state();
        go_running_locked();
      }
    }
  }

  // Clearing auth_url drops AuthURL from the status once the daemon runs; running_at starts the
  // count for exit_after_running_ms.
  void go_running_locked() {
    backend_state = "Running";
    auth_url.clear();
    running_at = Clock::now();
  }

  json status_locked() {
    json s = json::object();
    s["Version"] = "standin";
    s["BackendState"] = backend_state;
    // The field is left out, not sent empty, while there is no login address.
    if (!auth_url.empty()) s["AuthURL"] = auth_url;
    const bool running = backend_state == "Running";
    // Addresses, Self and the scripted peers show up only while Running; before that the lists are
    // empty and Self is missing.
    s["TailscaleIPs"] = running ? json::array({script.value("self_ip", "100.64.0.7"), "fd7a:115c:a1e0::7"})
                                : json::array();
    if (running)
      s["Self"] = {{"HostName", hostname}, {"ID", "nStandin" + machine_pub_hex.substr(0, 8)}, {"Relay", "fra"}};
    if (!control_url.empty()) s["CurrentTailnet"] = {{"ControlURL", control_url}, {"Name", "standin"}};
    s["Peer"] = running && script.contains("peers") ? script["peers"] : json::object();
    s["Health"] = script.contains("health") ? script["health"] : json::array();
    return s;
  }

  // Called with mu held, so lines of parallel connections do not mix. dump escapes line breaks in
  // the body, which keeps each request on one line.
  void log_request(const std::string& method, const std::string& path, const std::string& body) {
    json line = {{"method", method}, {"path", path}, {"body", body}};
    std::ofstream f(state_dir / "standin-requests.jsonl", std::ios::app);
    f << line.dump() << "\n";
  }

  // Holds mu for the whole request, so requests are answered one at a time. The request is logged
  // before anything else, so that one that makes the daemon exit is on record too, and the clock
  // is moved on before the state is read, so a status request sees a login that has just come due.
  std::pair<int, std::string> handle(const std::string& method, const std::string& path, const std::string& body) {
    std::lock_guard lk(mu);
    log_request(method, path, body);
    tick_locked();
    // Routes are compared without the query; ping takes its address from the full path.
    const std::string route = path.substr(0, path.find('?'));
    // Ends without a reply, so the client sees its connection drop. The comparison is with method
    // and route, without the query.
    if (script.contains("exit_on") && script["exit_on"] == method + " " + route) {
      std::cout << "standin tailscaled exiting on " << method << " " << route << std::endl;
      ::unlink(socket_path.c_str());
      // _Exit runs no destructors, which matters while this thread holds mu and others are still
      // running. std::endl has already flushed the message.
      std::_Exit(3);
    }
    if (method == "GET" && route == "/localapi/v0/status") return {200, status_locked().dump()};
    if (method == "POST" && route == "/localapi/v0/start") {
      // Broken JSON becomes a discarded value, which is not an object, so it ends in the 400 below
      // instead of an exception.
      auto b = json::parse(body, nullptr, false);
      if (!b.is_object() || !b.contains("UpdatePrefs")) return {400, "bad start body"};
      control_url = b["UpdatePrefs"].value("ControlURL", "");
      hostname = b["UpdatePrefs"].value("Hostname", "");
      // A remembered login skips NeedsLogin, as after a restart on the same state directory.
      if (logged_in && !script.value("never_running", false))
        go_running_locked();
      else
        backend_state = "NeedsLogin";
      return {200, "{}"};
    }
    if (method == "POST" && route == "/localapi/v0/login-interactive") {
      // start must come first, since it supplies the control address that the login address is
      // built from.
      if (control_url.empty()) return {400, "{\"error\":\"not started\"}"};
      auth_url = control_url + "/register/" + machine_pub_hex;
      // Another login request starts the delay afresh.
      login_at = Clock::now();
      return {200, ""};
    }
    if (method == "POST" && route == "/localapi/v0/logout") {
      logged_in = false;
      save_state();
      backend_state = "NeedsLogin";
      auth_url.clear();
      return {200, ""};
    }
    if (method == "PATCH" && route == "/localapi/v0/prefs") {
      auto b = json::parse(body, nullptr, false);
      // Stops only when WantRunning is false and WantRunningSet marks it as given; a body with
      // WantRunning alone changes nothing. The reply is the same either way.
      if (b.is_object() && b.value("WantRunningSet", false) && !b.value("WantRunning", true)) backend_state = "Stopped";
      return {200, "{\"WantRunning\":false}"};
    }
    if (method == "POST" && route == "/localapi/v0/serve-config") {
      auto b = json::parse(body, nullptr, false);
      if (!b.is_object()) return {400, "bad serve config"};
      // The new configuration replaces the old one whole; the file lets a test read what was last
      // set.
      serve = b;
      write_file(state_dir / "standin-serve.json", serve.dump());
      return {200, ""};
    }
    if (method == "GET" && route == "/localapi/v0/derpmap") {
      json regions = {{"2", {{"RegionID", 2}, {"RegionCode", "fra"}, {"RegionName", "Frankfurt"},
                             {"Nodes", json::array({{{"Name", "2a"}, {"HostName", "derp2.example.net"}}})}}},
                      {"10", {{"RegionID", 10}, {"RegionCode", "nyc"}, {"RegionName", "New York"},
                              {"Nodes", json::array()}}}};
      return {200, json{{"Regions", regions}}.dump()};
    }
    if (method == "POST" && route == "/localapi/v0/ping") {
      auto q = path.find("ip=");
      std::string ip = q == std::string::npos ? "" : path.substr(q + 3, path.find('&', q) - q - 3);
      bool known = false;
      // Only the first address of a peer is compared, so a ping to its second one counts as
      // unknown.
      if (script.contains("peers"))
        for (auto& [k, p] : script["peers"].items())
          if (p.contains("TailscaleIPs") && !p["TailscaleIPs"].empty() && p["TailscaleIPs"][0] == ip) known = true;
      // An unknown peer is still answered with status 200; the failure is in the Err field.
      if (!known) return {200, json{{"Err", "no matching peer"}, {"LatencySeconds", 0}}.dump()};
      return {200, json{{"Err", ""}, {"LatencySeconds", 0.0125}, {"Endpoint", ip + ":41641"}}.dump()};
    }
    return {404, "{\"error\":\"not found\"}"};
  }
};

// Global because the detached connection threads use it and nothing joins them.
Daemon g_daemon;

// Reads the head up to its blank line, then as much body as Content-Length names. Returns false
// when the client closes or fails before that, and the connection is then closed unanswered.
bool read_request(int fd, std::string& method, std::string& path, std::string& body) {
  std::string buf;
  char tmp[4096];
  std::size_t head_end = std::string::npos;
  while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::istringstream line(buf.substr(0, buf.find("\r\n")));
  line >> method >> path;
  std::size_t length = 0;
  std::string head = buf.substr(0, head_end);
  // Starts at the first line break, so the request line is not taken for a header.
  for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string::npos;) {
    pos += 2;
    std::string h = head.substr(pos, head.find("\r\n", pos) - pos);
    // The name must be spelled exactly like this, with its space. Otherwise the length stays 0 and
    // the body is whatever arrived together with the head.
    if (h.rfind("Content-Length: ", 0) == 0) length = std::stoul(h.substr(16));
  }
  // May already hold part or all of the body, since recv does not stop at the blank line.
  body = buf.substr(head_end + 4);
  while (body.size() < length) {
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    body.append(tmp, static_cast<std::size_t>(n));
  }
  return true;
}

// Answers one request and closes the connection; it is not kept open for a second. Owns fd.
void serve_connection(int fd) {
  std::string method, path, body;
  if (read_request(fd, method, path, body)) {
    auto [status, reply] = g_daemon.handle(method, path, body);
    bool chunked;
    {
      // handle has released mu by now, so it can be taken again here.
      std::lock_guard lk(g_daemon.mu);
      chunked = g_daemon.script.value("chunked", false);
    }
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Error") + "\r\n";
    out += "Content-Type: application/json\r\n";
    if (chunked) {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // Two chunks, so a reader that stops after the first one is caught.
      std::size_t half = reply.size() / 2;
      for (auto part : {reply.substr(0, half), reply.substr(half)}) {
        // A chunk of size 0 would end the body early. A reply of 5 bytes goes out as 2 and 3, one
        // of 1 byte as a single chunk, an empty one as the terminator alone.
        if (part.empty()) continue;
        char size[32];
        // Chunk sizes are written in hexadecimal.
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        out += size + part + "\r\n";
      }
      out += "0\r\n\r\n";
    } else {
      out += "Content-Length: " + std::to_string(reply.size()) + "\r\n\r\n" + reply;
    }
    std::string_view rest = out;
    // send may take only part of the data. MSG_NOSIGNAL turns a client that has gone away into an
    // error return; SIGPIPE would end the whole daemon.
    while (!rest.empty()) {
      ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
}

// recv may return less than asked for, hence the loop. A length of 0 succeeds at once, which the
// SOCKS5 code can meet with an empty method list or name.
bool read_exact(int fd, unsigned char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool write_all(int fd, const unsigned char* p, std::size_t n) {
  while (n) {
    ssize_t r = ::send(fd, p, n, MSG_NOSIGNAL);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

int connect_loopback(const std::string& host_port) {
  auto colon = host_port.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(host_port.substr(colon + 1))));
  if (::inet_pton(AF_INET, host_port.substr(0, colon).c_str(), &a.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Takes over both descriptors and closes them. It ends as soon as either side closes or fails, so
// a half-closed connection is not carried on.
void relay(int a, int b) {
  unsigned char buf[16384];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
      // 1 - i is the other side. Bytes are passed on before the next poll, so nothing is held back
      // when one side ends.
      if (n <= 0 || !write_all(fds[1 - i].fd, buf, static_cast<std::size_t>(n))) done = true;
    }
    if (done) break;
  }
  ::close(a);
  ::close(b);
}

// One SOCKS5 client: greeting (no auth), CONNECT to an IPv4 or a name, then the relay.
void socks5_client(int fd, json routes) {
  unsigned char head[2];
  unsigned char methods[255];
  // The count is one byte, so at most 255 methods, which the array holds. They are read to reach
  // the request behind them but not looked at.
  if (!read_exact(fd, head, 2) || head[0] != 5 || !read_exact(fd, methods, head[1])) return (void)::close(fd);
  const unsigned char no_auth[2] = {5, 0};
  if (!write_all(fd, no_auth, 2)) return (void)::close(fd);
  unsigned char req[4];
  if (!read_exact(fd, req, 4) || req[0] != 5) return (void)::close(fd);
  std::string host;
  // Address type 1 is four raw bytes, type 3 a length byte and a name. Any other type, IPv6
  // included, ends the connection without a reply.
  if (req[3] == 1) {
    unsigned char ip[4];
    if (!read_exact(fd, ip, 4)) return (void)::close(fd);
    host = std::to_string(ip[0]) + "." + std::to_string(ip[1]) + "." + std::to_string(ip[2]) + "." + std::to_string(ip[3]);
  } else if (req[3] == 3) {
    unsigned char len = 0;
    if (!read_exact(fd, &len, 1)) return (void)::close(fd);
    host.resize(len);
    if (!read_exact(fd, reinterpret_cast<unsigned char*>(host.data()), len)) return (void)::close(fd);
  } else {
    return (void)::close(fd);
  }
  unsigned char port[2];
  if (!read_exact(fd, port, 2)) return (void)::close(fd);
  // The port comes high byte first: 31 and 144 give 31 * 256 + 144 = 8080. The result has the same
  // form as the keys of socks5_routes.
  const std::string dest = host + ":" + std::to_string(port[0] << 8 | port[1]);
  int up = -1;
  // Command 1 is CONNECT. Any other command, an unlisted destination or a failed dial leaves up at
  // -1 and is refused below.
  if (req[1] == 1 && routes.contains(dest) && routes[dest].is_string()) up = connect_loopback(routes[dest]);
  std::cout << "standin tailscaled socks5 " << dest << (up >= 0 ? " relayed" : " refused") << std::endl;
  // Reply code 0 is success and 4 is host unreachable; the bound address is sent as IPv4 zeros.
  unsigned char reply[10] = {5, static_cast<unsigned char>(up >= 0 ? 0 : 4), 0, 1, 0, 0, 0, 0, 0, 0};
  if (!write_all(fd, reply, sizeof reply) || up < 0) {
    if (up >= 0) ::close(up);
    return (void)::close(fd);
  }
  relay(fd, up);
}

// The listener named by "--socks5-server=host:port"; a port still held by an earlier daemon is
// tried again for a while.
void serve_socks5(const std::string& address, json routes) {
  // Only the port of the address is used; the listener is bound to loopback whatever host is
  // named.
  auto colon = address.rfind(':');
  if (colon == std::string::npos) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(address.substr(colon + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Up to 300 waits of 100 ms, so about 30 s before giving up; the daemon itself keeps running
  // without SOCKS5.
  for (int i = 0; ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0; ++i) {
    if (i == 300) {
      std::cerr << "socks5 bind " << address << ": " << std::strerror(errno) << "\n";
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::listen(lfd, 64);
  std::cout << "standin tailscaled socks5 on " << address << std::endl;
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Each client thread gets its own copy of routes, so they need no lock.
    std::thread(socks5_client, c, routes).detach();
  }
}

}  // namespace

// Reads the script and the state first, then starts the listeners in detached threads and stays in
// a loop until a signal or a scripted exit. Unknown arguments are ignored.
int main(int argc, char** argv) {
  std::string statedir, socket, socks5;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // This option carries its value after the '=', at position 16; the other two take the next
    // argument.
    if (a.rfind("--socks5-server=", 0) == 0) socks5 = a.substr(16);
    if (a == "--statedir" && i + 1 < argc) statedir = argv[++i];
    else if (a == "--socket" && i + 1 < argc) socket = argv[++i];
  }
  if (statedir.empty() || socket.empty()) {
    std::cerr << "usage: tailscaled --statedir DIR --socket PATH\n";
    return 2;
  }
  g_daemon.state_dir = statedir;
  g_daemon.socket_path = socket;
  fs::create_directories(statedir);
  // A missing or unreadable script leaves the empty object, which gives the default behaviour
  // throughout.
  if (auto t = read_file(g_daemon.state_dir / "standin-daemon.json")) {
    auto s = json::parse(*t, nullptr, false);
    if (s.is_object()) g_daemon.script = s;
  }
  g_daemon.load_state();
  // Written before the scripted early exit, so the pid is known even for a run that never opens
  // its socket.
  write_file(g_daemon.state_dir / "standin-daemon.pid", std::to_string(::getpid()));
  std::cout << "standin tailscaled pid " << ::getpid() << " statedir " << statedir << std::endl;

  // The handler only sets the flag; the clean-up is done by main once its loop sees it. With
  // ignore_term, SIGINT is ignored as well.
  struct sigaction sa{};
  if (g_daemon.script.value("ignore_term", false))
    sa.sa_handler = SIG_IGN;
  else
    sa.sa_handler = [](int) { g_term = true; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  if (g_daemon.script.contains("exit_at_start_ms") && g_daemon.script["exit_at_start_ms"].is_number()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(g_daemon.script["exit_at_start_ms"].get<int>()));
    std::cout << "standin tailscaled exiting before its socket" << std::endl;
    return 3;
  }
  if (!socks5.empty() && g_daemon.script.contains("socks5_routes") && g_daemon.script["socks5_routes"].is_object())
    std::thread(serve_socks5, socks5, g_daemon.script["socks5_routes"]).detach();
  // Stays -1 when no socket is wanted; the process runs on all the same, so a test can wait for a
  // socket that does not come.
  int lfd = -1;
  if (!g_daemon.script.value("no_socket", false)) {
    lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is left over, so the path ends in a NUL.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof(addr.sun_path) - 1);
    ::unlink(socket.c_str());
    // The unlink above removes a socket file left by a daemon that was killed; bind would fail on
    // an existing one.
    if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
      std::cerr << "bind " << socket << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // Accepting runs in its own thread because main stays in the loop below. A thread per
    // connection keeps one slow client from blocking the rest.
    std::thread([lfd] {
      for (;;) {
        int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) {
          if (errno == EINTR) continue;
          return;
        }
        std::thread(serve_connection, c).detach();
      }
    }).detach();
  }

  // The sleep comes before the lock, and the lock ends with each round, so requests can get in
  // between. Ticking here lets a login come due without any request.
  while (!g_term) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::lock_guard lk(g_daemon.mu);
    g_daemon.tick_locked();
    // The number check makes null mean the same as leaving the key out.
    if (g_daemon.running_at && g_daemon.script.contains("exit_after_running_ms") &&
        g_daemon.script["exit_after_running_ms"].is_number()) {
      auto after = std::chrono::milliseconds(g_daemon.script["exit_after_running_ms"].get<int>());
      // Looked at about every 50 ms, so the exit comes slightly later than scripted.
      if (Clock::now() - *g_daemon.running_at >= after) {
        std::cout << "standin tailscaled exiting on its own" << std::endl;
        ::unlink(socket.c_str());
        std::_Exit(3);
      }
    }
  }
  // An orderly end removes the socket file, as the scripted exits do; after SIGKILL it stays
  // behind.
  if (lfd >= 0) ::unlink(socket.c_str());
  std::cout << "standin tailscaled terminated" << std::endl;
  return 0;
}
