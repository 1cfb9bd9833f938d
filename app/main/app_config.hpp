// The compiled-in application configuration and the application context built from it once at
// start-up (identity, main window, security policy, plugin settings, embedded assets, command
// authority). Immutable after it is built; any thread may read it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/command_authority.hpp"
#include "app/main/web_assets.hpp"
#include "kt/result.hpp"
#include "kt_version.hpp"

namespace kt::config {

inline constexpr std::string_view kProductName = "KesTerminal";
inline constexpr std::string_view kVersion = kt::build::kVersion;
inline constexpr std::string_view kIdentifier = "ai.ardvale.kestrune.terminal";
inline constexpr std::string_view kPackageName = "kestrune-app";
inline constexpr std::string_view kAuthors = "KesTerminal Contributors";
inline constexpr std::string_view kDescription = "Cross-platform SSH terminal client";
inline constexpr std::string_view kDeepLinkScheme = "kestruneterminal";
// The scheme and origin from which the shell serves the interface.
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDevServerUrl = "http://localhost:19173/";
inline constexpr std::string_view kFrontendDist = "../dist/renderer";

// https origin of the www host of the first service domain.
std::string service_origin();
// The configured Content-Security-Policy text.
std::string content_security_policy();
// Plugin key -> settings ("deep-link", "updater").
nlohmann::json plugin_settings();

struct WindowConfig {
  std::string label{kMainWindowLabel};
  std::string page = "index.html";
  std::string title{kProductName};
  int width = 1000, height = 700;
  int min_width = 700, min_height = 600;
  bool visible = true, focused = true, decorated = true, resizable = true;
  bool maximized = false, fullscreen = false, always_on_top = false, center = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  bool operator==(const SemVer&) const = default;
};
Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
  std::string name{kProductName};
  SemVer version;
  std::string authors{kAuthors};
  std::string description{kDescription};
  std::string crate_name{kPackageName};
};

struct BundleConfig {
  std::vector<std::string> icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                                 "icons/icon.ico"};
  std::vector<std::string> external_bin{"binaries/tailscaled", "binaries/kt-tun-helper"};
};

struct AppConfig {
  std::string product_name{kProductName};
  std::string version{kVersion};
  std::string identifier{kIdentifier};
  std::vector<WindowConfig> windows{WindowConfig{}};
  std::string csp;
  std::string dev_url{kDevServerUrl};
  std::string frontend_dist{kFrontendDist};
  BundleConfig bundle;
  nlohmann::json plugins;
};

}  // namespace kt::config

namespace kt {

struct AppContext {
  config::AppConfig config;
  config::PackageInfo package;
  const AssetSet* assets = nullptr;
  // Key of the icon asset the windows use where no other icon is set.
  std::string default_icon_key;
  CommandAuthority authority;
};

AppContext build_app_context(const AssetSet& assets);
// Builds the context on its own thread with an 8 MiB stack and joins it once.
// Fails with "unable to create thread with 8MiB stack".
Result<AppContext> build_app_context_on_thread(const AssetSet& assets);

}  // namespace kt
