/*
 * Starts real sshd and microsocks processes on loopback ports for tests. Building an SshdFixture
 * settles the login user first, then creates the host key and an authorized client key in a
 * temporary directory, and finally writes the configuration and launches sshd, unless the options
 * leave the start to the caller. Keys, configuration and log share that directory, so a restart
 * finds the same files, and sshd's log doubles as the sign that it is ready. The password account
 * is the exception: it lives on the machine and is shared between test processes under a file
 * lock.
 */
#include "testing/support/sshd_fixture.hpp"

#include <fcntl.h>
#include <signal.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace kt::testing {
namespace {

constexpr const char* kSshd = "/usr/sbin/sshd";
constexpr const char* kPasswordUser = "ktsshtest";
// Outside the fixture's temporary directory, because the account's password has to outlast a
// single run.
constexpr const char* kStateDir = "/var/lib/kt-testing";

std::string login_name() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  throw std::runtime_error("cannot name the current user");
}

// The alphabet has 57 characters (sizeof counts the closing NUL, hence the - 1) and leaves out
// look-alikes such as l, I, O, 0 and 1. It holds no colon or newline, which would break the
// "name:password" line given to chpasswd.
std::string random_password() {
  static constexpr char kAlphabet[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  std::random_device rd;
  std::string s;
  for (int i = 0; i < 24; ++i) s.push_back(kAlphabet[rd() % (sizeof kAlphabet - 1)]);
  return s;
}

// Makes (once per machine) the password user and its password; root only. Serialised by a lock
// file so that parallel test processes agree.
std::optional<PasswordUser> ensure_password_user() {
  if (::geteuid() != 0) return std::nullopt;
  ::mkdir(kStateDir, 0700);
  std::string lock_path = std::string(kStateDir) + "/sshd-fixture.lock";
  int lock = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) return std::nullopt;
  ::flock(lock, LOCK_EX);
  std::optional<PasswordUser> out;
  try {
    bool created = false;
    // Looked up under the lock, so two processes starting together do not both try to add the
    // account.
    if (!::getpwnam(kPasswordUser)) {
      run_program({"/usr/sbin/useradd", "-m", "-s", "/bin/sh", kPasswordUser});
      created = true;
    }
    std::string pw_path = std::string(kStateDir) + "/sshd-password";
    std::string password;
    if (std::ifstream in(pw_path); in) std::getline(in, password);
    // A stored password is reused as it is: setting a new one on each run would lock out a
    // parallel process that has already read the old one.
    if (created || password.empty()) {
      password = random_password();
      run_program({"/usr/sbin/chpasswd"}, std::string(kPasswordUser) + ":" + password + "\n");
      int fd = ::open(pw_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        std::string line = password + "\n";
        // A failed write clears the password, so the result is absent rather than a password that
        // other processes cannot read.
        if (::write(fd, line.data(), line.size()) < 0) password.clear();
        ::close(fd);
      }
    }
    if (!password.empty()) out = PasswordUser{kPasswordUser, password};
  } catch (const std::exception&) {
    // An exception ends as "no password user" and still reaches the unlock below; the constructor
    // then falls back to the current user.
    out.reset();
  }
  ::flock(lock, LOCK_UN);
  ::close(lock);
  return out;
}

// A file that cannot be opened gives an empty string, so log() also works before sshd has written
// anything.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

SshdFixture::SshdFixture(SshdOptions options) : options_(std::move(options)), current_user_(login_name()) {
  if (::geteuid() == 0) ::mkdir("/run/sshd", 0755);  // sshd's privilege-separation directory
  // As root the tests log in as the test user: a plain /bin/sh account, untouched by whatever
  // the machine's root shell start-up files do (they can take seconds per session).
  auto test_user = ensure_password_user();
  // Must be settled before authorize() runs, which names the key files after user_ and
  // current_user_.
  user_ = test_user ? test_user->name : current_user_;
  // sshd reads authorized_keys_<user> as that user.
  std::filesystem::permissions(dir_.path(), std::filesystem::perms::owner_all | std::filesystem::perms::group_exec |
                                                std::filesystem::perms::others_exec);
  // Turning password_auth off only hides the password; user_ remains the test user for key logins.
  if (options_.password_auth) password_user_ = test_user;
  generate_host_key();
  // The first entry has to be this key, since client_key() returns keys_.front().
  keys_.push_back(make_key("client", "ed25519", "openssh", ""));
  authorize(keys_.front());
  if (options_.start) start();
}

SshdFixture::~SshdFixture() { stop(); }

void SshdFixture::generate_host_key() {
  auto key = dir_.path() / "ssh_host_key";
  // ssh-keygen asks before it overwrites a key, so the old pair goes first. The path stays the
  // same across generations, and the comment tells them apart: "kt-test-host-1", then
  // "kt-test-host-2" after a swap.
  std::filesystem::remove(key);
  std::filesystem::remove(key.string() + ".pub");
  std::vector<std::string> argv = {
      "ssh-keygen", "-q",        "-t", options_.host_key_type,
      "-N",         "",          "-C", fmt::format("kt-test-host-{}", ++host_key_generation_),
      "-f",         key.string()};
  if (options_.host_key_type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  run_program(argv);
}

ClientKey SshdFixture::make_key(const std::string& name, const std::string& type, const std::string& format,
                                const std::string& passphrase) {
  auto path = dir_.path() / "keys" / name;
  std::filesystem::create_directories(path.parent_path());
  std::vector<std::string> argv = {"ssh-keygen", "-q", "-t", type, "-N", passphrase, "-C", name, "-f", path.string()};
  if (type == "rsa") argv.insert(argv.end(), {"-b", "2048"});
  // Any other format value, "openssh" included, leaves ssh-keygen at its default private key
  // format.
  if (format == "pem") argv.insert(argv.end(), {"-m", "PEM"});
  if (format == "pkcs8") argv.insert(argv.end(), {"-m", "PKCS8"});
  run_program(argv);
  ClientKey k;
  k.private_path = path;
  k.private_pem = slurp(path);
  // The newline at the end is stripped below because authorize() adds its own.
  k.public_line = slurp(path.string() + ".pub");
  while (!k.public_line.empty() && k.public_line.back() == '\n') k.public_line.pop_back();
  k.passphrase = passphrase;
  return k;
}

// Appends the key to one file per login name, matching the authorized_keys_%u pattern in the
// configuration. sshd reads the file at each login, so a key added while it runs works without a
// restart.
void SshdFixture::authorize(const ClientKey& key) {
  std::vector<std::string> users = {user_};
  if (current_user_ != user_) users.push_back(current_user_);
  for (const auto& u : users) {
    auto file = dir_.path() / ("authorized_keys_" + u);
    {
      std::ofstream out(file, std::ios::app);
      out << key.public_line << "\n";
    }
    // Readable by everyone, because the user logging in need not be the one who owns the file.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                                           std::filesystem::perms::group_read | std::filesystem::perms::others_read);
  }
}

ClientKey SshdFixture::add_client_key(const std::string& type, const std::string& format,
                                      const std::string& passphrase) {
  // The counter is shared with unauthorized_key() and keeps file names distinct: the first call
  // for an rsa key in pem format makes "client1-rsa-pem", and the same call again
  // "client2-rsa-pem".
  auto k = make_key(fmt::format("client{}-{}-{}", ++key_counter_, type, format), type, format, passphrase);
  authorize(k);
  // Growing the vector can move its elements, so a reference taken earlier from client_key() may
  // not outlive this call.
  keys_.push_back(k);
  return k;
}

ClientKey SshdFixture::unauthorized_key(const std::string& type) {
  return make_key(fmt::format("stranger{}-{}", ++key_counter_, type), type, "openssh", "");
}

void SshdFixture::write_config() {
  const auto& d = dir_.path();
  std::ofstream c(d / "sshd_config", std::ios::trunc);
  // StrictModes is off because sshd would otherwise also check the owner and mode of the
  // directories above the key files.
  c << "Port " << port_ << "\n"
    << "ListenAddress 127.0.0.1\n"
    << "HostKey " << (d / "ssh_host_key").string() << "\n"
    << "PidFile " << (d / "sshd.pid").string() << "\n"
    << "AuthorizedKeysFile " << (d / "authorized_keys_%u").string() << "\n"
    << "StrictModes no\n"
    << "UsePAM no\n"
    << "PubkeyAuthentication yes\n"
    << "PasswordAuthentication " << (options_.password_auth ? "yes" : "no") << "\n"
    << "KbdInteractiveAuthentication no\n"
    << "PermitRootLogin yes\n"
    << "PermitTTY yes\n"
    << "AllowTcpForwarding yes\n"
    << "AcceptEnv COLORTERM TERM_PROGRAM TERM_PROGRAM_VERSION KT_*\n"
    << "Subsystem sftp internal-sftp\n"
    << "MaxStartups 200\n"
    << "MaxSessions 100\n"
    << "LoginGraceTime 30\n"
    << "LogLevel " << options_.log_level << "\n";
  // For most keywords sshd keeps the first value it reads, so a line added here cannot override
  // one set above.
  for (const auto& line : options_.extra_config) c << line << "\n";
}

void SshdFixture::start() {
  if (running()) return;
  // A restart first tries the port it had, so clients can reconnect to the same address; only a
  // failed attempt moves to a new one.
  bool keep_port = port_ != 0;
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (!keep_port || attempt > 0) port_ = free_loopback_port();
    write_config();
    // Only log text past this point counts. After a restart on the same port, the earlier "Server
    // listening" line would otherwise match at once.
    std::size_t log_start = log().size();
    // -D: stay in the foreground (our child); -e: log to stderr, which goes to sshd.log.
    process_ = TestProcess::start({kSshd, "-D", "-e", "-f", (dir_.path() / "sshd_config").string()}, log_path());
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Gives up early when sshd exits, for example because the port was taken in the meantime,
    // instead of waiting out the ten seconds.
    while (std::chrono::steady_clock::now() < until && process_.running()) {
      if (log().find(fmt::format("Server listening on 127.0.0.1 port {}", port_), log_start) != std::string::npos)
        return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    process_.stop();
  }
  throw std::runtime_error("sshd did not start; log:\n" + log());
}

void SshdFixture::stop() { process_.stop(); }

std::vector<pid_t> SshdFixture::connection_processes() const {
  const pid_t listener = process_.pid();
  return listener > 0 ? descendants_of(listener) : std::vector<pid_t>{};
}

int SshdFixture::drop_connections() {
  // Each connection's monitor and the session under it, since either one holds its socket.
  int ended = 0;
  // Counts processes, not connections, so one connection can add more than one. A process already
  // gone makes kill fail and is not counted.
  for (pid_t p : connection_processes()) ended += ::kill(p, SIGKILL) == 0;
  return ended;
}

bool SshdFixture::running() { return process_.running(); }

std::string SshdFixture::host_key_fingerprint() const {
  // "256 SHA256:... comment (ED25519)"
  std::istringstream out(
      run_program({"ssh-keygen", "-l", "-E", "sha256", "-f", (dir_.path() / "ssh_host_key.pub").string()}));
  std::string bits, fp;
  out >> bits >> fp;
  return fp;
}

// The first word of the public key file, such as "ssh-ed25519"; sshd need not be running.
std::string SshdFixture::host_key_alg() const {
  std::istringstream pub(slurp(dir_.path() / "ssh_host_key.pub"));
  std::string alg;
  pub >> alg;
  return alg;
}

void SshdFixture::swap_host_key() {
  // Read before stop(), so a fixture that was stopped gets its new key but stays stopped.
  bool was_running = process_.running();
  stop();
  generate_host_key();
  if (was_running) start();
}

std::string SshdFixture::log() const { return slurp(log_path()); }

MicrosocksFixture::MicrosocksFixture() {
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_loopback_port();
    process_ = TestProcess::start({"/usr/bin/microsocks", "-i", "127.0.0.1", "-p", std::to_string(port_)},
                                  dir_.path() / "microsocks.log");
    // Readiness is judged by the port here, not by a log line as with sshd; each failed attempt
    // takes a fresh port.
    if (wait_for_port(port_, std::chrono::seconds(5))) return;
    process_.stop();
  }
  throw std::runtime_error("microsocks did not start");
}

std::string MicrosocksFixture::address() const { return fmt::format("127.0.0.1:{}", port_); }

}  // namespace kt::testing
