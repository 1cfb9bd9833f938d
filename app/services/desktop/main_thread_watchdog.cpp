/*
 * Leaves its three arguments unread and writes one info line for each call.
 */
#include "app/services/desktop/main_thread_watchdog.hpp"

#include "logger_qm.hpp"

namespace kt::main_thread_watchdog {

void start(std::shared_ptr<std::atomic<bool>>, std::shared_ptr<std::atomic<bool>>, const std::filesystem::path&) {
  LOG_INFO("[MainThreadWatchdog] not wired on this platform");
}

}  // namespace kt::main_thread_watchdog
