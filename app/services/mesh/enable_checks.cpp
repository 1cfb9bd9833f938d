// The enable road's checks on what an earlier enrolment left (enrollment.json, the daemon's
// state file, queued cancellations) and on the URLs the daemon and the backend hand over.
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <cstring>

#include "app/env/api_origin.hpp"
#include "app/services/mesh/mesh_service.hpp"
#include "app/utils/private_file.hpp"
#include "app/utils/url.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"
#include "kt/utf8.hpp"

namespace kt {

namespace fs = std::filesystem;
using K = MeshErrorKind;

namespace {

// Shared by the plain check and the weighing one, so both refusals read the same.
constexpr std::string_view kCancellationPending =
    "Previous Mesh enrollment cancellation is pending; retry after it is acknowledged";

const std::string kMismatch =
    "Saved Mesh enrollment does not match this account or SSH key; reset the Mesh identity to enroll again";

// Two lowercase digits per byte, high half first: 0x0a gives "0a".
std::string hex(const unsigned char* p, std::size_t n) {
  static constexpr char d[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += d[p[i] >> 4];
    out += d[p[i] & 15];
  }
  return out;
}

// Decodes padded base64; nullopt for empty input, a length that is not a multiple of four, or
// characters the decoder refuses.
std::optional<std::string> b64_decode(const std::string& in) {
  if (in.empty() || in.size() % 4) return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes, so "QQ==" reports 3 bytes. The two '=' are taken
  // off to leave the one real byte.
  std::size_t pad = 0;
  while (pad < 2 && in[in.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Does not fold case itself: the caller passes a haystack already lowered and a lowercase needle.
bool lower_contains(const std::string& haystack, std::string_view needle) {
  return haystack.find(needle) != std::string::npos;
}

}  // namespace

// Succeeds only if enrollment.json names this account and this identity's public key. An
// unreadable file is an Io error; one that does not parse or does not match is a Registration
// error.
Status validate_saved_enrollment(const fs::path& dir, const std::string& account,
                                 const mesh_ssh::MeshIdentity& identity) {
  // Cleared so that a stale value is not reported below; if the read fails without setting errno,
  // ENOENT is used.
  errno = 0;
  auto text = private_file::read_small(dir / "enrollment.json", 1 << 20);
  if (!text) return fail(mesh_error(K::Io, std::strerror(errno ? errno : ENOENT)));
  auto v = json::parse(*text);
  if (!v) return fail(mesh_error(K::Registration, "Invalid saved Mesh enrollment: " + v.error().message));
  // Null for a missing member, a non-string one or a root that is no object, so all of these end
  // as a mismatch. The pointer looks into v and lives only as long as it does.
  auto text_of = [&](const char* k) -> const std::string* {
    if (!v->is_object()) return nullptr;
    auto it = v->find(k);
    return it != v->end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
  };
  const std::string* a = text_of("account");
  const std::string* key = text_of("ssh_public_key");
  if (!a || *a != account || !key || *key != identity.public_openssh)
    return fail(mesh_error(K::Registration, kMismatch));
  return ok();
}

// Checks a saved enrollment before anything is started from it: identity first, then account and
// key, then the machine key, stopping at the first failure.
Status validate_browser_identity_before_start(const fs::path& dir, const std::string& account) {
  std::error_code ec;
  auto st = fs::status(dir / "enrollment.json", ec);
  // With no enrollment.json there is nothing to compare, and ensure_identity is not reached.
  if (ec || !fs::exists(st)) return ok();
  auto id = mesh_ssh::ensure_identity(dir);
  if (!id) return fail(mesh_error(K::Registration, id.error().to_string()));
  TRY(validate_saved_enrollment(dir, account, *id));
  if (!derive_machine_key_sha256(dir))
    return fail(mesh_error(K::Registration,
                           "Saved Mesh network key is missing or invalid; reset the Mesh identity to enroll again"));
  return ok();
}

// Returns the member still base64-encoded; derive_machine_key_sha256 does the decoding.
Result<std::string> machine_key_member(const fs::path& dir) {
  auto text = private_file::read_small(dir / "tailscaled.state", 1 << 20);
  if (!text) return fail(std::string("tailscaled.state: ") + std::strerror(ENOENT));
  // The mesh daemon's own file: only its machine key is built.
  static constexpr std::string_view kMachineKey[] = {"_machinekey"};
  auto v =
      json::parse_within(*text, {.max_tree_bytes = json::small_reply_tree_limit(1 << 20), .top_members = kMachineKey},
                         {.refuse_duplicates = false});
  if (!v) return fail(v.error().message);
  // A root that is no object is sent to end(), so it shares the missing-key failure.
  auto it = v->is_object() ? v->find("_machinekey") : v->end();
  if (it == v->end() || !it->is_string()) return fail(std::string("Missing machine key"));
  return it->get<std::string>();
}

// Turns the saved private key into the SHA-256 of its public key's text form, as 64 lowercase hex
// digits. Each failure gives nullopt, so a caller cannot tell a missing key from a malformed one.
std::optional<std::string> derive_machine_key_sha256(const fs::path& dir) {
  auto member = machine_key_member(dir);
  if (!member) return std::nullopt;
  auto raw = b64_decode(*member);
  // 72 is the 8 characters of "privkey:" plus 64 hex digits for a 32-byte key.
  if (!raw || !utf8::is_valid(*raw) || raw->size() != 72 || !raw->starts_with("privkey:")) return std::nullopt;
  unsigned char secret[32];
  for (std::size_t i = 0; i < 32; ++i) {
    auto pair = raw->substr(8 + 2 * i, 2);
    char* end = nullptr;
    long b = std::strtol(pair.c_str(), &end, 16);
    // strtol accepts a leading space or sign, so " 1" or "+f" would consume both characters; the
    // test of the first character refuses them. A bad second character stops the parse early and
    // fails the end check.
    if (end != pair.c_str() + 2 || !std::isxdigit(static_cast<unsigned char>(pair[0]))) return std::nullopt;
    secret[i] = static_cast<unsigned char>(b);
  }
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, secret, 32);
  if (!k) return std::nullopt;
  unsigned char pub[32];
  std::size_t len = 32;
  const bool good = EVP_PKEY_get_raw_public_key(k, pub, &len) == 1 && len == 32;
  EVP_PKEY_free(k);
  if (!good) return std::nullopt;
  // The hash covers this text, prefix and hex digits included (5 + 64 characters), not the 32 raw
  // bytes.
  const std::string text_key = "mkey:" + hex(pub, 32);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text_key.data()), text_key.size(), d);
  return hex(d, SHA256_DIGEST_LENGTH);
}

// Answers from the file names alone: one entry with the extension .json is enough, whatever
// account it belongs to. The listing before the scan serves only to report a persistence failure.
Result<bool> has_pending_enrollment_cancellation(const fs::path& outbox) {
  if (auto p = enrollment_outbox::pending_after_persistence(outbox); !p)
    return fail(mesh_error(K::Io, p.error().message));
  DIR* d = ::opendir(outbox.c_str());
  if (!d) {
    // An outbox directory that does not exist holds nothing pending.
    if (errno == ENOENT) return false;
    return fail(mesh_error(K::Io, std::strerror(errno)));
  }
  bool found = false;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it must
  // be zero beforehand.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    if (fs::path(e->d_name).extension() == ".json") {
      found = true;
      break;
    }
  }
  // Saved before closedir, which may change errno.
  const int err = errno;
  ::closedir(d);
  // A file already found settles the answer; a read error matters only when none was seen.
  if (!found && err) return fail(mesh_error(K::Io, std::strerror(err)));
  return found;
}

Status ensure_no_pending_enrollment_cancellation(const fs::path& outbox) {
  if (TRY(has_pending_enrollment_cancellation(outbox))) return fail(mesh_error(K::Registration, kCancellationPending));
  return ok();
}

// Fails while a queued cancellation of this account still blocks, and otherwise returns how many
// remain queued without blocking. Each call counts as a try in the backlog, including one that
// fails here, so repeated attempts eventually get past a cancellation that is never acknowledged.
Result<std::size_t> weigh_queued_cancellations(const fs::path& outbox, const std::string& account,
                                               CancellationBacklog& backlog,
                                               std::chrono::steady_clock::time_point now) {
  std::vector<enrollment_outbox::Cancellation> queued;
  {
    // Only the copied cancellations outlive this block; the listing is released before the
    // weighing.
    auto listed = enrollment_outbox::pending_after_persistence(outbox);
    if (!listed) return fail(mesh_error(K::Io, listed.error().message));
    for (const auto& p : *listed) queued.push_back(p.cancellation());
  }
  const auto w = backlog.weigh(queued, account, now);
  if (w.blocking) return fail(mesh_error(K::Registration, kCancellationPending));
  return w.kept;
}

// Counts one more try for each queued cancellation and sorts it into blocking or kept. It blocks
// only if it belongs to the account and is within both limits; those of other accounts are kept,
// yet their tries advance too.
CancellationBacklog::Weighed CancellationBacklog::weigh(const std::vector<enrollment_outbox::Cancellation>& queued,
                                                        const std::string& account,
                                                        std::chrono::steady_clock::time_point now) {
  std::map<std::string, Tries> still;
  Weighed w;
  for (const auto& c : queued) {
    // A cancellation seen for the first time starts its clock at now.
    Tries t = tries_.contains(c.id) ? tries_[c.id] : Tries{0, now};
    ++t.count;
    // The count already includes this call, so the last blocking try is number kBlockingTries; the
    // time limit itself no longer blocks.
    const bool within = t.count <= kBlockingTries && now - t.first < kBlockingTime;
    if (c.account == account && within)
      ++w.blocking;
    else
      ++w.kept;
    still[c.id] = t;
  }
  // Replacing the map forgets ids that left the queue; one that returns later starts again from
  // zero.
  tries_ = std::move(still);
  return w;
}

// Explains a registration that timed out. A health line that names a control-server step and a
// transport failure gives the advice about VPN and proxy; otherwise the state and the first health
// line are reported.
std::string registration_timeout_reason(const mesh_localapi::BackendState& state,
                                        const std::vector<std::string>& health, std::string_view login_server) {
  std::string_view host = login_server;
  while (host.starts_with("https://")) host.remove_prefix(8);
  while (host.starts_with("http://")) host.remove_prefix(7);
  // Cuts the path but keeps a port; without a slash the whole rest remains.
  host = host.substr(0, host.find('/'));
  static constexpr std::string_view kTransport[] = {
      "deadline exceeded",  "timeout",          "timed out",        "context canceled",
      "connection refused", "connection reset", "no route to host", "network is unreachable",
      "no such host"};
  for (const auto& h : health) {
    // Matching uses a lowered copy, so the message can quote the daemon's line unchanged.
    std::string lower = h;
    for (auto& c : lower)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // Both conditions must hold on the same line: a timeout that mentions neither phrase is passed
    // over.
    if (!lower_contains(lower, "fetch control key") && !lower_contains(lower, "login error")) continue;
    for (auto t : kTransport)
      if (lower_contains(lower, t))
        return fmt::format(
            "mesh control server unreachable \u2014 a VPN or proxy may be blocking {}; add {} to its direct/bypass "
            "rules and retry. tailscaled: {}",
            host, host, h);
  }
  std::string out = fmt::format("tailscaled stuck in {} after 30s", state.printed());
  if (!health.empty()) out += " \u2014 tailscaled: " + health.front();
  return out;
}

// Takes the key out of a registration URL, provided the URL has the login server's origin.
Result<std::string> registration_key(std::string_view registration_url, std::string_view login_server) {
  auto reg = [](std::string t) { return mesh_error(K::Registration, t); };
  auto r = url::parse(registration_url);
  if (!r) return fail(reg("Invalid registration URL"));
  auto l = url::parse(login_server);
  if (!l) return fail(reg("Invalid control URL"));
  // Ports are compared with the scheme's default filled in, so a written default port equals an
  // omitted one.
  if (r->scheme != l->scheme || r->host != l->host || r->port_or_default() != l->port_or_default())
    return fail(reg("Registration origin mismatch"));
  const std::string path = r->path_string();
  constexpr std::string_view kPrefix = "/register/";
  if (!path.starts_with(kPrefix)) return fail(reg("Invalid registration path"));
  std::string key = path.substr(kPrefix.size());
  // The key must be a single non-empty segment: "/register/abc" gives "abc", while "/register/"
  // and "/register/a/b" are refused.
  if (key.empty() || key.find('/') != std::string::npos) return fail(reg("Invalid registration path"));
  return key;
}

// Accepts exactly one shape of URL: https on the expected host, with the path ending in this
// request's id. A port, user name, password, query or fragment refuses it.
Result<std::string> check_approval_url(std::string_view approval_url, std::string_view expected_host,
                                       std::string_view request_id) {
  auto u = url::parse(approval_url);
  if (!u) return fail(mesh_error(K::Registration, "Invalid approval URL"));
  const bool trusted = u->scheme == "https" && u->host && *u->host == expected_host && !u->port &&
                       u->username.empty() && u->password.empty() && !u->query && !u->fragment &&
                       u->path_string() == "/mesh/enroll/" + std::string(request_id);
  if (!trusted) return fail(mesh_error(K::Registration, "Untrusted approval URL"));
  // Returns the parsed URL written out again, not the caller's text, so what was checked is what
  // gets used.
  return u->href();
}

// Empty when region_host yields no host for the service origin.
std::string default_web_host() { return region_host(service_origin()).value_or(""); }

// Writes the record that validate_saved_enrollment later reads; account and ssh_public_key must
// keep these names, or saved enrollments stop matching. Counter and cursor start at zero.
std::string enrollment_json(const std::string& account, const std::string& device_id, const std::string& pubkey) {
  json::JsonWriter w;
  w.begin_object()
      .member("account", account)
      .member("counter", std::uint64_t{0})
      .member("cursor", std::uint64_t{0})
      .member("device_id", device_id)
      .member("ssh_public_key", pubkey)
      .end_object();
  return w.take();
}

}  // namespace kt
