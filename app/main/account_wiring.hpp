// What the account service asks of its neighbours, filled from the services start-up built.
#pragma once

#include "app/services/account/account_neighbours.hpp"

namespace kt {

struct AppState;

// The neighbours that exist in this build, reached through the state's services.
AccountNeighbours account_neighbours_from(const AppState& state);

}  // namespace kt
