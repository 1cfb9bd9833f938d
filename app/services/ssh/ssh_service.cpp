/*
 * Dials SSH servers with libssh, checks their host key, authenticates, and keeps the resulting
 * connections under caller-chosen ids. A connect passes through credential checks, transport, key
 * exchange, the host key check and one authentication method; a failure on the way carries a stage
 * that later selects its wording. The finished session is parked in a staging map, while lookups
 * of live sessions read a separate map. The registry guards these maps with separate mutexes, and
 * teardown moves entries out under the lock and releases them after it. libssh runs non-blocking,
 * so time limits and cancellation are checked between its calls.
 */
#include "app/services/ssh/ssh_service.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include "app/services/ssh/known_hosts_service.hpp"
#include "app/services/ssh/socks5_client.hpp"
#include "app/services/ssh/ssh_service_internal.hpp"
#include "app/services/vault/vault_crypto_v2.hpp"
#include "kt/json.hpp"
#include "kt/os_error.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;

// Signature algorithms offered for public-key auth: RSA keys sign with rsa-sha2-256.
constexpr const char* kPubkeyAlgorithms =
    "ssh-ed25519,ecdsa-sha2-nistp521,ecdsa-sha2-nistp384,ecdsa-sha2-nistp256,"
    "sk-ssh-ed25519@openssh.com,sk-ecdsa-sha2-nistp256@openssh.com,rsa-sha2-256";

// Names the method for the log without showing the secret. The order matches
// handshake_authenticated, where a key also wins over a password.
std::string auth_kind(const SshConnectParams& p) {
  if (p.private_key_pem) return "key";
  if (p.password) return "password";
  return "none";
}

// Waits (briefly) for the socket as libssh asks: read, and write when its output is pending.
// libssh may hold already-read input that only its next call processes, so the wait is short
// and grows while nothing happens; the caller simply calls libssh again.
class SessionWaiter {
 public:
  SessionWaiter(ssh_session s, const DialLimits& limits) : s_(s), limits_(limits) {}
  // Fails only when the limits have expired. A poll that times out or returns an error still gives
  // ok, because the caller's next libssh call finds out what happened.
  Status wait() {
    if (limits_.expired()) return fail(limits_.stop.stop_requested() ? kDialCancelled : kDialTimedOut);
    short events = POLLIN;
    // Without POLLOUT, output that libssh could not write yet would sit until the slice ran out,
    // even if the socket became writable at once.
    if (ssh_get_poll_flags(s_) & SSH_WRITE_PENDING) events |= POLLOUT;
    pollfd p{ssh_get_fd(s_), events, 0};
    int rc = ::poll(&p, 1, limits_.poll_slice_ms(slice_ms_));
    // An idle socket is polled for 1, 2, 4 and so on up to 64 ms, then 100 ms each time; any event
    // drops the slice back to 1.
    slice_ms_ = rc > 0 ? 1 : std::min(slice_ms_ * 2, 100);
    return ok();
  }

 private:
  ssh_session s_;
  // Held by reference, so the limits must outlive the waiter.
  const DialLimits& limits_;
  int slice_ms_ = 1;
};

std::string render_auth_failure(ssh_session s, int rc) {
  // Asks which methods the server still accepts, so this is only meaningful after an
  // authentication attempt. Doubled braces in the format below print as single ones, giving for
  // example "Failure { remaining_methods: [publickey], partial_success: false }".
  int methods = ssh_userauth_list(s, nullptr);
  std::vector<std::string> names;
  if (methods & SSH_AUTH_METHOD_PUBLICKEY) names.emplace_back("publickey");
  if (methods & SSH_AUTH_METHOD_PASSWORD) names.emplace_back("password");
  if (methods & SSH_AUTH_METHOD_INTERACTIVE) names.emplace_back("keyboard-interactive");
  if (methods & SSH_AUTH_METHOD_HOSTBASED) names.emplace_back("hostbased");
  if (methods & SSH_AUTH_METHOD_GSSAPI_MIC) names.emplace_back("gssapi-with-mic");
  return fmt::format("Failure {{ remaining_methods: [{}], partial_success: {} }}", fmt::join(names, ", "),
                     rc == SSH_AUTH_PARTIAL ? "true" : "false");
}

// Runs a non-blocking libssh auth call until it answers.
int drive_auth(ssh_session s, const DialLimits& limits, const std::function<int()>& call, std::string& limit_error) {
  SessionWaiter waiter(s, limits);
  for (;;) {
    int rc = call();
    if (rc != SSH_AUTH_AGAIN) return rc;
    if (auto w = waiter.wait(); !w) {
      // Expired limits and libssh's own errors both come back as SSH_AUTH_ERROR. A filled
      // limit_error tells them apart, and callers fall back to libssh's error text when it is
      // empty.
      limit_error = w.error().message;
      return SSH_AUTH_ERROR;
    }
  }
}

// One MiB. The check follows the append, so a file of exactly this size passes and the buffer can
// overshoot by at most one 8192-byte read before the refusal.
constexpr std::size_t kMaxKeyFileBytes = 1024 * 1024;

// Accepts either the key text itself or the path of a file holding it, and returns the text.
// Failures to open or read the file get the KeyFile stage; a missing home directory gets Other,
// whose detail is shown without a template.
std::expected<std::string, DialFailure> read_key_text(const std::string& session_id, const std::string& key) {
  auto failure = [](DialStage stage, std::string detail) {
    return std::unexpected(DialFailure{stage, std::move(detail)});
  };
  std::size_t first = key.find_first_not_of(" \t\r\n\v\f");
  // The marker is ten characters long. Leading whitespace is skipped only for this test: the text
  // is returned as given, and the caller trims it.
  if (first != std::string::npos && key.compare(first, 10, "-----BEGIN") == 0) return key;
  std::string path = key;
  if (key.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) home = std::getenv("USERPROFILE");
    if (!home || !*home) return failure(DialStage::Other, ssh_text::kNoHome);
    // Dropping just the tilde keeps the slash, so "~/.ssh/id" under the home "/home/u" becomes
    // "/home/u/.ssh/id". Forms such as "~name/" are not expanded and are opened as they stand.
    path = std::string(home) + key.substr(1);
  }
  LOG_INFO("[SSH] [{}] reading key from file path:{}", session_id, path);
  // O_CLOEXEC keeps the key file's descriptor from being inherited by programs this process
  // starts.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return failure(DialStage::KeyFile, fmt::format("'{}': {}", path, os_error(errno)));
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal that interrupts the read is no failure; the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failure(DialStage::KeyFile, fmt::format("'{}': {}", path, os_error(errno)));
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Keys are a few KiB; a path to a device or a huge file must not fill memory.
    if (text.size() > kMaxKeyFileBytes)
      return failure(DialStage::KeyFile, fmt::format("'{}': {}", path, os_error(EFBIG)));
  }
  if (!utf8::is_valid(text)) {
    return failure(DialStage::KeyFile, fmt::format("'{}': stream did not contain valid UTF-8", path));
  }
  return text;
}

}  // namespace

// How the terminal connection words a failed dial.
constexpr DialTexts kTerminalDialTexts{
    .proxy = "SOCKS5 dial via {proxy} to {host}:{port} failed: {detail}",
    .handshake_via = "SSH handshake (via {proxy}) to {host}:{port} failed: {detail}",
    .handshake_direct = "SSH connect to {host}:{port} failed: {detail}",
    .key_file = "Failed to read key file {detail}",
    .key_parse = "Failed to parse private key: {detail}",
    .key_auth_error = "Key auth error: {detail}",
    .key_refused = "Key auth failed: result={detail}",
    .password_auth_error = "Password auth error: {detail}",
    .password_refused = "Password auth failed: result={detail}",
    .no_credentials = ssh_text::kNoAuthMethod,
};

// ---- pure helpers ------------------------------------------------------------------------------

Result<SshConnectParams> SshConnectParams::from_json(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct SshConnectParams"));
  // Decodes into a field of the caller's type and fails if the key is absent. TRY inside the
  // lambda leaves only the lambda, so each use below needs its own TRY to end the parse.
  auto req = [&]<typename T>(const char* key, T& out) -> Status {
    auto it = v.find(key);
    if (it == v.end()) return fail(json::Record::missing_field(key));
    out = TRY(json::decode<T>(*it));
    return ok();
  };
  // An absent key is not an error and leaves the field empty; a value that is present must still
  // decode.
  auto opt = [&](const char* key) -> Result<std::optional<std::string>> {
    auto it = v.find(key);
    if (it == v.end()) return std::optional<std::string>{};
    return json::decode<std::optional<std::string>>(*it);
  };
  SshConnectParams p;
  TRY(req("host", p.host));
  TRY(req("port", p.port));
  TRY(req("username", p.username));
  p.password = TRY(opt("password"));
  p.private_key_pem = TRY(opt("privateKeyPem"));
  p.passphrase = TRY(opt("passphrase"));
  p.socks5_proxy = TRY(opt("socks5Proxy"));
  p.host_key_identity = TRY(opt("hostKeyIdentity"));
  return p;
}

std::string remote_exit_reason(std::uint32_t code) { return fmt::format("remote exit status:{}", code); }

// Must match the prefix written by remote_exit_reason, as the text is all that marks such a
// reason.
bool is_remote_exit_reason(std::string_view reason) { return reason.starts_with("remote exit status:"); }

// Turns a byte stream into valid UTF-8 pieces, holding back a character cut by a chunk boundary.
// If the two bytes C3 A9 arrive apart, "a" plus C3 returns "a" and keeps C3 in carry; the next
// chunk A9 completes it. The caller must keep one carry per stream and pass it to each call in
// order.
std::string decode_terminal_chunk(std::string& carry, std::string_view chunk) {
  carry.append(chunk);
  std::string out;
  if (utf8::is_valid(carry)) {
    // The swap hands over the text and leaves carry empty in one step.
    out.swap(carry);
    return out;
  }
  std::size_t tail = utf8::incomplete_tail(carry);
  std::string_view head(carry.data(), carry.size() - tail);
  // Only text that is valid up to the cut may wait for more input; bad bytes before it go to the
  // lossy path.
  if (tail > 0 && utf8::is_valid(head)) {
    out.assign(head);
    carry.erase(0, head.size());
    return out;
  }
  // The input is broken rather than just cut, so all of it is converted now. Clearing carry stops
  // the bad bytes from spoiling later chunks.
  out = utf8::from_lossy(carry);
  carry.clear();
  return out;
}

void push_output(std::string& out, std::string_view chunk, const OutputLimit& limit, bool& overflow) {
  out.append(chunk);
  if (out.size() <= limit.max_bytes) return;
  if (limit.mode == OutputLimit::Mode::Tail) {
    // Drops the oldest bytes: with a limit of 10, 8 stored bytes plus a chunk of 5 make 13, and
    // the first 3 go. The cut counts bytes, not characters.
    out.erase(0, out.size() - limit.max_bytes);
  } else {
    // In this mode the text stays whole and only the flag is raised. It is never lowered here, so
    // the caller starts it as false and decides what to do.
    overflow = true;
  }
}

// Opens the transport and leaves the rest to handshake_authenticated. No vault or known-hosts
// checks are made here; dial_checked does those before calling.
std::expected<std::unique_ptr<SessionBox>, DialFailure> dial_authenticated(const std::string& id,
                                                                           const SshConnectParams& p,
                                                                           const HostKeyVerifier& verifier,
                                                                           const DialLimits& dl) {
  auto failure = [](DialStage stage, std::string detail) {
    return std::unexpected(DialFailure{stage, std::move(detail)});
  };
  // Transport.
  UniqueFd fd;
  if (p.socks5_proxy) {
    auto dialled = socks5::dial(*p.socks5_proxy, p.host, p.port, dl);
    if (!dialled) return failure(DialStage::Proxy, dialled.error().message);
    fd = std::move(*dialled);
  } else {
    auto dialled = tcp_dial(p.host, p.port, dl);
    // A failed direct dial shares the Handshake stage with key exchange, so both read "SSH connect
    // to" in the terminal's wording.
    if (!dialled) return failure(DialStage::Handshake, dialled.error().message);
    fd = std::move(*dialled);
  }
  return handshake_authenticated(id, std::move(fd), p, verifier, dl);
}

// Runs key exchange, the host key check and authentication on a connected socket, which it takes
// over. On success the box holds an authenticated session still in non-blocking mode. The verifier
// and limits are used only during the call.
std::expected<std::unique_ptr<SessionBox>, DialFailure> handshake_authenticated(
    const std::string& id, UniqueFd fd, const SshConnectParams& p, const HostKeyVerifier& verifier,
    const DialLimits& dl, const std::function<void(ssh_session)>& configure) {
  auto failure = [](DialStage stage, std::string detail) {
    return std::unexpected(DialFailure{stage, std::move(detail)});
  };
  // Key exchange.
  auto box = std::make_unique<SessionBox>();
  // The box keeps the session, and every early return below destroys the box. Error text is
  // therefore built from s before the return completes.
  ssh_session s = box->session;
  if (!s) return failure(DialStage::Handshake, "cannot create an SSH session");
  int no = 0;
  // libssh reads this option through an unsigned int pointer, so it gets a variable of exactly
  // that type.
  unsigned int port = p.port;
  ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &no);  // never the user's ~/.ssh/config
  // libssh would reorder its host-key preference by what the user's own OpenSSH known_hosts
  // files say of the host; the key we record must not change when those files change.
  ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");
  ssh_options_set(s, SSH_OPTIONS_HOST, p.host.c_str());
  ssh_options_set(s, SSH_OPTIONS_PORT, &port);
  ssh_options_set(s, SSH_OPTIONS_USER, p.username.c_str());
  ssh_options_set(s, SSH_OPTIONS_PUBLICKEY_ACCEPTED_TYPES, kPubkeyAlgorithms);
  socket_t raw_fd = fd.get();
  // libssh turns Nagle off only on sockets it dials itself; without this every small packet
  // (a keystroke, a channel open) can wait for the peer's delayed ACK. Not a TCP socket: ignored.
  int nodelay = 1;
  (void)::setsockopt(raw_fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
  ssh_options_set(s, SSH_OPTIONS_FD, &raw_fd);
  // Runs after the defaults above and before connecting, so a caller can override them.
  if (configure) configure(s);
  // Lets ssh_connect and the auth calls return early instead of blocking, which gives the waiter
  // its chance to check the limits.
  ssh_set_blocking(s, 0);
  // From here the box is responsible for the socket. Releasing it from fd avoids a second close,
  // and raw_fd stays usable because it was copied earlier.
  box->adopt_socket(fd.release());
  SessionWaiter waiter(s, dl);
  for (;;) {
    int rc = ssh_connect(s);
    if (rc == SSH_OK) break;
    if (rc == SSH_ERROR) return failure(DialStage::Handshake, ssh_error_text(s));
    if (auto w = waiter.wait(); !w) return failure(DialStage::Handshake, w.error().message);
  }

  // The host key, after key exchange and before anything is sent that authenticates us.
  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s, &server_key) != SSH_OK) return failure(DialStage::Handshake, ssh_error_text(s));
  unsigned char* hash = nullptr;
  std::size_t hash_len = 0;
  OfferedHostKey offered;
  // The name lookup can return null, which must not be turned into a string, so an empty name
  // stands in.
  offered.alg = ssh_key_type_to_char(ssh_key_type(server_key)) ? ssh_key_type_to_char(ssh_key_type(server_key)) : "";
  int hrc = ssh_get_publickey_hash(server_key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len);
  // Freed before the result is tested, so the failure path releases it as well.
  ssh_key_free(server_key);
  if (hrc != 0) return failure(DialStage::Handshake, ssh_error_text(s));
  offered.fingerprint = sha256_fingerprint(std::string_view(reinterpret_cast<const char*>(hash), hash_len));
  // The hash was allocated by libssh and may only be released once the fingerprint has been made
  // from it.
  ssh_clean_pubkey_hash(&hash);
  if (auto checked = verifier.check(offered); !checked) return failure(DialStage::Handshake, checked.error().message);
  LOG_INFO("[SSH] [{}] handshake ok", id);

  // Authentication: exactly one method, chosen by what was given.
  std::string limit_error;
  // With both a key and a password present the key is used, and its refusal ends the dial without
  // trying the password.
  if (p.private_key_pem) {
    auto pem_text = read_key_text(id, *p.private_key_pem);
    if (!pem_text) return failure(pem_text.error().stage, pem_text.error().detail);
    const std::string& pem = *pem_text;
    // libssh recognises the OpenSSH format only at the very start of the text.
    std::size_t first = pem.find_first_not_of(" \t\r\n\v\f");
    // Text of nothing but whitespace becomes empty and fails the import below as KeyParse.
    std::string trimmed = first == std::string::npos ? std::string() : pem.substr(first);
    ssh_key key = nullptr;
    const char* pass = p.passphrase ? p.passphrase->c_str() : nullptr;
    if (ssh_pki_import_privkey_base64(trimmed.c_str(), pass, nullptr, nullptr, &key) != SSH_OK || !key) {
      return failure(DialStage::KeyParse, "unsupported key format, or a wrong or missing passphrase");
    }
    int rc = drive_auth(
        s, dl, [&] { return ssh_userauth_publickey(s, nullptr, key); }, limit_error);
    // The key is needed only while drive_auth repeats the call. Freeing it before looking at rc
    // covers all three outcomes.
    ssh_key_free(key);
    if (rc == SSH_AUTH_ERROR) {
      return failure(DialStage::KeyAuthError, limit_error.empty() ? ssh_error_text(s) : limit_error);
    }
    // Partial success counts as a refusal too, since no second method follows; the rendered text
    // then says partial_success: true.
    if (rc != SSH_AUTH_SUCCESS) return failure(DialStage::KeyRefused, render_auth_failure(s, rc));
  } else if (p.password) {
    int rc = drive_auth(
        s, dl, [&] { return ssh_userauth_password(s, nullptr, p.password->c_str()); }, limit_error);
    if (rc == SSH_AUTH_ERROR) {
      return failure(DialStage::PasswordAuthError, limit_error.empty() ? ssh_error_text(s) : limit_error);
    }
    if (rc != SSH_AUTH_SUCCESS) return failure(DialStage::PasswordRefused, render_auth_failure(s, rc));
  } else {
    return failure(DialStage::NoCredentials, {});
  }
  return box;
}

// Picks the template for the stage and fills in its named fields. For host "box" and port 22, a
// direct Handshake failure with the terminal's texts reads "SSH connect to box:22 failed: " plus
// the detail.
std::string dial_failure_text(const DialTexts& t, const SshConnectParams& p, const DialFailure& f) {
  const char* text = nullptr;
  switch (f.stage) {
    case DialStage::Proxy: text = t.proxy; break;
    case DialStage::Handshake: text = p.socks5_proxy ? t.handshake_via : t.handshake_direct; break;
    case DialStage::KeyFile: text = t.key_file; break;
    case DialStage::KeyParse: text = t.key_parse; break;
    case DialStage::KeyAuthError: text = t.key_auth_error; break;
    case DialStage::KeyRefused: text = t.key_refused; break;
    case DialStage::PasswordAuthError: text = t.password_auth_error; break;
    case DialStage::PasswordRefused: text = t.password_refused; break;
    case DialStage::NoCredentials: text = t.no_credentials; break;
    case DialStage::Other: return f.detail;
  }
  // The template is known only at run time, hence fmt::runtime. Named arguments let each template
  // use just the fields it needs, but a misspelt field name would show up only when that failure
  // occurs.
  return fmt::format(fmt::runtime(text), fmt::arg("proxy", p.socks5_proxy.value_or("")), fmt::arg("host", p.host),
                     fmt::arg("port", p.port), fmt::arg("detail", f.detail));
}

// Both checks come before any network traffic: no host key store means no dial, and neither does a
// credential that is still sealed.
Result<std::unique_ptr<SessionBox>> dial_checked(const std::string& id, const SshConnectParams& p,
                                                 KnownHostsService* known_hosts, const DialLimits& limits,
                                                 const DialTexts& texts) {
  if (!known_hosts) return fail(ssh_text::kKnownHostsUnavailable);
  auto verifier = TRY(known_hosts->verifier(p.host, p.port, p.socks5_proxy.has_value(), p.host_key_identity));
  // A value the vault could not open must not reach the server as if it were the secret.
  for (const auto* secret : {&p.password, &p.private_key_pem, &p.passphrase}) {
    // Absent fields are skipped. The passphrase is tested as well, though it never goes to the
    // server, because a sealed one could not open the key.
    if (*secret && is_vault_encrypted(**secret)) return fail(ssh_text::kSealedCredential);
  }
  auto dialled = dial_authenticated(id, p, verifier, limits);
  if (!dialled) return fail(dial_failure_text(texts, p, dialled.error()));
  return std::move(*dialled);
}

// ---- service -----------------------------------------------------------------------------------

SshService::SshService() : registry_(std::make_shared<Registry>()) {}

SshService::~SshService() { disconnect_all(); }

SshService& SshService::with_known_hosts(std::shared_ptr<KnownHostsService> known_hosts) {
  // connect reads this pointer without a lock, so set it before connections start. Without a
  // store, connect fails.
  known_hosts_ = std::move(known_hosts);
  return *this;
}

void SshService::set_limits(const SshLimits& limits) {
  std::lock_guard lk(limits_mu_);
  limits_ = limits;
}

SshLimits SshService::limits() const {
  // Returns a copy, so a connect works with one consistent set of limits even if set_limits runs
  // meanwhile.
  std::lock_guard lk(limits_mu_);
  return limits_;
}

// Dials, starts the connection and parks it in staging under the id. The session does not count as
// live yet: live_handle and has_live_session look only at the sessions map.
Status SshService::connect(const std::string& id, const SshConnectParams& p,
                           std::optional<std::uint32_t> keepalive_secs, std::stop_token stop, std::uint64_t owner) {
  const std::string via = p.socks5_proxy.value_or("direct");
  LOG_INFO("[SSH] [{}] connect host:{}:{} user:{} auth:{} via:{}", id, p.host, p.port, p.username, auth_kind(p), via);
  std::uint32_t keepalive = keepalive_secs.value_or(0);
  if (keepalive > 0) LOG_INFO("[SSH] [{}] keepalive enabled interval:{}s", id, keepalive);
  const SshLimits lim = limits();
  auto dialled = dial_checked(id, p, known_hosts_.get(), DialLimits::within(lim.connect, stop), kTerminalDialTexts);
  if (!dialled) return fail(dialled.error());
  auto box = std::move(*dialled);
  LOG_INFO("[SSH] [{}] authenticated", id);

  // Park.
  SshConnection::Options opts;
  opts.log_id = id;
  // Without a keepalive argument the factor is 0, which makes the interval zero.
  opts.keepalive = lim.keepalive_unit * keepalive;
  auto client = std::make_shared<SshClient>(SshConnection::start(std::move(box), opts));
  auto handle = std::make_shared<StagedHandle>();
  handle->client = client;
  std::optional<StagingEntry> replaced;
  {
    std::unique_lock lk(registry_->staging_mu);
    // Checked under the lock: a caller that saw its stop and then disconnects finds us either
    // staged (and drops us) or never staging over whoever came next under the id.
    if (stop.stop_requested()) {
      // Unlocked first, so that closing the connection does not hold up other users of the staging
      // map.
      lk.unlock();
      client->disconnect("cancelled");
      return fail(kDialCancelled);
    }
    auto [it, inserted] = registry_->staging.try_emplace(id);
    // An id already staged is taken over by the newer connect. The old entry moves out here so
    // that its destruction can wait until the lock is gone.
    if (!inserted) replaced = std::move(it->second);
    it->second = StagingEntry{std::move(handle), p, owner};
  }
  replaced.reset();  // released outside the lock; its connection closes when unused
  LOG_INFO("[SSH] [{}] connect ok", id);
  return ok();
}

// Looks at live sessions first and staged ones second, so the live entry wins if an id is in both.
// The two locks are never held together, and the result is a copy.
std::optional<SshConnectParams> SshService::get_connect_params(const std::string& id) const {
  {
    std::shared_lock lk(registry_->sessions_mu);
    if (auto it = registry_->sessions.find(id); it != registry_->sessions.end()) return it->second.params;
  }
  std::shared_lock lk(registry_->staging_mu);
  if (auto it = registry_->staging.find(id); it != registry_->staging.end()) return it->second.params;
  return std::nullopt;
}

Result<std::shared_ptr<SshClient>> SshService::live_handle(const std::string& id) const {
  std::shared_lock lk(registry_->sessions_mu);
  auto it = registry_->sessions.find(id);
  if (it == registry_->sessions.end()) return failf("Session not found: {}", id);
  return it->second.client;
}

Result<std::shared_ptr<SshClient>> SshService::live_client(const std::string& id) const { return live_handle(id); }

// ---- teardown and queries ----------------------------------------------------------------------

void SshService::disconnect(const std::string& id) { disconnect_matching(id, std::nullopt); }

void SshService::disconnect(const std::string& id, std::uint64_t owner) { disconnect_matching(id, owner); }

// Hands out a fresh number from the registry's counter, which the caller passes to connect and
// later to disconnect.
std::uint64_t SshService::new_owner() { return registry_->next_generation++; }

// Without an owner, whatever holds the id is dropped. With one, only matching entries are: if
// owner 7 disconnects after owner 9 has taken over the id, the entry of 9 stays.
void SshService::disconnect_matching(const std::string& id, std::optional<std::uint64_t> owner) {
  LOG_INFO("[SSH] [{}] disconnect", id);
  std::optional<SessionEntry> live;
  {
    std::unique_lock lk(registry_->sessions_mu);
    if (auto it = registry_->sessions.find(id);
        it != registry_->sessions.end() && (!owner || it->second.owner == *owner)) {
      // Taken out under the lock because the send further down may wait, and other sessions must
      // not wait with it.
      live = std::move(it->second);
      registry_->sessions.erase(it);
    }
  }
  std::optional<StagingEntry> staged;
  {
    std::unique_lock lk(registry_->staging_mu);
    if (auto it = registry_->staging.find(id);
        it != registry_->staging.end() && (!owner || it->second.owner == *owner)) {
      staged = std::move(it->second);
      registry_->staging.erase(it);
    }
  }
  staged.reset();
  // Also reached when only a staged connection was dropped, as that one needs no Close command.
  if (!live) {
    LOG_DEBUG("[SSH] [{}] disconnect \xe2\x80\x94 session not found (already gone)", id);
    return;
  }
  // Waits for room; a queue closed by an actor that already ended is fine.
  (void)live->sender.send(SessionCmd{SessionCmd::Kind::Close, {}, 0, 0});
  LOG_INFO("[SSH] [{}] disconnect ok", id);
}

std::size_t SshService::disconnect_all() {
  std::map<std::string, SessionEntry, std::less<>> live;
  {
    std::unique_lock lk(registry_->sessions_mu);
    // Swapping empties the map in one step, so the loop below works on a private copy without the
    // lock.
    live.swap(registry_->sessions);
  }
  std::size_t staged_count = 0;
  {
    std::map<std::string, StagingEntry, std::less<>> staged;
    {
      std::unique_lock lk(registry_->staging_mu);
      staged.swap(registry_->staging);
    }
    // Counted before the inner scope ends, where the staged entries are released with the lock
    // already gone.
    staged_count = staged.size();
  }
  for (auto& [id, entry] : live) {
    (void)entry.sender.try_send(SessionCmd{SessionCmd::Kind::Close, {}, 0, 0});
    forget_session(id);
    LOG_INFO("[SSH] [{}] disconnect_all", id);
  }
  if (staged_count > 0) LOG_INFO("[SSH] disconnect_all dropped staged:{}", staged_count);
  // Must be computed before the clear below, which would make the live count zero.
  std::size_t total = live.size() + staged_count;
  live.clear();  // drops the command senders: actors not sent Close end with "command channel closed"
  return total;
}

void SshService::forget_session(const std::string& id) {
  // Declared before the guard so that it is destroyed after it: if this is the last reference, the
  // slot is freed with the mutex already released.
  std::shared_ptr<InitialSizeSlot> slot;
  std::lock_guard lk(registry_->sizes_mu);
  if (auto it = registry_->initial_sizes.find(id); it != registry_->initial_sizes.end()) {
    slot = std::move(it->second);
    registry_->initial_sizes.erase(it);
  }
}

bool SshService::has_live_session(const std::string& id) const {
  std::shared_lock lk(registry_->sessions_mu);
  // Staged connections do not count, so this is still false right after a first connect returns.
  return registry_->sessions.contains(id);
}

std::size_t SshService::live_session_count() const {
  std::shared_lock lk(registry_->sessions_mu);
  return registry_->sessions.size();
}

// Always holds a value here, and takes the same shared lock as the plain count, so it can wait for
// a writer.
std::optional<std::size_t> SshService::try_live_session_count() const { return live_session_count(); }

}  // namespace kt
