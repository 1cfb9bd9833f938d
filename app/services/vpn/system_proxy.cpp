#include "app/services/vpn/system_proxy.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "app/utils/process.hpp"
#include "kt/debug_text.hpp"
#include "kt/utf8.hpp"
#include "logger_qm.hpp"

namespace kt::system_proxy {

namespace {

std::filesystem::path marker_path(const std::filesystem::path& data_dir) { return data_dir / "vpn" / kMarkerName; }

std::string trimmed(const std::string& raw) {
  std::string t = utf8::from_lossy(raw);
  const auto first = t.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return {};
  const auto last = t.find_last_not_of(" \t\r\n\f\v");
  return t.substr(first, last - first + 1);
}

}  // namespace

bool marker_exists(const std::filesystem::path& data_dir) {
  std::error_code ec;
  return std::filesystem::exists(marker_path(data_dir), ec);
}

std::optional<SystemProxySnapshot> read_marker(const std::filesystem::path& data_dir) {
  std::ifstream f(marker_path(data_dir), std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream text;
  text << f.rdbuf();
  auto j = nlohmann::json::parse(text.str(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SystemProxySnapshot s;
  auto platform = j.find("platform");
  auto port = j.find("applied_port");
  if (platform == j.end() || !platform->is_string() || port == j.end() || !port->is_number_unsigned() ||
      port->get<std::uint64_t>() > 0xFFFF)
    return std::nullopt;
  s.platform = platform->get<std::string>();
  s.applied_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  if (auto g = j.find("gnome"); g != j.end() && !g->is_null()) {
    if (!g->is_object()) return std::nullopt;
    GnomeProxySnapshot gs;
    for (auto [key, field] : {std::pair{"mode", &gs.mode},
                              {"http_host", &gs.http_host},
                              {"http_port", &gs.http_port},
                              {"https_host", &gs.https_host},
                              {"https_port", &gs.https_port},
                              {"socks_host", &gs.socks_host},
                              {"socks_port", &gs.socks_port}}) {
      auto v = g->find(key);
      if (v == g->end() || !v->is_string()) return std::nullopt;
      *field = v->get<std::string>();
    }
    s.gnome = std::move(gs);
  }
  return s;
}

namespace platform {

Result<std::string> gsettings(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"gsettings"};
  argv.insert(argv.end(), args.begin(), args.end());
  // The tool has no limit of its own; callers bound the whole restore.
  auto r = proc::run(argv, {.timeout = std::chrono::hours(24)});
  if (!r) return failf("gsettings spawn failed (not GNOME?): {}", r.error().message);
  if (!r->success()) return failf("gsettings {} failed: {}", debug_list(args), trimmed(r->err));
  return trimmed(r->out);
}

Status restore_from(const SystemProxySnapshot& snapshot) {
  if (!snapshot.gnome) return fail("marker has no gnome snapshot");
  const auto& g = *snapshot.gnome;
  const std::vector<std::vector<std::string>> writes = {
      {"set", "org.gnome.system.proxy.http", "host", g.http_host},
      {"set", "org.gnome.system.proxy.http", "port", g.http_port},
      {"set", "org.gnome.system.proxy.https", "host", g.https_host},
      {"set", "org.gnome.system.proxy.https", "port", g.https_port},
      {"set", "org.gnome.system.proxy.socks", "host", g.socks_host},
      {"set", "org.gnome.system.proxy.socks", "port", g.socks_port},
      {"set", "org.gnome.system.proxy", "mode", g.mode},
  };
  for (const auto& w : writes)
    if (auto r = gsettings(w); !r) return std::unexpected(r.error());
  return ok();
}

}  // namespace platform

Status restore(const std::filesystem::path& data_dir) {
  if (!marker_exists(data_dir)) return ok();
  LOG_INFO("[VPN] system proxy restore");
  auto snapshot = read_marker(data_dir);
  // An unreadable marker cannot be given back; it stays for a build that can read it.
  if (!snapshot) return fail("system proxy marker is unreadable");
  if (auto r = platform::restore_from(*snapshot); !r) return r;
  std::error_code ec;
  std::filesystem::remove(marker_path(data_dir), ec);
  if (ec) return failf("Failed to remove system proxy marker: {}", ec.message());
  return ok();
}

void restore_proxy_if_stale(const std::filesystem::path& data_dir) {
  if (!marker_exists(data_dir)) return;
  LOG_WARN("{} stale system-proxy marker found at startup \u2014 restoring prior settings", "[VPN]");
  if (auto r = restore(data_dir); !r)
    LOG_ERROR("{} startup system-proxy restore failed error:{}", "[VPN]", r.error().message);
}

}  // namespace kt::system_proxy
