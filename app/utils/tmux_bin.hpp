// Finding the local tmux program: PATH first, then the usual install places that a desktop
// session's PATH often lacks. May block briefly on file-system checks.
#pragma once

#include <optional>
#include <string>

namespace kt::tmux_bin {

std::optional<std::string> find_local_tmux();

}  // namespace kt::tmux_bin
