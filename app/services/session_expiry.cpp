/*
 * Defines `SessionRequest::observe` as a no-op: its arguments are ignored and no state changes.
 */
#include "app/env/session_request.hpp"

namespace kt {

void SessionRequest::observe(std::uint16_t, std::string_view, bool) const {}

}  // namespace kt
