// What the account service asks of its neighbours, filled from the services start-up built.
#pragma once

#include <chrono>

#include "app/services/account/account_neighbours.hpp"

namespace kt {

// The one bound of the sign-out's push of what waits; what is not sent by then stays pending.
inline constexpr std::chrono::seconds kSignOutPushLimit{5};

struct AppState;

// The neighbours that exist in this build, reached through the state's services.
AccountNeighbours account_neighbours_from(const AppState& state);

}  // namespace kt
