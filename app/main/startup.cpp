#include "app/main/startup.hpp"

namespace kt {

int run_app(int, char**) { return 0; }

}  // namespace kt
