/*
 * Stores, reads and removes one secret per user in the desktop's Secret Service through
 * libsecret's blocking calls. Each operation first resolves the account name from the app paths,
 * then addresses the item by service, username and target. Read failures are logged and become an
 * empty result, while store and delete failures are returned as text built by one shared
 * formatter. No password is cached here, so every read goes back to libsecret.
 */
#include "app/services/vault/keychain_service.hpp"

#include <libsecret/secret.h>

#include "app/env/app_paths.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt {
namespace {

// Lookups match the three lookup attributes only, so entries stored by any client that used
// the same attributes are found.
const SecretSchema* schema() {
  // The function-local static gives libsecret a pointer that stays valid for the whole process.
  // The entry with a null name ends the attribute list.
  static const SecretSchema s = {KeychainService::kService,
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {
                                     {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                     {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                 },
                                 0,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr,
                                 nullptr};
  return &s;
}

// Written as an extra attribute on store but not passed to lookup or clear, so it does not narrow
// which items those two find.
constexpr const char* kApplication = "kestrune-app";

// Lets unique_ptr release a GError on every return path; unique_ptr skips the deleter when the
// pointer is null.
struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// The two families of client failures the interface may show.
std::string client_error(const GError* e) {
  // A null error is accepted and yields "unknown error", which then falls under the general
  // failure prefix.
  const std::string msg = e && e->message ? e->message : "unknown error";
  // Codes are compared only after the domain, because GError code numbers are unique only within a
  // domain. A locked collection or a missing D-Bus service counts as unreachable, and so does any
  // G_IO_ERROR code.
  const bool unreachable =
      (e && e->domain == SECRET_ERROR && e->code == SECRET_ERROR_IS_LOCKED) ||
      (e && e->domain == G_DBUS_ERROR &&
       (e->code == G_DBUS_ERROR_SERVICE_UNKNOWN || e->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
        e->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || e->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED ||
        e->code == G_DBUS_ERROR_NO_SERVER || e->code == G_DBUS_ERROR_FILE_NOT_FOUND)) ||
      (e && e->domain == G_IO_ERROR);
  return (unreachable ? "Couldn't access platform secure storage: " : "Platform secure storage failure: ") + msg;
}

}  // namespace

KeychainService::KeychainService(std::shared_ptr<AppPaths> paths) : paths_(std::move(paths)) {}

// Resolves the account without contacting the secret store. A missing paths object and an absent
// user key both give kNoUser, while an empty key gives "Attribute username is invalid: empty".
Result<KeychainService::Entry> KeychainService::entry() const {
  auto account = paths_ ? paths_->user_key() : std::nullopt;
  if (!account) return fail(kNoUser);
  if (account->empty() || !utf8::is_valid(*account)) {
    std::string err = fmt::format("Attribute username is invalid: {}", account->empty() ? "empty" : "not valid UTF-8");
    LOG_WARN("[Keychain] entry construction failed error:{}", err);
    return fail(err);
  }
  return Entry{*account};
}

// Returns nullopt for no user, a client error, a miss or a non-UTF-8 secret, so callers can tell
// these apart only in the log.
std::optional<SecretBytes> KeychainService::get_password() const {
  auto e = entry();
  if (!e) {
    LOG_INFO("[Keychain] get_password: no entry resolvable reason:{}", e.error().message);
    return std::nullopt;
  }
  // Must start as null, since GLib writes to it only on failure.
  GError* raw = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &raw, "service", kService, "username",
                                                          e->account.c_str(), "target", kTarget, nullptr);
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (err) {
    LOG_WARN("[Keychain] get_password failed error:{}", client_error(err.get()));
    return std::nullopt;
  }
  // Null without an error means that no item matched, so this is logged as a miss and not a
  // warning.
  if (!value) {
    LOG_INFO("[Keychain] get_password miss");
    return std::nullopt;
  }
  // The bytes belong to value, so out has to be built before the reference is dropped.
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  SecretBytes out(std::span(reinterpret_cast<const std::uint8_t*>(bytes), len));
  secret_value_unref(value);  // libsecret wipes its copy
  if (!utf8::is_valid(out.view())) {
    LOG_WARN("[Keychain] get_password failed error:{}", "Platform secure storage failure: secret is not valid UTF-8");
    return std::nullopt;
  }
  LOG_INFO("[Keychain] get_password hit");
  return out;
}

Status KeychainService::set_password(std::string_view password) const {
  auto e = TRY(entry());
  const std::string label = fmt::format("{} for {}@{}", kService, e.account, kTarget);
  // The explicit length matters because a string_view need not end in a null byte.
  SecretValue* value = secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain");
  GError* raw = nullptr;
  gboolean stored = secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                                                      nullptr, &raw, "service", kService, "username", e.account.c_str(),
                                                      "target", kTarget, "application", kApplication, nullptr);
  secret_value_unref(value);
  std::unique_ptr<GError, GErrorFree> err(raw);
  // A false result without an error still counts as failure and reports "unknown error".
  if (!stored || err) {
    std::string text = client_error(err.get());
    LOG_WARN("[Keychain] set_password failed error:{}", text);
    return fail(text);
  }
  LOG_INFO("[Keychain] set_password ok");
  return ok();
}

// Deleting is idempotent: an unresolvable account or an item already gone returns ok, and only a
// client error fails.
Status KeychainService::delete_password() const {
  auto e = entry();
  if (!e) {
    LOG_INFO("[Keychain] delete_password: nothing to delete reason:{}", e.error().message);
    return ok();
  }
  GError* raw = nullptr;
  gboolean removed = secret_password_clear_sync(schema(), nullptr, &raw, "service", kService, "username",
                                                e->account.c_str(), "target", kTarget, nullptr);
  std::unique_ptr<GError, GErrorFree> err(raw);
  if (err) {
    std::string text = client_error(err.get());
    LOG_WARN("[Keychain] delete_password failed error:{}", text);
    return fail(text);
  }
  if (removed)
    LOG_INFO("[Keychain] delete_password ok");
  else
    LOG_INFO("[Keychain] delete_password miss (already gone)");
  return ok();
}

}  // namespace kt
