// The whole desktop program: the GTK shell, the hand-over to a running instance, start-up and
// the event loop. kestrune-app's main() is this; a program that needs to look at what start-up
// built (a benchmark's extra command) passes an observer. Runs on the process's first thread.
#pragma once

#include "app/main/startup.hpp"

namespace kt::shell {

int run_desktop_program(int argc, char** argv, StartupObserver observe = {});

}  // namespace kt::shell
