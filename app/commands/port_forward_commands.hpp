// The port_forward_ command group; registered together with the SFTP group.
#pragma once

#include "app/dispatch/dispatcher.hpp"

namespace kt {

void register_port_forward_commands(Dispatcher& d);

}  // namespace kt
