// The user script the shell injects at document start into the main view: it defines
// window.__KT__ (invoke, listen, emit, channel) on top of the "kt" script message handler
// with reply, and the internal entry points the shell calls to push events and stream data
// (window.__KT_PUSH__.batch takes the shell's batches as JSON text, .one and .lifted a large
// payload as values).
#pragma once

#include <string_view>

namespace kt::shell {

std::string_view bridge_script();

}  // namespace kt::shell
