/*
 * Runs a private session bus with an unlocked keyring in a child process and talks to it through
 * secret-tool. The first get() calls start(), which makes a temporary home, forks the helper
 * script with pipes on its stdin and stdout, and waits for its READY line to learn the bus
 * address. The write end of the stdin pipe is the child's lifeline: stop() closes it, waits for
 * the child and removes the home. Both the fixture and a failure to start are kept in globals
 * under one mutex, so start() is tried once per process.
 */
#include "testing/support/secret_service_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>
#include <thread>

namespace kt::testing {
namespace {

// Runs inside dbus-run-session: starts the keyring unlocked, waits until it owns the Secret
// Service name, prints the bus address, then lives until our end of its stdin closes.
constexpr const char* kScript = R"(
export HOME="$1" XDG_RUNTIME_DIR="$1/run" XDG_DATA_HOME="$1/.local/share" XDG_CONFIG_HOME="$1/.config"
printf '%s' "$2" | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$1/keyring.log" &
KPID=$!
trap 'kill $KPID 2>/dev/null; wait $KPID 2>/dev/null; rm -rf "$1"' EXIT
i=0
while [ $i -lt 250 ]; do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.NameHasOwner \
       string:org.freedesktop.secrets 2>/dev/null | grep -q true; then
    echo "READY $DBUS_SESSION_BUS_ADDRESS"
    cat >/dev/null
    exit 0
  fi
  i=$((i+1)); sleep 0.02
done
echo "TIMEOUT"
)";

std::mutex g_mu;
std::unique_ptr<SecretServiceFixture> g_fixture;
bool g_tried = false;
std::string g_why;

// Declared after the mutex and the fixture, so it is destroyed before them and can still lock and
// reset both at exit.
struct AtExit {
  ~AtExit() {
    std::lock_guard lk(g_mu);
    g_fixture.reset();
  }
} g_at_exit;

}  // namespace

SecretServiceFixture* SecretServiceFixture::get(std::string* why) {
  std::lock_guard lk(g_mu);
  if (!g_tried) {
    g_tried = true;
    std::unique_ptr<SecretServiceFixture> f(new SecretServiceFixture());
    if (f->start(&g_why)) g_fixture = std::move(f);
  }
  if (!g_fixture && why) *why = g_why;
  return g_fixture.get();
}

bool SecretServiceFixture::start(std::string* why) {
  char tmpl[] = "/tmp/kt-keyring-XXXXXX";
  if (!mkdtemp(tmpl)) {
    *why = "mkdtemp failed";
    return false;
  }
  // Recorded before the next steps can fail: if the pipes or the fork do, the destructor's stop()
  // still removes the folder.
  home_ = tmpl;
  std::filesystem::create_directories(home_ + "/run");
  std::filesystem::permissions(home_ + "/run", std::filesystem::perms::owner_all);

  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
    *why = "pipe failed";
    return false;
  }
  pid_t pid = fork();
  if (pid == 0) {
    // The new session makes the child leader of its own process group, whose id equals its pid;
    // stop() relies on this to signal the whole group.
    setsid();
    // dup2 clears close-on-exec on the copies, while the original pipe ends close at exec. The
    // script therefore holds no write end of its own stdin and sees end of file when the parent
    // closes its end.
    dup2(in[0], 0);
    dup2(out[1], 1);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) dup2(devnull, 2);
    execlp("dbus-run-session", "dbus-run-session", "--", "sh", "-c", kScript, "sh", home_.c_str(),
           "kt-test-keyring-password", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  if (pid < 0) {
    close(in[1]);
    close(out[0]);
    *why = "fork failed";
    return false;
  }
  pid_ = pid;
  stdin_fd_ = in[1];

  // Wait (bounded) for the READY line.
  std::string line;
  // The script sleeps at most 250 times 0.02 s, 5 s in all, before it prints TIMEOUT, so that line
  // normally arrives within these 10 s.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[512];
    ssize_t n = read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (!line.starts_with("READY ")) {
    *why = "Secret Service did not start: " + (line.empty() ? std::string("no output") : line);
    stop();
    return false;
  }
  // For "READY unix:x\n" the newline is at 12, so 12 - 6 = 6 characters are taken: "unix:x".
  address_ = line.substr(6, line.find('\n') - 6);
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  return true;
}

void SecretServiceFixture::stop() {
  if (stdin_fd_ >= 0) {
    close(stdin_fd_);
    stdin_fd_ = -1;
  }
  if (pid_ > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        // The negative pid signals the whole group, so the programs started under dbus-run-session
        // go too, not just the direct child.
        kill(-pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (!home_.empty()) {
    // The script's exit trap may have removed the folder already; with an error code the removal
    // cannot throw on a file system error, which matters in a destructor.
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
    home_.clear();
  }
}

SecretServiceFixture::~SecretServiceFixture() { stop(); }

ProgramResult SecretServiceFixture::secret_tool(const std::vector<std::string>& args, const std::string& input) const {
  std::vector<std::string> argv{"secret-tool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, input, {{"DBUS_SESSION_BUS_ADDRESS", address_}});
}

std::optional<std::string> SecretServiceFixture::lookup(const std::map<std::string, std::string>& attributes) const {
  std::vector<std::string> args{"lookup"};
  for (const auto& [k, v] : attributes) {
    args.push_back(k);
    args.push_back(v);
  }
  auto r = secret_tool(args);
  // A missing item and a failed secret-tool run both come back as nothing.
  if (r.exit_code != 0) return std::nullopt;
  return r.out;
}

bool SecretServiceFixture::store(const std::string& label, const std::map<std::string, std::string>& attributes,
                                 const std::string& secret) const {
  std::vector<std::string> args{"store", "--label=" + label};
  for (const auto& [k, v] : attributes) {
    args.push_back(k);
    args.push_back(v);
  }
  // The secret goes in on stdin, so it does not show in the argument list.
  return secret_tool(args, secret).exit_code == 0;
}

}  // namespace kt::testing
