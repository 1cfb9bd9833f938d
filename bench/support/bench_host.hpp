// The host record the sync benchmarks fill their accounts with: the fields a person fills in,
// with short values, as most hosts hold.
#pragma once

#include <string>

#include "app/models/wire/wire_host.hpp"

namespace kt::bench {

inline kt::wire::WireHost bench_host(int i, const std::string& label) {
  kt::wire::WireHost h;
  h.id = "host-" + std::to_string(i);
  h.label = label + std::to_string(i);
  h.address = "10.0." + std::to_string(i % 250) + ".1";
  h.port = 22;
  h.tags = {"prod", "web"};
  h.notes = "n";
  h.startup_command = "uptime";
  h.ssh_config.username = "root";
  h.updated_at = 2;
  return h;
}

}  // namespace kt::bench
