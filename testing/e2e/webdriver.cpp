#include "webdriver.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <httplib.h>

extern char** environ;

namespace kt::e2e {

namespace {

std::string read_line(int fd, int timeout_ms) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
    if (poll(&p, 1, std::max(left, 1)) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

int free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// Spawns argv in a new process group; stdout to out_fd (or the log), stderr to the log.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& log, int out_fd, int keep_fd = -1) {
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos && env.contains(kv.substr(0, eq))) continue;
    envs.push_back(kv);
  }
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  // Everything the child needs is made before the fork: the test's other threads may hold the
  // allocator's lock at that moment, and a child that allocates could wait on it for ever.
  std::vector<char*> a, e;
  for (auto& s : const_cast<std::vector<std::string>&>(argv)) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  const char* log_path = log.c_str();
  pid_t pid = fork();
  if (pid == 0) {
    setpgid(0, 0);
    int logfd = ::open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (logfd >= 0) {
      dup2(logfd, 2);
      if (out_fd < 0) dup2(logfd, 1);
    }
    if (out_fd >= 0) dup2(out_fd, 1);
    for (int fd = 3; fd < 1024; ++fd)
      if (fd != keep_fd) ::close(fd);
    execve(a[0], a.data(), e.data());
    _exit(127);
  }
  return pid;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::filesystem::path& log)
    : pid_(spawn(argv, env, log, -1)) {}

Child::~Child() { stop(); }

std::optional<int> Child::wait(int timeout_ms) {
  if (pid_ <= 0) return std::nullopt;
  for (int i = 0; i < timeout_ms / 10 + 1; ++i) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

void Child::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int st;
  waitpid(pid_, &st, 0);
  pid_ = -1;
}

void Child::stop() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGTERM);
  if (!wait(3000)) {
    ::kill(-pid_, SIGKILL);
    int st;
    waitpid(pid_, &st, 0);
  }
  pid_ = -1;
}

std::filesystem::path output_dir() {
  std::filesystem::path p = KT_E2E_OUTPUT;
  std::filesystem::create_directories(p);
  return p;
}

Display::Display() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  auto log = output_dir() / "xvfb.log";
  pid_t pid = spawn({KT_XVFB, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1920x1080x24", "-nolisten", "tcp"},
                    {}, log, -1, fds[1]);
  ::close(fds[1]);
  std::string line = read_line(fds[0], 10000);
  ::close(fds[0]);
  xvfb_.emplace(Child::adopt(pid));
  if (line.empty()) throw std::runtime_error("Xvfb did not report a display");
  number_ = std::stoi(line);
}

namespace {

// WebKitWebDriver hands the browser a port it found free; another process can take it before
// the browser binds it, and the driver then waits for an inspector that never answers. When the
// taker is another test's app, the driver opens its session in that app instead, and that test's
// own driver is turned away.
constexpr std::string_view kInspectorPortTaken = "Failed to start remote inspector server";
constexpr std::string_view kAutomationTaken = "already has an active automation session";
// How often a start-up that lost a port to another process is tried.
constexpr int kStartAttempts = 3;

bool log_says_since(const std::filesystem::path& log, std::uintmax_t from, std::string_view text) {
  std::ifstream f(log);
  f.seekg(static_cast<std::streamoff>(from));
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str().find(text) != std::string::npos;
}

std::uintmax_t size_of(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// The process the driver started: its child.
pid_t child_of(pid_t parent) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    pid_t ppid = -1;
    if (rest >> state >> ppid && ppid == parent) return std::stoi(name);
  }
  return -1;
}

// The inspector port the driver told the app to listen on.
int inspector_port_of(pid_t app) {
  std::ifstream f(fmt::format("/proc/{}/environ", app));
  constexpr std::string_view key = "WEBKIT_INSPECTOR_SERVER=";
  for (std::string var; std::getline(f, var, '\0');)
    if (var.starts_with(key)) {
      const auto colon = var.rfind(':');
      return colon == std::string::npos ? 0 : std::atoi(var.c_str() + colon + 1);
    }
  return 0;
}

// Whether the app itself holds the listening socket on 127.0.0.1:port.
bool listens_on(pid_t app, int port) {
  std::ifstream tcp(fmt::format("/proc/{}/net/tcp", app));
  const std::string local = fmt::format("0100007F:{:04X}", port);
  std::string line;
  std::getline(tcp, line);
  std::vector<std::string> inodes;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, here, there, state, queues, timer, retransmits, uid, timeout, inode;
    if (fields >> slot >> here >> there >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode &&
        here == local && state == "0A")
      inodes.push_back("socket:[" + inode + "]");
  }
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", app), ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && std::find(inodes.begin(), inodes.end(), target.string()) != inodes.end()) return true;
  }
  return false;
}

}  // namespace

Session::Session(const Display& display, std::map<std::string, std::string> extra, std::string binary)
    : display_(display.name()), extra_(std::move(extra)) {
  if (binary.empty()) binary = KT_APP_BINARY;
  app_log_ = home_.path() / "driver.log";
  const nlohmann::json caps = {
      {"capabilities",
       {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", {"--automation"}}}}}}}}};
  for (int attempt = 1;; ++attempt) {
    start_bus();
    start_driver();
    const auto from = size_of(app_log_);
    auto opened = std::async(std::launch::async, [&] { return request("POST", "/session", caps); });
    bool port_taken = false;
    while (opened.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
      if (!port_taken && (log_says_since(app_log_, from, kInspectorPortTaken) ||
                          log_says_since(app_log_, from, kAutomationTaken))) {
        port_taken = true;
        driver_->kill();  // the browser with it; the request ends
      }
    try {
      auto r = opened.get();
      if (!port_taken) {
        // A session opened in another test's app is no session of ours.
        const pid_t app = child_of(driver_->pid());
        if (app > 0 && listens_on(app, inspector_port_of(app))) {
          session_ = r.at("sessionId").get<std::string>();
          return;
        }
        port_taken = true;
        driver_->kill();
      }
    } catch (const std::exception& e) {
      // No fixture's tear-down sees a session that never started: say what the app wrote.
      if (!port_taken) throw std::runtime_error(std::string(e.what()) + "\n" + log_tails());
    }
    if (attempt == kStartAttempts)
      throw std::runtime_error("the browser's inspector port was taken by another process each time\n" + log_tails());
    std::cerr << "the browser's inspector port was taken by another process; starting again\n";
    driver_.reset();
    bus_.reset();
    // The next app starts as the first would have, on a home with nothing of the killed one.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(home_.path(), ec))
      if (e.path() != app_log_) std::filesystem::remove_all(e.path(), ec);
  }
}

// A private session bus: the app's single-instance name lives on it alone.
void Session::start_bus() {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t bus = spawn({KT_DBUS_DAEMON, "--session", "--nofork", "--print-address=" + std::to_string(fds[1])}, {},
                    app_log_, -1, fds[1]);
  ::close(fds[1]);
  bus_address_ = read_line(fds[0], 10000);
  ::close(fds[0]);
  bus_.emplace(Child::adopt(bus));
  if (bus_address_.empty()) throw std::runtime_error("dbus-daemon did not report an address");
}

// The driver's own port is found free the same way; a driver that cannot bind it never answers.
void Session::start_driver() {
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    port_ = free_port();
    driver_.emplace(std::vector<std::string>{KT_WEBDRIVER, fmt::format("--port={}", port_), "--host=127.0.0.1"},
                    app_env(), app_log_);
    httplib::Client probe("127.0.0.1", port_);
    for (int i = 0; i < 200; ++i) {
      // Another test's driver on the same port would answer too.
      if (auto r = probe.Get("/status"); r && r->status == 200 && listens_on(driver_->pid(), port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    driver_.reset();
  }
  throw std::runtime_error("WebKitWebDriver did not start\n" + log_tails());
}

std::string Session::log_tails() const {
  const auto tail = [](const std::filesystem::path& p, std::size_t keep) {
    std::stringstream ss;
    ss << std::ifstream(p).rdbuf();
    const std::string text = ss.str();
    return text.substr(text.size() > keep ? text.size() - keep : 0);
  };
  // The end holds what went wrong (a sanitizer report, the last command).
  std::string out = "---- app/driver log (end) ----\n" + tail(app_log_, 20000) + "\n";
  // The app's own logs live under its HOME, which a fixture may have moved to a profile of its own.
  std::vector<std::filesystem::path> homes{home()};
  if (auto env = app_env(); env.contains("HOME") && env["HOME"] != home().string()) homes.emplace_back(env["HOME"]);
  std::error_code ec;
  for (const auto& h : homes)
    for (auto it = std::filesystem::recursive_directory_iterator(h, ec); !ec && it != std::filesystem::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().string().find("/logs/") == std::string::npos) continue;
      out += "---- " + it->path().filename().string() + " (end) ----\n" + tail(it->path(), 12000) + "\n";
    }
  return out;
}

Session::~Session() {
  if (!session_.empty()) {
    try {
      request("DELETE", "/session/" + session_);
    } catch (...) {
    }
  }
  driver_.reset();
  bus_.reset();
}

std::map<std::string, std::string> Session::app_env() const {
  auto h = home_.path();
  std::map<std::string, std::string> env{{"HOME", h.string()},
                                         {"DISPLAY", display_},
                                         {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
                                         {"XDG_DATA_HOME", (h / ".local/share").string()},
                                         {"XDG_CONFIG_HOME", (h / ".config").string()},
                                         {"XDG_CACHE_HOME", (h / ".cache").string()},
                                         {"XDG_RUNTIME_DIR", h.string()},
                                         {"GSETTINGS_BACKEND", "memory"},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"GTK_A11Y", "none"}};
  // Nothing leaves the machine: a flow without the stand-in backend finds the service's names
  // refused on loopback instead of asking the network for them.
  if (!std::getenv("KESTRUNE_CONNECT_TO")) env["KESTRUNE_CONNECT_TO"] = "::127.0.0.1:9";
  for (const auto& [k, v] : extra_) env[k] = v;
  return env;
}

nlohmann::json Session::request(const std::string& method, const std::string& path, const nlohmann::json& body) {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60, 0);
  auto r = method == "POST"     ? c.Post(path, body.dump(), "application/json")
           : method == "DELETE" ? c.Delete(path)
                                : c.Get(path);
  if (!r) throw std::runtime_error(fmt::format("{} {}: no reply", method, path));
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (r->status != 200) throw std::runtime_error(fmt::format("{} {}: {} {}", method, path, r->status, r->body));
  return j.is_object() && j.contains("value") ? j["value"] : j;
}

nlohmann::json Session::execute_async(const std::string& script, const nlohmann::json& args) {
  return request("POST", "/session/" + session_ + "/execute/async", {{"script", script}, {"args", args}});
}

nlohmann::json Session::execute(const std::string& script, const nlohmann::json& args) {
  return request("POST", "/session/" + session_ + "/execute/sync", {{"script", script}, {"args", args}});
}

namespace {
// WebKitGTK answers a screenshot after the view's next presented frame, and a page drawn
// without compositing presents none while nothing in it changes. A transparent pixel that
// changes colour every 30 ms gives it frames without changing what the screenshot shows.
constexpr const char* kRepaintStartScript = R"JS(
  if (!window.__ktE2eRepaint) {
    const el = document.createElement("div");
    el.style.cssText = "position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;background-color:rgba(0,0,0,0)";
    document.documentElement.appendChild(el);
    let lit = false;
    const timer = setInterval(() => {
      lit = !lit;
      el.style.backgroundColor = lit ? "rgba(255,255,255,0)" : "rgba(0,0,0,0)";
    }, 30);
    window.__ktE2eRepaint = { el, timer };
  }
  return true;
)JS";
constexpr const char* kRepaintStopScript = R"JS(
  const r = window.__ktE2eRepaint;
  if (r) {
    clearInterval(r.timer);
    r.el.remove();
    delete window.__ktE2eRepaint;
  }
  return true;
)JS";
}  // namespace

std::string Session::screenshot() {
  execute(kRepaintStartScript);
  std::string png;
  try {
    png = base64_decode(request("GET", "/session/" + session_ + "/screenshot").get<std::string>());
  } catch (...) {
    try {
      execute(kRepaintStopScript);
    } catch (...) {
    }
    throw;
  }
  execute(kRepaintStopScript);
  return png;
}

void Session::set_window_size(int width, int height) {
  request("POST", "/session/" + session_ + "/window/rect", {{"width", width}, {"height", height}});
}

void Session::press(const std::vector<std::string>& keys) {
  auto steps = nlohmann::json::array();
  for (const auto& k : keys) steps.push_back({{"type", "keyDown"}, {"value", k}});
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) steps.push_back({{"type", "keyUp"}, {"value", *it}});
  nlohmann::json body = {{"actions", {{{"type", "key"}, {"id", "keyboard"}, {"actions", steps}}}}};
  request("POST", "/session/" + session_ + "/actions", body);
}

std::string Session::title() { return request("GET", "/session/" + session_ + "/title").get<std::string>(); }

std::string base64_decode(const std::string& in) {
  static const std::string k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (unsigned char c : in) {
    auto pos = k.find(static_cast<char>(c));
    if (pos == std::string::npos) continue;
    val = (val << 6) + static_cast<int>(pos);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

namespace {
// Resolves once the page has finished booting (or says why it could not).
constexpr const char* kWaitReadyScript = R"JS(
  const done = arguments[arguments.length - 1];
  const t0 = Date.now();
  (function poll() {
    const s = document.documentElement.dataset.ktReady;
    if (s) return done(s);
    if (Date.now() - t0 > 60000) return done("timeout");
    setTimeout(poll, 20);
  })();
)JS";

}  // namespace

nlohmann::json Session::wait_ready() { return execute_async(kWaitReadyScript); }

}  // namespace kt::e2e
