#include "app/commands/commands.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_rotation_commands(Dispatcher& d) {
  d.add({"vault_forget_remembered_if_dead", ReplyMode::Task, {}});
  d.add({"vault_reset_begin", ReplyMode::Task, {{"password", ArgType::Text}, {"timeoutMinutes", ArgType::U32}}});
  d.add({"vault_reset_cancel", ReplyMode::Task, {}});
  d.add({"vault_reset_poll", ReplyMode::Task, {}});
  d.add({"vault_rotation_abort", ReplyMode::Task, {}});
  d.add({"vault_rotation_commit", ReplyMode::Task, {}});
  d.add({"vault_rotation_create",
         ReplyMode::Task,
         {{"currentPassword", ArgType::Text}, {"newPassword", ArgType::Text}, {"upgrade", ArgType::Bool, true}}});
  d.add({"vault_rotation_quarantine", ReplyMode::Task, {}});
  d.add({"vault_rotation_resolve_quarantine", ReplyMode::Task, {{"requeue", ArgType::Bool}}});
  d.add({"vault_rotation_stage", ReplyMode::Task, {{"acknowledgeDevices", ArgType::Bool, true}}});
  d.add({"vault_rotation_state", ReplyMode::Task, {{"refresh", ArgType::Bool, true}}});
  d.add({"vault_unlock_rotated", ReplyMode::Task, {{"password", ArgType::Text}, {"oldPassword", ArgType::Text, true}}});
  d.add({"vault_unlock_rotated_remembered", ReplyMode::Task, {}});
}

}  // namespace kt
