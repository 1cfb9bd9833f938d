// The main-thread watchdog: on this platform it is not wired and only says so, once, when the
// setup hook starts it. No thread, timer or state.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

namespace kt::main_thread_watchdog {

void start(std::shared_ptr<std::atomic<bool>> updater_cleaned_up,
           std::shared_ptr<std::atomic<bool>> install_in_progress, const std::filesystem::path& log_dir);

}  // namespace kt::main_thread_watchdog
