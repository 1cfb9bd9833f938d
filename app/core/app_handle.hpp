// AppHandle: what a background task holds to reach the desktop shell (events, URL opener) and
// the application state after the call that started it has returned. Both live for the whole
// process (start-up creates them before any task can run); a task copies the state it needs.
#pragma once

namespace kt {

class ShellApi;
struct AppState;

struct AppHandle {
  ShellApi* shell = nullptr;
  AppState* state = nullptr;
};

}  // namespace kt
