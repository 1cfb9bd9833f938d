#include "app/commands/commands.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_mcp_commands(Dispatcher&) {}

}  // namespace kt
