// kt-tun-helper: the privileged side of the full-TUN VPN. The application starts it through
// pkexec; its whole interface is the command line, a --probe mode, a stop file the application
// deletes, a ready file it writes once the forwarding engine is up, the parent's process id,
// its exit status and its log file. The forwarding engine (TUN device, routes, TUN-to-SOCKS5)
// sits behind the Engine interface.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::tun_helper {

inline constexpr const char* kVersion = "0.1.0";
inline constexpr const char* kProbeLine = "kt-tun-helper probe-ok version:0.1.0\n";

struct Cli {
  std::string proxy;
  std::uint32_t parent_pid = 0;
  std::optional<std::string> stop_file;
  std::optional<std::string> ready_file;
  std::vector<std::string> bypass;
  std::string dns = "virtual";
  std::string dns_addr = "8.8.8.8";
  std::optional<std::string> log_file;
  std::uint64_t max_sessions = 2000;
  std::uint16_t mtu = 1500;
  bool ipv6 = false;
};

// What the parser decided: run with the options, or end now with this status and output.
struct ParseOutcome {
  std::optional<Cli> cli;
  int exit_status = 0;
  std::string out, err;
};
ParseOutcome parse_cli(const std::vector<std::string>& args);  // args without the program name
bool wants_probe(const std::vector<std::string>& argv);        // argv with the program name

// socks5://[user[:pass]@]host:port with credentials masked, for logs and error texts.
std::string redact_proxy(std::string_view url);

struct ProxyUrl {
  std::string scheme;
  std::optional<std::string> username, password;
  std::string address;  // ip
  std::uint16_t port = 0;
  bool ipv6 = false;
  std::string socket_text() const;  // 10.0.0.5:1080 / [::1]:1080
};
Result<ProxyUrl> parse_proxy_url(std::string_view url);

struct IpNet {
  bool v6 = false;
  std::uint8_t addr[16] = {};
  unsigned prefix = 0;
  std::string text() const;
};
std::optional<IpNet> parse_cidr(std::string_view text);
// Canonical text of an IP literal.
std::optional<std::string> parse_ip(std::string_view text);

std::vector<std::uint64_t> fd_limit_targets(std::uint64_t max_sessions);
void raise_fd_limit(std::uint64_t max_sessions);

// The one stop signal of the process: raised once, from any thread.
class StopSignal {
 public:
  void raise();
  bool raised() const;
  // True when raised within the time.
  bool wait_for(std::chrono::milliseconds d) const;
  void wait() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

enum class DnsMode { Virtual, OverTcp };

struct EngineSettings {
  ProxyUrl proxy;
  DnsMode dns = DnsMode::Virtual;
  std::string dns_server;
  bool auto_network = true;
  bool ipv6 = false;
  bool exit_on_fatal = false;
  std::uint64_t max_sessions = 2000;
  std::vector<IpNet> bypass;
};

class Engine {
 public:
  virtual ~Engine() = default;
  // Creates the device and routes and forwards until `stop`; fails promptly when the device or
  // the routes cannot be set up. The session count on a clean end.
  virtual Result<std::uint64_t> run(const EngineSettings& settings, std::uint16_t mtu, bool packet_info,
                                    std::shared_ptr<StopSignal> stop) = 0;
  // Undoes the routes when the process must end before run() returned; bounded by the caller.
  virtual void emergency_cleanup() noexcept = 0;
};

// Log lines: "[<UTC time> LEVEL target] message".
enum class Level { Error = 1, Warn, Info, Debug, Trace };
void log(Level level, std::string_view target, std::string_view message);
// Opens the log file (O_NOFOLLOW, in a folder other users cannot write); stderr otherwise.
void setup_logger(const std::optional<std::string>& log_file);
std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message);

// Opens path for writing without following a link at it, refusing a folder that users other than
// its owner may write. The fd, or the errno-style error.
Result<int> open_private(const std::string& path, int flags, unsigned mode);
// The stop file is there (a regular file, not through a link).
bool stop_file_present(const std::string& path);
bool process_alive(std::uint32_t pid);

struct Timing {
  std::chrono::milliseconds startup_window{1500};
  std::chrono::milliseconds stop_poll{1000};
  std::chrono::milliseconds parent_poll{1000};
  std::chrono::milliseconds hard_exit_grace{8000};
  std::chrono::milliseconds cleanup_bound{2000};
};

Status run(const Cli& cli, Engine& engine, const Timing& timing = {});
// The whole program: probe, parse, logger, run; the process status.
int helper_main(int argc, char** argv, Engine& engine);

}  // namespace kt::tun_helper
