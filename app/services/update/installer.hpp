// The installer the updater hands a verified package to: a separate (privileged) program run
// as `<program> <package file> <version>`, which replaces the installed application. The
// package goes to a private file beside the cache for the run and is removed afterwards.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "app/services/update/updater.hpp"

namespace kt {

// The release key (build setting KT_UPDATE_PUBKEY) and the installer (KT_UPDATE_INSTALLER).
std::string release_pubkey();
std::string default_installer_program();
Installer program_installer(std::string program, std::filesystem::path work_dir,
                            std::chrono::milliseconds limit = std::chrono::minutes(10));

// The program file this process was started from, read at start-up: an install that renames a
// new program over it leaves /proc/self/exe naming the old, deleted image.
std::filesystem::path running_program_path();
// Replaces this process with `program` and the arguments (argv[0] first); returns only when
// the exec failed, after logging it.
std::function<void()> program_restart(std::filesystem::path program, std::vector<std::string> args);

}  // namespace kt
