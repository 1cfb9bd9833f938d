/*
 * Keeps an open rotation on disk in sealed form and gets it back from a password.
 * Transition::persist seals the full record under the new key and a smaller recovery object under
 * the old key, adds both metas unsealed, and replaces the file through a temporary one.
 * Transition::load_with_password derives a key from those metas to open the full record;
 * OldRecovery::read turns to the recovery object when that fails. recover_with_new_password adds a
 * further check for records without a request id. Plain texts and parsed JSON that hold secrets
 * are wiped after use.
 */
#include "app/services/rotation/transition.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "app/services/vault/vault_legacy.hpp"
#include "app/services/vault/vault_service.hpp"
#include "kt/file_ops.hpp"
#include "logger_qm.hpp"

namespace kt::rotation {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;

std::string sys_error(int err) { return std::system_category().message(err); }

json opt_text(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// Key material in parsed JSON is overwritten before the value is released.
void scrub(json& v) {
  // Walks nested values to the leaves. Numbers are zeroed as well as strings; member names,
  // booleans and nulls stay as they are.
  if (v.is_object() || v.is_array()) {
    for (auto& e : v) scrub(e);
  } else if (v.is_number()) {
    v = 0;
  } else if (v.is_string()) {
    wipe_string(v.get_ref<std::string&>());
  }
}

// Declare it right after the value it refers to: it is then destroyed first, and the scrub runs on
// each return, including the early ones taken by TRY.
struct Scrubbed {
  json& v;
  ~Scrubbed() { scrub(v); }
};

// A missing member and an explicit null both read as no value; another type is an error.
Result<std::optional<std::string>> read_opt_text(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return failf("invalid type for field `{}`, expected a string", key);
  return std::optional<std::string>(it->get<std::string>());
}

Result<std::string> read_text_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf("missing field `{}`", key);
  if (!it->is_string()) return failf("invalid type for field `{}`, expected a string", key);
  return it->get<std::string>();
}

Result<bool> read_bool_field(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return failf("missing field `{}`", key);
  if (!it->is_boolean()) return failf("invalid type for field `{}`, expected a boolean", key);
  return it->get<bool>();
}

Result<json> parse_object(std::string_view text) {
  // The false argument turns exceptions off, so bad input comes back as a discarded value.
  auto v = json::parse(text, nullptr, false);
  if (v.is_discarded()) return fail("expected value at line 1 column 1");
  if (!v.is_object()) return fail("invalid type: expected a JSON object");
  return v;
}

std::string key_text(const VaultKey& k) {
  auto repr = key_repr_write(k);
  return std::string(repr.view());
}

// The key that opens a generation's copy.
Result<VaultKey> key_from_candidate(const std::optional<VaultMeta>& meta, std::string_view password) {
  // A v2 generation is unlocked with its own meta. With an older meta, or none, the key depends on
  // the password alone.
  if (meta && meta->is_v2()) return vault_crypto_v2::unlock_generation(password, *meta);
  auto raw = TRY(VaultService::derive_key_static(password));
  return VaultKey::legacy(std::move(raw));
}

// Through kt::file_ops, so that crash tests can fail or end each step.
Status write_all(int fd, std::string_view data) {
  if (file_ops::write_all(fd, data.data(), data.size()) != 0) return fail(sys_error(errno));
  return ok();
}

Status fsync_dir(const std::filesystem::path& dir) {
  if (file_ops::sync_dir(dir) != 0) return fail(sys_error(errno));
  return ok();
}

Result<std::string> random_suffix() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::uint8_t bytes[6];
  TRY(secure_random(bytes));
  std::string out;
  // The size minus one leaves out the terminating zero, giving 62 choices: byte 200 gives index
  // 14, the letter O. A name already taken is caught by O_EXCL in persist.
  for (auto b : bytes) out.push_back(kAlphabet[b % (sizeof kAlphabet - 1)]);
  return out;
}

// The recovery object: six members with sorted keys, no key material.
std::string recovery_text(const Transition& t) {
  json o = json::object();  // std::map keys: sorted
  o["account"] = opt_text(t.account);
  o["committing"] = t.committing;
  o["old_vault_id"] = t.old_vault_id;
  o["request_id"] = t.request_id;
  o["rotation_id"] = opt_text(t.rotation_id);
  o["secret"] = t.secret;
  std::string s = o.dump();
  // dump made a copy, so the secret in the object is wiped here; the returned text is wiped by
  // persist.
  scrub(o);
  return s;
}

Result<SecretBytes> open_seal_key(const VaultKey& key) { return key.local_seal_key(); }

}  // namespace

Transition::~Transition() {
  wipe_string(secret);
  if (remembered_password) wipe_string(*remembered_password);
}

OldRecovery::~OldRecovery() { wipe_string(secret); }

std::string Transition::to_json_text() const {
  std::string s;
  // A text that fits in 1024 bytes is built in one buffer, so no outgrown buffer with key text in
  // it is released on the way.
  s.reserve(1024);
  s += "{\"account\":";
  s += opt_text(account).dump();
  s += ",\"old_key\":";
  {
    // Keys, secret and password each go through a named temporary, so that this copy can be wiped
    // once it is appended. The caller has to wipe the returned text.
    auto k = key_text(old_key);
    s += k;
    wipe_string(k);
  }
  s += ",\"new_key\":";
  {
    auto k = key_text(new_key);
    s += k;
    wipe_string(k);
  }
  s += ",\"old_meta\":";
  s += old_meta ? wire::dump(wire::to_ordered_json(*old_meta)) : std::string("null");
  s += ",\"meta\":";
  s += wire::dump(wire::to_ordered_json(meta));
  s += ",\"old_vault_id\":";
  s += json(old_vault_id).dump();
  s += ",\"request_id\":";
  s += json(request_id).dump();
  s += ",\"rotation_id\":";
  s += opt_text(rotation_id).dump();
  s += ",\"secret\":";
  {
    auto q = json(secret).dump();
    s += q;
    wipe_string(q);
  }
  s += ",\"committing\":";
  s += committing ? "true" : "false";
  s += ",\"remembered_password\":";
  {
    auto q = opt_text(remembered_password).dump();
    s += q;
    wipe_string(q);
  }
  s += "}";
  return s;
}

Result<Transition> Transition::parse(std::string_view text) {
  auto v = TRY(parse_object(text));
  Scrubbed guard{v};
  Transition t;
  t.account = TRY(read_opt_text(v, "account"));
  // The check comes before operator[], which on a non-const object would insert a null for a
  // missing member instead of reporting it.
  for (const char* k : {"old_key", "new_key"})
    if (!v.contains(k)) return failf("missing field `{}`", k);
  t.old_key = TRY(key_repr_read(v["old_key"]));
  t.new_key = TRY(key_repr_read(v["new_key"]));
  // old_meta may be absent or null, while meta below is required.
  if (auto it = v.find("old_meta"); it != v.end() && !it->is_null()) t.old_meta = TRY(kt::json::decode<VaultMeta>(*it));
  auto m = v.find("meta");
  if (m == v.end()) return fail("missing field `meta`");
  t.meta = TRY(kt::json::decode<VaultMeta>(*m));
  t.old_vault_id = TRY(read_text_field(v, "old_vault_id"));
  t.request_id = TRY(read_text_field(v, "request_id"));
  t.rotation_id = TRY(read_opt_text(v, "rotation_id"));
  t.secret = TRY(read_text_field(v, "secret"));
  t.committing = TRY(read_bool_field(v, "committing"));
  t.remembered_password = TRY(read_opt_text(v, "remembered_password"));
  return t;
}

Result<OldRecovery> OldRecovery::parse(std::string_view text) {
  auto v = TRY(parse_object(text));
  Scrubbed guard{v};
  OldRecovery r;
  r.account = TRY(read_opt_text(v, "account"));
  r.request_id = TRY(read_text_field(v, "request_id"));
  r.rotation_id = TRY(read_opt_text(v, "rotation_id"));
  r.secret = TRY(read_text_field(v, "secret"));
  r.committing = TRY(read_bool_field(v, "committing"));
  return r;
}

std::string SealedTransition::to_json_text() const {
  ordered_json o;
  o["old"] = old_sealed;
  o["new"] = new_sealed;
  o["old_meta"] = old_meta ? wire::to_ordered_json(*old_meta) : ordered_json(nullptr);
  o["new_meta"] = new_meta ? wire::to_ordered_json(*new_meta) : ordered_json(nullptr);
  return o.dump();
}

Result<SealedTransition> SealedTransition::parse(std::string_view text) {
  auto v = TRY(parse_object(text));
  SealedTransition s;
  s.old_sealed = TRY(read_text_field(v, "old"));
  s.new_sealed = TRY(read_text_field(v, "new"));
  if (auto it = v.find("old_meta"); it != v.end() && !it->is_null()) s.old_meta = TRY(kt::json::decode<VaultMeta>(*it));
  if (auto it = v.find("new_meta"); it != v.end() && !it->is_null()) s.new_meta = TRY(kt::json::decode<VaultMeta>(*it));
  return s;
}

Result<std::optional<SealedTransition>> SealedTransition::read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a missing file means that no transition is stored. Other open errors are reported, so
    // an unreadable record is not taken for none.
    if (errno == ENOENT) return std::optional<SealedTransition>();
    return fail(sys_error(errno));
  }
  std::string bytes;
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before close, which may change errno.
      int err = errno;
      ::close(fd);
      return fail(sys_error(err));
    }
    // An empty file ends here with no bytes and then fails in parse; it does not count as a
    // missing one.
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<SealedTransition>(TRY(parse(bytes)));
}

Status Transition::persist(const std::string& path) const {
  std::string full = to_json_text();
  std::string recovery = recovery_text(*this);
  // Wipes both plain texts on every way out, including the returns hidden in TRY.
  struct Wipe {
    std::string& a;
    std::string& b;
    ~Wipe() {
      wipe_string(a);
      wipe_string(b);
    }
  } wipe_texts{full, recovery};

  SealedTransition sealed;
  {
    // The old key gets only the recovery text, which has no keys or remembered password in it. The
    // full text, with both keys, is sealed under the new key below.
    auto k = open_seal_key(old_key);
    if (!k) return fail(k.error());
    sealed.old_sealed = TRY(VaultService::encrypt_with_key_static(recovery, *k));
  }
  {
    auto k = open_seal_key(new_key);
    if (!k) return fail(k.error());
    sealed.new_sealed = TRY(VaultService::encrypt_with_key_static(full, *k));
  }
  // The metas stay outside the sealed texts because a reader needs them to derive the key that
  // opens those texts.
  sealed.old_meta = old_meta;
  sealed.new_meta = meta;

  const std::filesystem::path target(path);
  // A bare file name has no parent path and is refused, as the temporary file and the directory
  // sync both need the directory.
  if (!target.has_parent_path()) return fail(std::string(kInvalidTransitionPath));
  const auto dir = target.parent_path();

  std::string tmp;
  int fd = -1;
  // Tries up to eight names, and only a name collision leads to another try. The file sits beside
  // the target so that rename stays within one file system and replaces the old record in one
  // step.
  for (int i = 0; i < 8 && fd < 0; ++i) {
    tmp = (dir / (".tmp" + TRY(random_suffix()))).string();
    fd = file_ops::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return fail(sys_error(errno));
  }
  if (fd < 0) return fail(sys_error(EEXIST));
  auto drop_tmp = [&] { file_ops::unlink(tmp.c_str()); };
  if (auto w = write_all(fd, sealed.to_json_text()); !w) {
    ::close(fd);
    drop_tmp();
    return w;
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the final name
  // on incomplete contents.
  if (file_ops::fsync(fd) != 0) {
    int err = errno;
    ::close(fd);
    drop_tmp();
    return fail(sys_error(err));
  }
  ::close(fd);
  if (file_ops::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    drop_tmp();
    return failf("failed to persist temporary file: {}", sys_error(err));
  }
  // Makes the rename itself durable. If this fails the caller gets an error although the new
  // record is already in place.
  TRY(fsync_dir(dir));
  LOG_INFO("[VaultRotation] Transition persisted committing:{}", committing);
  return ok();
}

Result<std::optional<Transition>> Transition::load_with_password(const std::string& path, std::string_view password) {
  auto sealed = TRY(SealedTransition::read(path));
  if (!sealed) return std::optional<Transition>();
  std::string last = vault_errors::kInvalidPassword;
  bool legacy_tried = false;
  // The new generation is tried first, then the old one. Non-v2 or absent metas give the same key
  // from the password, so that derivation runs once: two such metas mean one attempt, a v2 and an
  // older one mean two.
  for (const auto* candidate : {&sealed->new_meta, &sealed->old_meta}) {
    const bool legacy = !(*candidate && (*candidate)->is_v2());
    if (legacy) {
      if (legacy_tried) continue;
      legacy_tried = true;
    }
    auto key = key_from_candidate(*candidate, password);
    if (!key) {
      last = key.error().message;
      continue;
    }
    auto seal_key = key->local_seal_key();
    auto opened = VaultService::decrypt_with_key_static(sealed->new_sealed, seal_key);
    // The same key is tried on the old copy too. What persist puts there lacks "old_key", so
    // Transition::parse fails and the caller is told to enter the new password.
    if (!opened) opened = VaultService::decrypt_with_key_static(sealed->old_sealed, seal_key);
    if (!opened) {
      last = opened.error().message;
      continue;
    }
    auto t = Transition::parse(*opened);
    wipe_string(*opened);
    if (!t) return fail(std::string(kEnterNewPassword));
    return std::optional<Transition>(std::move(*t));
  }
  return fail(last);
}

Result<std::optional<OldRecovery>> OldRecovery::read(const std::string& path, std::string_view password) {
  auto sealed = TRY(SealedTransition::read(path));
  if (!sealed) return std::optional<OldRecovery>();
  // If the full record loads, the recovery object is not needed and the result is empty, just as
  // for a missing file. Only a failed load goes on to the old key.
  auto full = Transition::load_with_password(path, password);
  if (full) return std::optional<OldRecovery>();
  Result<VaultKey> key = fail(std::string(vault_errors::kInvalidPassword));
  // Without an old meta, the old key is the legacy one derived from the password alone.
  if (sealed->old_meta) {
    key = VaultService::key_for_meta(*sealed->old_meta, password);
  } else if (auto raw = VaultService::derive_key_static(password)) {
    key = VaultKey::legacy(std::move(*raw));
  } else {
    key = fail(raw.error());
  }
  if (!key) return fail(key.error());
  auto opened = VaultService::decrypt_with_key_static(sealed->old_sealed, key->local_seal_key());
  if (!opened) return fail(opened.error());
  auto r = OldRecovery::parse(*opened);
  wipe_string(*opened);
  if (!r) return fail(std::string(kInvalidRecoveryMarker));
  return std::optional<OldRecovery>(std::move(*r));
}

Result<std::optional<Transition>> recover_with_new_password(const std::string& path, std::string_view password) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return std::optional<Transition>();
  auto t = TRY(Transition::load_with_password(path, password));
  if (!t) return std::optional<Transition>();
  // A record with a request id is returned as loaded.
  if (!t->request_id.empty()) return t;
  // A follower's record: the password must open the new generation too.
  auto k = VaultService::key_for_meta(t->meta, password);
  if (!k) return fail(k.error());
  return t;
}

}  // namespace kt::rotation
