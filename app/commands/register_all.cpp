/*
 * Fills one dispatcher with the command groups through a single call. A new group becomes
 * reachable this way once it is called here or from a group already listed.
 */
#include "app/commands/commands.hpp"

namespace kt {

void register_all_commands(Dispatcher& d) {
  register_auth_commands(d);
  register_registry_commands(d);
  register_vault_commands(d);
  register_ssh_commands(d);
  register_terminal_commands(d);
  register_sftp_commands(d);
  register_sync_commands(d);
  register_rotation_commands(d);
  register_coverage_commands(d);
  register_mesh_commands(d);
  register_share_commands(d);
  register_vpn_commands(d);
  register_opencode_commands(d);
  register_mcp_commands(d);
  register_vscode_commands(d);
  register_update_commands(d);
  register_telemetry_commands(d);
  register_desktop_commands(d);
}

}  // namespace kt
