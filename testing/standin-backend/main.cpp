// kt-standin-backend: the stand-in as a program, for scripts/run and end-to-end tests.
//   kt-standin-backend [--port N] [--state-dir DIR] [--ca-out FILE] [--env-out FILE]
//                      [--browser-shim DIR] [--account ID,EMAIL,NAME]...
// Prints the two variables the application needs (and writes them to --env-out as
// KEY=VALUE lines), then serves until SIGINT or SIGTERM. With --state-dir the world (accounts
// and sessions, sync records, vault changes, mesh devices, shares), the test CA and the port
// are kept in DIR from one run to the next; another port is taken when the kept one is busy.
// --browser-shim writes DIR/xdg-open, which opens the service's own pages (the mesh approval and
// devices pages) on this server's address, as a browser on this machine reaches it, and hands
// any other address to the real xdg-open.
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "testing/standin-backend/auth_routes.hpp"
#include "testing/standin-backend/backend.hpp"
#include "testing/standin-backend/cloud_vm_routes.hpp"
#include "testing/standin-backend/control_routes.hpp"
#include "testing/standin-backend/mesh_routes.hpp"
#include "testing/standin-backend/rotation_routes.hpp"
#include "testing/standin-backend/share_routes.hpp"
#include "testing/standin-backend/coverage_routes.hpp"
#include "testing/standin-backend/sync_routes.hpp"
#include "testing/standin-backend/telemetry_routes.hpp"
#include "testing/standin-backend/state_file.hpp"
#include "testing/standin-backend/update_routes.hpp"

namespace {

// A domain as a sed -E pattern.
std::string sed_literal(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-')) out += '\\';
    out += c;
  }
  return out;
}

bool write_browser_shim(const std::filesystem::path& dir, const std::string& origin) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::string hosts = sed_literal(kt::standin::Backend::primary_domain()) + "|" +
                      sed_literal(kt::standin::Backend::sibling_domain());
  // The address stays one argument throughout; sed only rewrites its origin.
  const std::string script =
      "#!/bin/sh\n"
      "# Opens the service's pages on the stand-in's address (written by kt-standin-backend).\n"
      "here=$(dirname \"$0\")\n"
      "url=$(printf '%s' \"$1\" | sed -E 's#^https://([A-Za-z0-9-]+\\.)*(" + hosts + ")(:443)?/#" + origin + "/#')\n"
      "PATH=$(printf '%s' \"$PATH\" | sed -e \"s#^$here:##\")\n"
      "exec xdg-open \"$url\"\n";
  const auto file = dir / "xdg-open";
  { std::ofstream(file) << script; }
  std::filesystem::permissions(file, std::filesystem::perms::owner_all, ec);
  return !ec && std::filesystem::file_size(file, ec) == script.size();
}

}  // namespace

int main(int argc, char** argv) {
  kt::standin::Backend::Options options;
  std::string ca_out, env_out, state_dir, shim_dir;
  bool port_given = false;
  std::vector<kt::standin::Account> accounts;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      options.port = std::stoi(next());
      port_given = true;
    } else if (a == "--browser-shim") {
      shim_dir = next();
    } else if (a == "--state-dir") {
      state_dir = next();
    } else if (a == "--ca-out") {
      ca_out = next();
    } else if (a == "--env-out") {
      env_out = next();
    } else if (a == "--account") {
      std::string v = next();
      auto c1 = v.find(','), c2 = v.find(',', c1 == std::string::npos ? 0 : c1 + 1);
      if (c1 == std::string::npos || c2 == std::string::npos) {
        std::fprintf(stderr, "--account wants ID,EMAIL,NAME\n");
        return 2;
      }
      kt::standin::Account acct;
      acct.tolven_id = v.substr(0, c1);
      acct.email = v.substr(c1 + 1, c2 - c1 - 1);
      acct.name = v.substr(c2 + 1);
      accounts.push_back(acct);
    } else {
      std::fprintf(stderr, "usage: %s [--port N] [--state-dir DIR] [--ca-out FILE] [--env-out FILE] [--browser-shim DIR] "
                   "[--account ID,EMAIL,NAME]\n",
                   argv[0]);
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  std::unique_ptr<kt::standin::StateFile> state;
  if (!state_dir.empty()) {
    state = std::make_unique<kt::standin::StateFile>(std::filesystem::path(state_dir) / "state.json");
    options.keep_dir = std::filesystem::path(state_dir) / "tls";
    if (!port_given && state->saved().value("port", 0) > 0) options.port = state->saved()["port"];
  }
  auto make_backend = [&]() -> std::unique_ptr<kt::standin::Backend> {
    try {
      return std::make_unique<kt::standin::Backend>(options);
    } catch (const std::runtime_error&) {
      if (port_given || options.port == 0) throw;
      std::fprintf(stderr, "stand-in: port %d is taken; using another one\n", options.port);
      options.port = 0;
      return std::make_unique<kt::standin::Backend>(options);
    }
  };
  auto backend_owner = make_backend();
  kt::standin::Backend& backend = *backend_owner;
  kt::standin::AuthRoutes auth(backend);
  // A person's browser knows no way to the service's own names: it is sent to this address.
  auth.set_page_origin("https://localhost:" + std::to_string(backend.port()));
  kt::standin::SyncRoutes sync(backend, auth);
  kt::standin::RotationRoutes rotation(backend, auth, sync);
  kt::standin::CoverageRoutes coverage(backend, auth, sync);
  kt::standin::CloudVmRoutes cloud_vms(backend, auth);
  kt::standin::MeshRoutes mesh(backend, auth);
  kt::standin::ShareRoutes share(backend, auth);
  kt::standin::UpdateRoutes update(backend);
  kt::standin::TelemetryRoutes telemetry(backend);
  for (auto& a : accounts) auth.add_account(a);
  kt::standin::install_control_routes(backend, auth);
  if (state) {
    state->set("port", backend.port());
    state->add("accounts", [&] { return auth.save_state(); }, [&](const nlohmann::json& j) { auth.load_state(j); });
    state->add("sync", [&] { return sync.save_state(); }, [&](const nlohmann::json& j) { sync.load_state(j); });
    state->add("vault", [&] { return rotation.save_state(); }, [&](const nlohmann::json& j) { rotation.load_state(j); });
    state->add("mesh", [&] { return mesh.save_state(); }, [&](const nlohmann::json& j) { mesh.load_state(j); });
    state->add("shares", [&] { return share.save_state(); }, [&](const nlohmann::json& j) { share.load_state(j); });
    state->start();
  }

  if (!shim_dir.empty() && !write_browser_shim(shim_dir, "https://localhost:" + std::to_string(backend.port()))) {
    std::fprintf(stderr, "cannot write the browser shim in %s\n", shim_dir.c_str());
    return 1;
  }

  std::string ca_path = backend.ca_file().string();
  if (!ca_out.empty()) {
    std::ofstream(ca_out) << backend.ca_pem();
    ca_path = ca_out;
  }
  std::string env = "KESTRUNE_CA_FILE=" + ca_path + "\nKESTRUNE_CONNECT_TO=" + backend.connect_to() + "\n";
  if (!env_out.empty()) std::ofstream(env_out) << env;
  std::printf("%s", env.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&set, &sig);
  // The last changes are written while the families still hold them and no request changes them.
  backend.stop();
  if (state) state->close();
  return 0;
}
