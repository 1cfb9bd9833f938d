// kt-tun-helper as shipped: the helper's command line, files and watches around the lwIP
// TUN-to-SOCKS5 engine.
#include <unistd.h>

#include "engine/lwip_engine.hpp"
#include "helper.hpp"

int main(int argc, char** argv) {
  kt::tun_helper::LwipEngine engine;
  // Watch threads may still run: end without static destructors racing them.
  ::_exit(kt::tun_helper::helper_main(argc, argv, engine));
}
