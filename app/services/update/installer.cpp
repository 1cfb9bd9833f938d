/*
 * Hands an update package to a separate installer program and restarts the application afterwards.
 * program_installer returns a callable that writes the bytes to a new file, runs the program on
 * it, removes the file and turns the outcome into a Status. running_program_path and
 * program_restart belong together: the path has to be read before an install replaces the program
 * file, then kept for the exec. Both returned callables own their captured strings and paths, so
 * they can outlive the arguments they were made from.
 */
#include "app/services/update/installer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/utils/process.hpp"
#include "app/utils/random_suffix.hpp"
#include "kt/os_error.hpp"
#include "logger_qm.hpp"

#ifndef KT_UPDATE_INSTALLER
#define KT_UPDATE_INSTALLER "/usr/libexec/kestrune-terminal/kt-update-install"
#endif

#ifndef KT_UPDATE_PUBKEY
#define KT_UPDATE_PUBKEY ""
#endif

namespace kt {

std::string release_pubkey() { return KT_UPDATE_PUBKEY; }

std::string default_installer_program() { return KT_UPDATE_INSTALLER; }

Installer program_installer(std::string program, std::filesystem::path work_dir, std::chrono::milliseconds limit) {
  return [program = std::move(program), dir = std::move(work_dir), limit](const update_feed::UpdateObject& update,
                                                                          const PackageBytes& bytes) -> Status {
    std::error_code ec;
    // The error is not examined here: if the directory is missing, the open below fails and
    // reports the reason.
    std::filesystem::create_directories(dir, ec);
    const auto file = dir / fmt::format("install-{}.pkg", random_suffix(8));
    // O_EXCL makes the open fail if the name already exists, so an existing file is never reused.
    // Mode 0600 limits access to the owner, and O_CLOEXEC keeps the descriptor out of programs
    // started meanwhile.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return failf("cannot write the package for the installer: {}", os_error(errno));
    std::size_t done = 0;
    while (done < bytes.data.size()) {
      // write may accept fewer bytes than asked, so each round continues from done. With 100 bytes
      // and a first write of 60, the next one asks for the remaining 40.
      const ssize_t n = ::write(fd, bytes.data.data() + done, bytes.data.size() - done);
      if (n <= 0) {
        // Saved first, because close and remove may change errno before the message is made.
        const int err = errno;
        ::close(fd);
        std::filesystem::remove(file, ec);
        return failf("cannot write the package for the installer: {}", os_error(err));
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    auto out = proc::run({program, file.string(), update.version}, {.timeout = limit});
    // Runs before the result is examined, so the file is removed on success, failure, timeout and
    // a failed start alike.
    std::filesystem::remove(file, ec);
    if (!out) return failf("cannot start the installer: {}", out.error().message);
    // The timeout is tested before the signal, so a run with both marks is reported as a timeout.
    if (out->timed_out) return fail("the installer did not finish in time");
    if (out->signaled) return failf("the installer was ended by signal {}", out->signal);
    if (out->exit_code != 0) {
      std::string err = out->err;
      while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
      // Only the last line of the error output goes into the message: "reading\nbad package\n"
      // becomes "bad package". The trailing line breaks have to go first, or the last line would
      // be empty.
      if (auto nl = err.rfind('\n'); nl != std::string::npos) err = err.substr(nl + 1);
      return err.empty() ? failf("the installer exited with status {}", out->exit_code)
                         : failf("the installer exited with status {}: {}", out->exit_code, err);
    }
    return ok();
  };
}

std::filesystem::path running_program_path() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  // An empty path stands for failure, and program_restart tests for it.
  return ec ? std::filesystem::path() : p;
}

std::function<void()> program_restart(std::filesystem::path program, std::vector<std::string> args) {
  return [program = std::move(program), args = std::move(args)] {
    if (program.empty()) {
      LOG_ERROR("[Updater] restart failed: the program's path was not known at start-up");
      return;
    }
    std::vector<char*> argv;
    // The pointers borrow from the captured strings, which live until the exec. execv takes
    // non-const pointers but does not modify the strings, hence the cast.
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // A successful execv does not return, so this line runs only on failure. Destructors and exit
    // handlers do not run on success, so state that must be saved has to be written before the
    // callable is invoked.
    LOG_ERROR("[Updater] restart failed program:{} error:{}", program.string(), os_error(errno));
  };
}

}  // namespace kt
