// The vault configuration row, its public sidecar copy beside the database file, and the
// clean-up of a session that expired while the database may be keyless.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "app/services/database/database.hpp"
#include "app/utils/private_file.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

namespace kt {

namespace {

constexpr std::size_t kMaxSidecarBytes = 1 << 20;

// {"format":N,"kdf":{...}|null,"wrapped_dek":"..."|null}, keys sorted at every level.
std::string v2_meta_text(const VaultConfig& c) {
  Json o = Json::object();
  o["format"] = c.format;
  o["kdf"] = c.kdf ? Json(to_ordered_json(*c.kdf)) : Json(nullptr);
  o["wrapped_dek"] = c.wrapped_dek ? Json(*c.wrapped_dek) : Json(nullptr);
  return to_text(o);
}

void apply_v2_meta(VaultConfig& c, const std::string& text) {
  auto v = json::parse(text);
  if (!v) return;
  c.format = 1;
  if (v->is_object()) {
    auto f = v->find("format");
    if (f != v->end() && f->is_number_integer() && !f->is_number_float()) {
      auto n = f->get<std::int64_t>();
      if (n >= 0 && n <= std::int64_t{UINT32_MAX}) c.format = static_cast<std::uint32_t>(n);
    }
    if (auto k = v->find("kdf"); k != v->end()) {
      if (auto kdf = read_kdf_params(*k)) c.kdf = std::move(*kdf);
    }
    if (auto w = v->find("wrapped_dek"); w != v->end() && w->is_string()) c.wrapped_dek = w->get<std::string>();
  }
}

Result<std::string> sidecar_path(const DatabaseService& db) {
  auto marker = TRY(db.rotation_marker_path());
  return std::filesystem::path(marker).replace_extension("vault-meta").string();
}

}  // namespace

Result<std::optional<VaultConfig>> DatabaseService::get_vault_config() {
  return with_conn([&](const db::Conn& c) -> Result<std::optional<VaultConfig>> {
    auto st = TRY(db::Stmt::prepare(
        c, "SELECT verifier, timeout_minutes, created_at, vault_id, v2_meta FROM vault_config WHERE id = 1"));
    if (!TRY(st.step())) return std::optional<VaultConfig>{};
    VaultConfig cfg;
    cfg.verifier = TRY(st.text(0));
    cfg.timeout_minutes = static_cast<std::uint32_t>(TRY(st.integer(1)));
    cfg.created_at = TRY(st.integer(2));
    cfg.vault_id = TRY(st.opt_text(3));
    cfg.format = 0;
    if (auto meta = TRY(st.opt_text(4))) apply_v2_meta(cfg, *meta);
    return std::optional<VaultConfig>(std::move(cfg));
  });
}

Status DatabaseService::save_vault_config(const VaultConfig& cfg) {
  const auto sidecar = TRY(sidecar_path(*this));
  // The sidecar is written under the same lock as the row: two saves racing must not leave
  // the file describing the older one.
  return with_conn([&](const db::Conn& c) -> Status {
    auto st = TRY(db::Stmt::prepare(c,
                                    "INSERT OR REPLACE INTO vault_config (id, salt, verifier, timeout_minutes, "
                                    "created_at, vault_id, v2_meta) VALUES (1, '', ?1, ?2, ?3, ?4, ?5)"));
    st.bind(1, cfg.verifier).bind(2, cfg.timeout_minutes).bind(3, cfg.created_at).bind(4, cfg.vault_id);
    st.bind(5, cfg.format > 1 ? std::optional<std::string>(v2_meta_text(cfg)) : std::nullopt);
    TRY(st.run());
    if (sidecar.starts_with(":memory:")) return ok();
    auto w = private_file::write(sidecar, to_json_text(cfg));
    if (!w) return fail(w.error().message);
    return ok();
  });
}

std::optional<VaultConfig> DatabaseService::public_vault_config() const {
  auto p = sidecar_path(*this);
  if (!p) return std::nullopt;
  auto bytes = private_file::read_small(*p, kMaxSidecarBytes);
  if (!bytes) return std::nullopt;
  auto cfg = read_vault_config_text(*bytes);
  if (!cfg) return std::nullopt;
  return std::move(*cfg);
}

bool DatabaseService::has_public_vault_config() const {
  auto p = sidecar_path(*this);
  struct stat st {};
  return p && ::stat(p->c_str(), &st) == 0;
}

Status DatabaseService::clear_expired_user_data() {
  if (is_accessible()) return clear_user_data();
  // A keyless file cannot tell synced rows from unsynced ones, and its rows are sealed at rest:
  // it stays where it is, whole, for this account's next sign-in (another account has a file
  // of its own).
  LOG_INFO("[DB] Session expired with the database locked: kept in place path:{}", path());
  return ok();
}

}  // namespace kt
