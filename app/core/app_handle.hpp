// AppHandle: what a background task holds to reach the desktop shell (events, URL opener) and
// the application state after the call that started it has returned. Both parts are shared
// handles, so a clone stays valid for as long as the task needs it.
#pragma once

#include <memory>

namespace kt {

class ShellApi;
struct AppState;

struct AppHandle {
  std::shared_ptr<ShellApi> shell;
  std::shared_ptr<AppState> state;
};

}  // namespace kt
