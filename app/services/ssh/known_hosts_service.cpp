/*
 * Keeps SSH host keys in a JSON file and decides whether an offered key matches the stored one. A
 * check starts at verifier(), which validates its arguments and fixes the store path;
 * HostKeyVerifier::check then builds an Operation and hands it to submit(). replace() builds the
 * same kind of Operation with `expected` set. submit() queues it and blocks on a future while
 * worker_loop() runs apply(), which reads, compares and perhaps rewrites the whole file. The mutex
 * guards the queue and the closed flag; the file itself is kept consistent by having one worker.
 */
#include "app/services/ssh/known_hosts_service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <limits>
#include <map>
#include <system_error>

#include <glib.h>
#include <openssl/evp.h>

#include "app/env/app_paths.hpp"
#include "app/utils/private_file.hpp"
#include "kt/json.hpp"
#include "kt/os_error.hpp"
#include "kt/runtime/clock.hpp"
#include "kt/whole_file.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace txt = known_hosts_text;

// Reads the replaceable process clock rather than the system clock directly, so tests can fix the
// time that ends up in first_seen_ms.
std::int64_t now_ms() {
  auto d = clock().wall_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

Result<std::string> required_string(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return fail(json::Record::missing_field(key));
  return json::decode<std::string>(*it);
}

// The store: store key -> record, in byte order of the keys (std::string compares unsigned).
using Store = std::map<std::string, HostKeyRecord>;

// All or nothing: one bad record rejects the whole store. apply() rewrites the file from this map,
// so skipping a bad record here would delete it at the next write.
Result<Store> parse_store(std::string_view bytes) {
  // A key given twice is not an error here: the last occurrence wins.
  auto doc = json::parse(bytes, {.refuse_duplicates = false});
  if (!doc) return std::unexpected(doc.error());
  if (!doc->is_object()) return fail(json::invalid_type(*doc, "a map"));
  Store store;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    auto rec = HostKeyRecord::from_json(it.value());
    if (!rec) return std::unexpected(rec.error());
    store[it.key()] = std::move(*rec);
  }
  return store;
}

// The map iterates in key order and the ordered object keeps insertion order, so equal stores give
// equal bytes.
std::string store_json(const Store& store) {
  OrderedJson out = OrderedJson::object();
  for (const auto& [k, r] : store) out[k] = r.to_json();
  return out.dump();
}

// The private-file protocol (0600, synced, renamed over path); on any failure the old file
// stays as it was.
Status write_store(const std::filesystem::path& path, const Store& store) {
  // A bare file name such as "known-hosts.json" has no parent directory and is refused before
  // anything is written.
  if (path.parent_path().empty()) return fail(txt::kInvalidPath);
  auto w = private_file::write(path, store_json(store));
  if (w) return ok();
  int err = private_file::error_number(w.error());
  // Zero means the error carries no system error number, so its own text is passed on.
  if (err == 0) return w;
  // Depends on the "rename:" prefix in private_file's message; if that wording changes, a failed
  // rename falls through to the plain system error below.
  if (w.error().message.starts_with("rename:")) return failf("failed to persist temporary file: {}", os_error(err));
  return fail(os_error(err));
}

}  // namespace

// ---- records ----------------------------------------------------------------------------------

OrderedJson HostKeyRecord::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["alg"] = alg;
  j["fingerprint"] = fingerprint;
  j["first_seen_ms"] = first_seen_ms;
  return j;
}

// Members other than these three are ignored, and so they disappear when the store is next
// written.
Result<HostKeyRecord> HostKeyRecord::from_json(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct HostKeyRecord"));
  HostKeyRecord r;
  r.alg = TRY(required_string(v, "alg"));
  r.fingerprint = TRY(required_string(v, "fingerprint"));
  auto it = v.find("first_seen_ms");
  if (it == v.end()) return fail(json::Record::missing_field("first_seen_ms"));
  r.first_seen_ms = TRY(json::decode<std::int64_t>(*it));
  return r;
}

OrderedJson HostKeyChange::to_json() const {
  OrderedJson j = OrderedJson::object();
  j["host"] = host;
  j["port"] = port;
  // Left out when absent rather than written as null; from_json accepts both forms.
  if (host_key_identity) j["host_key_identity"] = *host_key_identity;
  j["expected"] = expected.to_json();
  j["offered"] = offered.to_json();
  return j;
}

std::string HostKeyChange::to_json_text() const { return to_json().dump(); }

std::string HostKeyChange::error_text() const { return std::string(kHostKeyChangedPrefix) + to_json_text(); }

Result<HostKeyChange> HostKeyChange::from_json(const Json& v) {
  if (!v.is_object()) return fail(json::invalid_type(v, "struct HostKeyChange"));
  HostKeyChange c;
  c.host = TRY(required_string(v, "host"));
  auto port = v.find("port");
  if (port == v.end()) return fail(json::Record::missing_field("port"));
  c.port = TRY(json::decode<std::uint16_t>(*port));
  if (auto id = v.find("host_key_identity"); id != v.end()) {
    c.host_key_identity = TRY(json::decode<std::optional<std::string>>(*id));
  }
  auto expected = v.find("expected");
  if (expected == v.end()) return fail(json::Record::missing_field("expected"));
  c.expected = TRY(HostKeyRecord::from_json(*expected));
  auto offered = v.find("offered");
  if (offered == v.end()) return fail(json::Record::missing_field("offered"));
  c.offered = TRY(HostKeyRecord::from_json(*offered));
  return c;
}

// The prefix may follow other text, as in "SSH connect to h:22 failed: HOST_KEY_CHANGED:{...}".
// Everything after its first occurrence must parse as one value. Each failure gives nullopt, so
// the caller cannot tell a missing prefix from a malformed change.
std::optional<HostKeyChange> HostKeyChange::from_error(std::string_view text) {
  auto at = text.find(kHostKeyChangedPrefix);
  if (at == std::string_view::npos) return std::nullopt;
  auto doc = json::parse(text.substr(at + kHostKeyChangedPrefix.size()));
  if (!doc) return std::nullopt;
  auto change = from_json(*doc);
  if (!change) return std::nullopt;
  return std::move(*change);
}

std::string HostKeyError::debug() const {
  return fmt::format("{}({})", kind == Kind::Ssh ? "Ssh" : "Verification", text);
}

// ---- pure helpers ------------------------------------------------------------------------------

std::string sha256_fingerprint(std::string_view digest) {
  // Base64 needs 4 characters for each started group of 3 bytes, and EVP_EncodeBlock also writes a
  // NUL, hence the + 1. For a 32-byte digest: 4 * 11 + 1 = 45 bytes of room, 44 returned in n, and
  // 43 left once the single '=' is removed.
  std::string b64(4 * ((digest.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                          reinterpret_cast<const unsigned char*>(digest.data()), static_cast<int>(digest.size()));
  b64.resize(static_cast<std::size_t>(n));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

std::string known_hosts_store_key(std::string_view host, std::uint16_t port,
                                  const std::optional<std::string>& identity) {
  // The identity replaces host and port entirely, so a VM keeps its record when its address
  // changes.
  if (identity) return *identity;
  return fmt::format("{}:{}", host, port);
}

bool valid_host_key_identity(std::string_view identity) {
  // The prefix alone is 4 bytes and already passes; nothing after it is examined.
  return identity.size() >= 4 && identity.size() <= 2048 && identity.substr(0, 4) == "vm:\"";
}

std::string lowercase_host(std::string_view host) {
  // The length is passed because a string_view need not end in NUL. GLib allocates the result, so
  // it has to be released with g_free, which accepts null.
  gchar* low = g_utf8_strdown(host.data(), static_cast<gssize>(host.size()));
  std::string out = low ? low : std::string(host);
  g_free(low);
  return out;
}

// ---- verifier ----------------------------------------------------------------------------------

Status HostKeyVerifier::check(const OfferedHostKey& key) const {
  // `expected` stays empty, which is what makes apply() treat this as a check and not a
  // replacement.
  KnownHostsService::Operation op;
  op.path = store_path_;
  op.host = host_;
  op.port = port_;
  op.host_key_identity = host_key_identity_;
  op.alg = key.alg;
  op.fingerprint = key.fingerprint;
  // Stamped here, before queueing: the time of the handshake, not of the write.
  op.seen_ms = now_ms();
  return service_->submit(std::move(op));
}

// ---- service -----------------------------------------------------------------------------------

KnownHostsService::KnownHostsService(PathSource known_hosts_path) : path_source_(std::move(known_hosts_path)) {}

// The path is looked up at each call, so the source follows sign-in and sign-out. A null `paths`
// acts like nobody being signed in.
KnownHostsService::KnownHostsService(std::shared_ptr<AppPaths> paths)
    : path_source_([paths = std::move(paths)] { return paths ? paths->known_hosts_path() : std::nullopt; }) {}

KnownHostsService::~KnownHostsService() {
  {
    // Set under the lock so that the worker cannot miss it between testing its condition and going
    // to sleep.
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (worker_.joinable()) worker_.join();
  // The worker leaves only when the queue is empty, so jobs queued before closing are still run.
  // Whatever remains after the join gets an answer here, so that no caller is left waiting.
  for (auto& job : queue_) job.reply.set_value(fail(txt::kWorkerUnavailable));
}

Result<HostKeyVerifier> KnownHostsService::verifier(std::string_view host, std::uint16_t port, bool mesh_bypass,
                                                    const std::optional<std::string>& host_key_identity) {
  if (host_key_identity && !valid_host_key_identity(*host_key_identity)) return fail(txt::kInvalidIdentity);
  // The bypass flag matters only in combination with an identity; by itself it changes nothing
  // here.
  if (host_key_identity && mesh_bypass) return fail(txt::kIdentityWithBypass);
  // Without an identity the host keys the record; one shaped like an identity could claim a
  // VM's trusted key.
  if (host.substr(0, 4) == "vm:\"") return fail(txt::kIdentityLikeHost);
  auto path = path_source_ ? path_source_() : std::nullopt;
  if (!path) return fail(txt::kSignInToConnect);
  HostKeyVerifier v;
  v.host_ = lowercase_host(host);
  v.port_ = port;
  // Fixed for the life of the verifier: a later change of user does not redirect its checks to
  // another store.
  v.store_path_ = std::move(*path);
  v.host_key_identity_ = host_key_identity;
  // The verifier shares ownership, keeping the service and its worker alive while it exists. The
  // service must therefore itself be held by a shared_ptr, otherwise shared_from_this throws.
  v.service_ = shared_from_this();
  return v;
}

Status KnownHostsService::replace(const HostKeyChange& change) {
  if (change.host_key_identity && !valid_host_key_identity(*change.host_key_identity))
    return fail(txt::kInvalidIdentity);
  // Only the offered key's form is checked here, since it is what gets stored. The expected key is
  // compared with the store later, in apply().
  const auto& fp = change.offered.fingerprint;
  bool identity_like_host = !change.host_key_identity && change.host.substr(0, 4) == "vm:\"";
  if (change.host.empty() || change.port == 0 || change.offered.alg.empty() || fp.size() < 7 ||
      fp.substr(0, 7) != "SHA256:" || identity_like_host) {
    return fail(txt::kInvalidReplacement);
  }
  auto path = path_source_ ? path_source_() : std::nullopt;
  if (!path) return fail(txt::kSignInToTrust);
  Operation op;
  op.path = std::move(*path);
  op.host = lowercase_host(change.host);
  op.port = change.port;
  op.host_key_identity = change.host_key_identity;
  op.alg = change.offered.alg;
  op.fingerprint = change.offered.fingerprint;
  // Keeps the time carried in the report, not the time of the user's confirmation.
  op.seen_ms = change.offered.first_seen_ms;
  // Its presence turns the operation into a replacement.
  op.expected = change.expected;
  return submit(std::move(op));
}

void KnownHostsService::start_worker() {
  worker_ = std::thread([this] { worker_loop(); });
}

Status KnownHostsService::submit(Operation op) {
  std::call_once(worker_once_, [this] { start_worker(); });
  std::future<Status> answer;
  {
    std::lock_guard lk(mu_);
    // Tested under the same lock as the push, so no job can enter the queue once the destructor
    // has closed it.
    if (closed_) return fail(txt::kWorkerUnavailable);
    Job job{std::move(op), {}};
    // The future must be taken before the job is moved into the queue; after that the worker may
    // own the promise.
    answer = job.reply.get_future();
    queue_.push_back(std::move(job));
  }
  cv_.notify_one();
  try {
    // Blocks until the worker answers. A promise destroyed without a value throws future_error,
    // which becomes an ordinary failure below.
    return answer.get();
  } catch (const std::future_error&) {
    return fail(txt::kWorkerUnavailable);
  }
}

void KnownHostsService::worker_loop() {
  for (;;) {
    Job job;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [&] { return closed_ || !queue_.empty(); });
      // The wait ends on a job or on closing, so an empty queue here means closed. Testing the
      // queue rather than closed_ lets the remaining jobs finish first.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so callers can queue while the file is in use. An exception leaving
    // the thread function would end the process, so it is turned into a failed Status for this one
    // caller.
    Status result = [&]() -> Status {
      try {
        return apply(job.op);
      } catch (const std::exception& e) {
        return fail(e.what());
      }
    }();
    job.reply.set_value(std::move(result));
  }
}

Status KnownHostsService::apply(const Operation& op) {
  auto bytes = read_whole_file(op.path);
  if (!bytes) return failf("Cannot read known-hosts store: {}", bytes.error().message);
  Store store;
  // No file means an empty store, the normal first use. An existing but empty file is not the
  // same: it goes to the parser and is refused.
  if (*bytes) {
    auto parsed = parse_store(**bytes);
    if (!parsed) return failf("Invalid known-hosts store: {}", parsed.error().message);
    store = std::move(*parsed);
  }
  std::string key = known_hosts_store_key(op.host, op.port, op.host_key_identity);
  auto found = store.find(key);
  if (op.expected) {
    // Only while the store still holds the key the user confirmed; first_seen_ms aside.
    if (found == store.end() || found->second.alg != op.expected->alg ||
        found->second.fingerprint != op.expected->fingerprint) {
      return fail(txt::kChangedSinceConfirmation);
    }
  } else if (found != store.end()) {
    // A known key returns without writing, so the file and its first_seen_ms stay as they are.
    // Both algorithm and fingerprint have to match.
    if (found->second.alg == op.alg && found->second.fingerprint == op.fingerprint) return ok();
    // A different key is never stored by a check. The error text carries both records, so that the
    // caller can show them and send the change back through replace().
    HostKeyChange change;
    change.host = op.host;
    change.port = op.port;
    change.host_key_identity = op.host_key_identity;
    change.expected = found->second;
    change.offered = HostKeyRecord{op.alg, op.fingerprint, op.seen_ms};
    return fail(change.error_text());
  }
  // Reached by a first key, which is inserted, and by a confirmed replacement, which overwrites
  // the old record.
  store[key] = HostKeyRecord{op.alg, op.fingerprint, op.seen_ms};
  TRY(write_store(op.path, store));
  LOG_INFO("[KnownHosts] known_host recorded host:{} fingerprint:{}", key, op.fingerprint);
  return ok();
}

}  // namespace kt
