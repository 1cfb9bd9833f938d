// Preparing a host's startup command before it is typed into a fresh shell.
#pragma once

#include <optional>
#include <string>

namespace kt::startup_command {

// Nothing for blank text; a command starting with a space keeps its leading spaces (shells
// leave such commands out of history); otherwise both ends are trimmed.
std::optional<std::string> normalize_startup_command(const std::string& text);
// Every line ending becomes CR, and the text ends in exactly one final CR.
std::string cr_terminate(const std::string& text);

}  // namespace kt::startup_command
