// One registration function per command group; each lives in <group>_commands.cpp and binds
// that group's bodies (and record decoders) into the dispatcher.
#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace kt {

void register_auth_commands(Dispatcher& d);
void register_registry_commands(Dispatcher& d);
void register_vault_commands(Dispatcher& d);
void register_ssh_commands(Dispatcher& d);
void register_terminal_commands(Dispatcher& d);
void register_sftp_commands(Dispatcher& d);
void register_sync_commands(Dispatcher& d);
void register_rotation_commands(Dispatcher& d);
void register_coverage_commands(Dispatcher& d);
void register_mesh_commands(Dispatcher& d);
void register_share_commands(Dispatcher& d);
void register_vpn_commands(Dispatcher& d);
void register_opencode_commands(Dispatcher& d);
void register_mcp_commands(Dispatcher& d);
void register_vscode_commands(Dispatcher& d);
void register_update_commands(Dispatcher& d);
void register_telemetry_commands(Dispatcher& d);
void register_desktop_commands(Dispatcher& d);

// Calls every group, in table order of the subsystems.
void register_all_commands(Dispatcher& d);

}  // namespace kt
