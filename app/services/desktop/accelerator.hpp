// Parsing the text of a global shortcut ("Ctrl+Shift+Space", "CmdOrCtrl+Alt+K", "Super+F5"):
// modifiers and exactly one key joined by "+", names compared without regard to case. Pure.
#pragma once

#include <string_view>

#include "app/ports/desktop_ops.hpp"
#include "kt/result.hpp"

namespace kt::accelerator {

// Fails with a short reason ("unknown key 'Foo'", "no key", "more than one key", ...).
Result<Accelerator> parse(std::string_view text);

}  // namespace kt::accelerator
