/*
 * Turns the compiled-in settings into the one AppContext the program starts with. The two domain
 * macros can be set by the build and feed the service origin, the security policy and the updater
 * endpoint. build_app_context puts these texts together with the parsed version, the command
 * authority and the icon key, and build_app_context_on_thread runs it on a thread with a larger
 * stack and waits for the result.
 */
#include "app/main/app_config.hpp"

#include <pthread.h>

#include <charconv>
#include <exception>
#include <optional>

#include <fmt/format.h>

#ifndef KT_PRIMARY_DOMAIN
#define KT_PRIMARY_DOMAIN "kestrune.example"
#endif
#ifndef KT_SIBLING_DOMAIN
#define KT_SIBLING_DOMAIN "kestrune-dev.example"
#endif
// The updater's minisign public key (Base64 of the key file); a build setting, since the
// release key pair belongs to whoever signs the packages.
#ifndef KT_UPDATE_PUBKEY
#define KT_UPDATE_PUBKEY ""
#endif

namespace kt::config {

std::string service_origin() { return fmt::format("https://www.{}", KT_PRIMARY_DOMAIN); }

std::string content_security_policy() {
  const std::string a = KT_PRIMARY_DOMAIN, b = KT_SIBLING_DOMAIN;
  // The indexes {0} and {1} let each domain appear twice from a single argument. A literal brace
  // added to this text would have to be doubled.
  return fmt::format(
      "default-src 'self' ipc: https://ipc.localhost http://ipc.localhost; "
      "connect-src ipc: https://ipc.localhost http://ipc.localhost http://127.0.0.1:* "
      "wss://www.{0} wss://*.{0} wss://www.{1} wss://*.{1} ws://127.0.0.1:* ws://localhost:*; "
      "script-src 'self' 'unsafe-inline'; "
      "style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data: asset: https://asset.localhost http://asset.localhost; "
      "font-src 'self' data:",
      a, b);
}

nlohmann::json plugin_settings() {
  // The endpoint is joined with +, not passed through fmt::format, so {{target}} and {{arch}} keep
  // both braces in the setting.
  return {
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
      {"updater",
       {{"endpoints", {service_origin() + "/api/terminal/checkupdate/{{target}}-{{arch}}/last.yml"}},
        {"pubkey", KT_UPDATE_PUBKEY}}},
  };
}

Result<SemVer> parse_semver(std::string_view text) {
  SemVer v;
  std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
  std::size_t pos = 0;
  for (int i = 0; i < 3; ++i) {
    auto end = i < 2 ? text.find('.', pos) : text.size();
    if (end == std::string_view::npos) return failf("invalid version {}", text);
    auto piece = text.substr(pos, end - pos);
    if (piece.empty() || (piece.size() > 1 && piece[0] == '0')) return failf("invalid version {}", text);
    auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), *parts[i]);
    if (ec != std::errc() || p != piece.data() + piece.size()) return failf("invalid version {}", text);
    pos = end + 1;
  }
  return v;
}

}  // namespace kt::config

namespace kt {

AppContext build_app_context(const AssetSet& assets) {
  AppContext ctx;
  ctx.config.csp = config::content_security_policy();
  ctx.config.plugins = config::plugin_settings();
  auto v = config::parse_semver(config::kVersion);
  if (!v) std::terminate();  // compiled-in text; cannot fail
  ctx.package.version = *v;
  ctx.authority = CommandAuthority::build();
  // Only the address is kept, so the asset set must outlive the context.
  ctx.assets = &assets;
  for (auto key : assets.keys())
    if (key.starts_with("/assets/app-icon-") && key.ends_with(".png")) ctx.default_icon_key = std::string(key);
  return ctx;
}

Result<AppContext> build_app_context_on_thread(const AssetSet& assets) {
  // Lives on this function's stack and is shared with the thread by pointer; the join below keeps
  // it valid until the thread has finished and makes reading out afterwards free of races.
  struct Job {
    const AssetSet* assets;
    std::optional<AppContext> out;
  } job{&assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
  pthread_t th;
  int rc = pthread_create(
      &th, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "app-context");
        j->out = build_app_context(*j->assets);
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  // Without a thread, out was never filled, so this return must come before the join and the
  // dereference.
  if (rc != 0) return fail("unable to create thread with 8MiB stack");
  pthread_join(th, nullptr);
  return std::move(*job.out);
}

}  // namespace kt
