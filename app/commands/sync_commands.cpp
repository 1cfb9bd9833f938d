#include "app/commands/commands.hpp"
#include "app/models/wire/register_wire_records.hpp"

namespace kt {

// Bodies of this group arrive with their subsystem; until then the dispatcher answers
// "command … is not available in this build".
void register_sync_commands(Dispatcher& d) { wire::register_wire_records(d); }

}  // namespace kt
