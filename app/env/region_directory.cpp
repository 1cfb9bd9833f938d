/*
 * Keeps, for each environment, a time-limited list of regional hosts downloaded from the canonical
 * origin. resolve tries the current knowledge first, then runs refresh, which leads through fetch
 * and check_directory_document to store, and looks once more. A document is taken as a whole or
 * refused as a whole. The snapshots are guarded by mu_, while a separate lock per environment lets
 * one download run at a time, so readers are not held up by the network.
 */
#include "app/env/region_directory.hpp"

#include <chrono>

#include "app/env/app_identity.hpp"
#include "app/env/http_client.hpp"
#include "kt/json.hpp"
#include "kt/json_budget.hpp"

namespace kt {
namespace {

using Json = nlohmann::json;

// Refuses unknown fields, so a document with an extra key fails instead of having that key
// ignored. Absent keys are not noticed here; the callers test for those separately.
bool only_keys(const Json& obj, std::initializer_list<std::string_view> keys) {
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    bool known = false;
    for (auto k : keys) known = known || it.key() == k;
    if (!known) return false;
  }
  return true;
}

// Accepts both integer kinds of the JSON library. 300 passes, while -1 and 300.0 give nullopt.
std::optional<std::uint64_t> non_negative(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

// The first character must be a lower-case letter: "eu-1" passes, "1eu" and "EU" do not.
bool valid_code(const std::string& code) {
  if (code.empty() || !(code[0] >= 'a' && code[0] <= 'z')) return false;
  for (char c : code)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  return true;
}

// Every value but Prod maps to slot 1, so the public lookups and fetch refuse Unsupported before
// they get here.
std::size_t slot(ApiEnv env) { return env == ApiEnv::Prod ? 0 : 1; }

}  // namespace

// Works in two passes. The first checks keys and types, so that the get calls of the second cannot
// throw; the second checks the values and fills the result.
Result<DirectoryDocument> check_directory_document(std::string_view body, ApiEnv env) {
  const auto invalid = [] { return fail("invalid directory"); };
  auto parsed = json::parse_within(body, {.max_tree_bytes = json::small_reply_tree_limit(kDirectoryMaxBody)});
  if (!parsed || !parsed->is_object()) return invalid();
  const Json& doc = *parsed;
  if (!only_keys(doc, {"schema_version", "environment", "revision", "ttl_seconds", "canonical_origin", "regions"}))
    return invalid();
  // Must come before the reads below: operator[] on a const object requires the key to exist.
  // revision is left out because it may be absent at this stage.
  for (auto key : {"schema_version", "environment", "ttl_seconds", "canonical_origin", "regions"})
    if (!doc.contains(key)) return invalid();
  auto schema = non_negative(doc["schema_version"]);
  auto ttl = non_negative(doc["ttl_seconds"]);
  // An absent revision stays 0 and passes the type check, then fails the envelope check, which
  // asks for at least 1.
  std::optional<std::uint64_t> revision = std::uint64_t{0};
  if (doc.contains("revision")) revision = non_negative(doc["revision"]);
  if (!schema || !ttl || !revision || !doc["environment"].is_string() || !doc["canonical_origin"].is_string() ||
      !doc["regions"].is_array())
    return invalid();
  for (const auto& r : doc["regions"]) {
    if (!r.is_object() || !only_keys(r, {"code", "sso_only", "login_path", "hosts"})) return invalid();
    for (auto key : {"code", "sso_only", "login_path", "hosts"})
      if (!r.contains(key)) return invalid();
    if (!r["code"].is_string() || !r["sso_only"].is_boolean() || !r["login_path"].is_string() || !r["hosts"].is_array())
      return invalid();
    for (const auto& h : r["hosts"])
      if (!h.is_string()) return invalid();
  }

  // The lifetime must lie between 1 and 300 seconds, both included.
  if (*schema != 1 || *revision == 0 || *ttl < 1 || *ttl > 300) return fail("invalid directory envelope");
  if (doc["regions"].size() > kDirectoryMaxRegions) return fail("invalid directory envelope");
  if (doc["environment"].get<std::string>() != env_name(env)) return fail("invalid directory envelope");
  // The document must name the environment and origin it was requested for, so one environment's
  // list cannot fill the other's slot.
  if (doc["canonical_origin"].get<std::string>() != canonical_origin(env)) return fail("invalid directory envelope");

  DirectoryDocument out;
  out.revision = *revision;
  out.ttl_seconds = *ttl;
  std::set<std::string> codes;
  std::size_t listed = 0;
  for (const auto& r : doc["regions"]) {
    const auto code = r["code"].get<std::string>();
    // insert reports false for a code seen before, so a repeated region fails the document.
    if (!valid_code(code) || !codes.insert(code).second || r["login_path"].get<std::string>() != "/login_sso" ||
        r["hosts"].empty())
      return fail("invalid directory region");
    for (const auto& h : r["hosts"]) {
      const auto host = h.get<std::string>();
      // The host set spans all regions, so a host listed under two of them is refused as well.
      if (!valid_host(host, env) || !out.hosts.insert(host).second) return fail("invalid directory host");
      ++listed;
    }
  }
  if (listed > kDirectoryMaxHosts) return fail("invalid directory membership");
  // A document may add hosts to the built-in ones but not drop any of them.
  for (const auto& h : builtin_regional_hosts(env))
    if (!out.hosts.count(h)) return fail("invalid directory membership");
  return out;
}

RegionDirectory& RegionDirectory::instance() {
  static RegionDirectory* d = new RegionDirectory();  // lives until the process ends
  return *d;
}

bool RegionDirectory::contains(std::string_view host, ApiEnv env) const {
  if (env == ApiEnv::Unsupported) return false;
  std::shared_lock lk(mu_);
  if (broken_) return false;
  const auto& s = slots_[slot(env)];
  // The end time itself already counts as expired. An expired snapshot stays in its slot, where
  // its revision still guards against older documents.
  if (!s || s->expires_at <= clock().now()) return false;
  return s->hosts.count(std::string(host)) > 0;
}

std::optional<std::uint64_t> RegionDirectory::revision(ApiEnv env) const {
  if (env == ApiEnv::Unsupported) return std::nullopt;
  std::shared_lock lk(mu_);
  const auto& s = slots_[slot(env)];
  if (!s) return std::nullopt;
  return s->revision;
}

void RegionDirectory::reset_for_tests() {
  std::unique_lock lk(mu_);
  slots_ = {};
  broken_ = false;
}

// Holds no lock on mu_ during the download; store takes it just for the exchange.
Status RegionDirectory::fetch(ApiEnv env) {
  if (env == ApiEnv::Unsupported) return fail("directory transport");
  auto client = http::Client::build({.user_agent = get_user_agent(), .timeout = std::chrono::seconds(5)});
  if (!client) return failf("Directory client: {}", client.error().message);
  auto resp = http::RequestBuilder(*client, "GET", canonical_origin(env) + "/api/region-directory")
                  .header("Accept", "application/json")
                  .body_limit(kDirectoryMaxBody)
                  .send();
  if (!resp) return fail("directory transport");
  if (resp->status != 200) return fail("directory response");
  // Checks the declared length first; a reply that declares none is caught by the TooLarge state
  // below.
  if (resp->content_length && *resp->content_length > kDirectoryMaxBody) return fail("directory response");
  if (resp->body_state == http::BodyState::TooLarge) return fail("directory too large");
  if (resp->body_state == http::BodyState::Failed) return fail("directory body");
  auto doc = check_directory_document(resp->body, env);
  if (!doc) return std::unexpected(doc.error());
  return store(env, std::move(*doc));
}

Status RegionDirectory::store(ApiEnv env, DirectoryDocument doc) {
  std::unique_lock lk(mu_);
  if (broken_) return fail("directory lock");
  auto& s = slots_[slot(env)];
  // With revision 7 stored, 6 is refused, while 7 is accepted again and renews the expiry time.
  if (s && s->revision > doc.revision) return fail("directory revision rollback");
  try {
    s = Snapshot{std::move(doc.hosts), doc.revision, clock().now() + std::chrono::seconds(doc.ttl_seconds)};
  } catch (...) {
    broken_ = true;  // a half-made snapshot is never trusted
    return fail("directory lock");
  }
  return ok();
}

bool RegionDirectory::refresh(ApiEnv env) {
  if (env == ApiEnv::Unsupported) return false;
  // try_to_lock tells the caller that starts a download from those that arrive while one is
  // running.
  std::mutex& m = refresh_locks_[slot(env)];
  std::unique_lock lk(m, std::try_to_lock);
  if (!lk.owns_lock()) {
    // Another refresh of this environment runs: wait for it, then let the caller look again.
    std::lock_guard wait(m);
    return false;
  }
  return fetch(env).has_value();
}

std::optional<std::string> RegionDirectory::resolve(std::string_view host, ApiEnv env) {
  if (auto o = regional_origin(host, env)) return o;
  if (!valid_host(host, env)) return std::nullopt;
  // The result is ignored on purpose: false may mean that another thread has just finished the
  // refresh, so the second lookup decides.
  refresh(env);
  return regional_origin(host, env);
}

}  // namespace kt
