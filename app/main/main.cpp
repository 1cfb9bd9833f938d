// Entry point of kestrune-app. A later launch hands its arguments to the running instance and
// ends; the first one runs start-up, which hands over to the window.
#include "app/shell/desktop_main.hpp"

int main(int argc, char** argv) { return kt::shell::run_desktop_program(argc, argv); }
