// AppHandle: what a background task holds to reach the desktop shell (events, URL opener) after
// the call that started it has returned. The shell lives for the whole process (start-up
// creates it before any task can run, and drains the tasks before it goes).
#pragma once

namespace kt {

class ShellApi;

struct AppHandle {
  ShellApi* shell = nullptr;
};

}  // namespace kt
