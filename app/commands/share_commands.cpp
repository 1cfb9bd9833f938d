#include "app/commands/commands.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_share_commands(Dispatcher& d) {
  d.add({"share_create", ReplyMode::Task, {{"args", ArgType::Record, false, "CreateShareArgs"}}});
  d.add({"share_list", ReplyMode::Task, {}});
  d.add({"share_revoke", ReplyMode::Task, {{"shareToken", ArgType::Text}}});
}

}  // namespace kt
