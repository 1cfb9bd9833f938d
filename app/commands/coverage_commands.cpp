#include "app/commands/commands.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_coverage_commands(Dispatcher& d) {
  d.add({"vault_coverage_flush", ReplyMode::Task, {}});
  d.add({"vault_coverage_migrate", ReplyMode::Task, {{"action", ArgType::Text}, {"confirmScalar", ArgType::Bool}}});
  d.add({"vault_coverage_resolve", ReplyMode::Task, {{"keepMine", ArgType::Bool}, {"keepBoth", ArgType::Bool, true}}});
  d.add({"vault_coverage_restore", ReplyMode::Task, {{"store", ArgType::Text}, {"id", ArgType::Text}}});
  d.add({"vault_coverage_status", ReplyMode::Task, {}});
}

}  // namespace kt
