// kt-standin-backend: the stand-in as a program, for scripts/run and end-to-end tests.
//   kt-standin-backend [--port N] [--ca-out FILE] [--env-out FILE] [--account ID,EMAIL,NAME]...
// Prints the two variables the application needs (and writes them to --env-out as
// KEY=VALUE lines), then serves until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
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
#include "testing/standin-backend/update_routes.hpp"

int main(int argc, char** argv) {
  kt::standin::Backend::Options options;
  std::string ca_out, env_out;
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
      std::fprintf(stderr, "usage: %s [--port N] [--ca-out FILE] [--env-out FILE] [--account ID,EMAIL,NAME]\n",
                   argv[0]);
      return 2;
    }
  }

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before any server thread starts

  kt::standin::Backend backend(options);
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
  return 0;
}
