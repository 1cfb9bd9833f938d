// Entry point of kestrune-app. Until the window lands this runs the headless start-up.
#include "app/main/startup.hpp"

int main(int argc, char** argv) { return kt::run_app(argc, argv); }
