#include "app/commands/commands.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_mesh_commands(Dispatcher& d) {
  d.add({"mesh_broker_status", ReplyMode::Task, {}});
  d.add({"mesh_debug_info", ReplyMode::Task, {}});
  d.add({"mesh_disable", ReplyMode::Task, {}});
  d.add({"mesh_enable", ReplyMode::Task, {{"hostname", ArgType::Text}}});
  d.add({"mesh_get_ssh_access_policy", ReplyMode::Task, {}});
  d.add({"mesh_install_git", ReplyMode::Task, {}});
  d.add({"mesh_list_devices", ReplyMode::Task, {}});
  d.add({"mesh_list_ssh_access_devices", ReplyMode::Task, {}});
  d.add({"mesh_peers", ReplyMode::Task, {}});
  d.add({"mesh_ping_peer", ReplyMode::Task, {{"tailnetIp", ArgType::Text}}});
  d.add({"mesh_platform_opt_out", ReplyMode::Task, {}});
  d.add({"mesh_reset_identity", ReplyMode::Task, {}});
  d.add({"mesh_revoke_device", ReplyMode::Task, {{"nodeId", ArgType::Text}}});
  d.add({"mesh_security_account", ReplyMode::AtOnce, {}});
  d.add(
      {"mesh_security_events", ReplyMode::Task, {{"cursor", ArgType::U64}, {"expectedAccount", ArgType::Text, true}}});
  d.add({"mesh_security_events_ack", ReplyMode::Task, {{"account", ArgType::Text}, {"cursor", ArgType::U64}}});
  d.add({"mesh_self_private_key", ReplyMode::Task, {}});
  d.add({"mesh_self_pubkey", ReplyMode::Task, {}});
  d.add({"mesh_set_accepting_incoming", ReplyMode::Task, {{"accept", ArgType::Bool}}});
  d.add({"mesh_set_platform_opt_out", ReplyMode::Task, {{"optOut", ArgType::Bool}}});
  d.add({"mesh_set_ssh_access_policy", ReplyMode::Task, {{"policy", ArgType::Record, false, "MeshSshAccessPolicy"}}});
  d.add({"mesh_status", ReplyMode::Task, {}});
}

}  // namespace kt
