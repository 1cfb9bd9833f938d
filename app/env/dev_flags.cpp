/*
 * Answers true only if compiled with KT_DEV_MOCK_AUTH and DEV_MOCK_AUTH is exactly "1".
 */
#include "app/env/dev_flags.hpp"

#include <cstdlib>
#include <cstring>

namespace kt::env {

bool dev_mock_auth() {
#ifdef KT_DEV_MOCK_AUTH
  const char* v = std::getenv("DEV_MOCK_AUTH");
  return v && std::strcmp(v, "1") == 0;
#else
  return false;
#endif
}

}  // namespace kt::env
