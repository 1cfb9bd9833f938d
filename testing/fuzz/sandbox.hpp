// For fuzz targets that touch files: the fuzzing goes on in a child in private mount and PID
// namespaces whose root is an empty tmpfs holding only the read-only system folders, the folders
// libFuzzer reads and writes (the working folder, the corpus folders, the artifact folder), a
// /proc of its own namespace (the sanitizers read it) and a home of its own; it runs as an
// unprivileged user (nobody when started as root; otherwise its own user, mapped in a user
// namespace). Whatever paths an input names, it reaches nothing else of the machine. The
// parent only waits and passes the child's end on. Called from LLVMFuzzerInitialize, before
// libFuzzer reads a corpus or starts a thread.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace kt::fuzz {

inline constexpr const char* kSandboxHome = "/home/fuzz";
inline constexpr uid_t kNobody = 65534;

[[noreturn]] inline void sandbox_fail(const char* what) {
  std::fprintf(stderr, "fuzz sandbox: %s: %s\n", what, std::strerror(errno));
  std::exit(2);
}

inline void sandbox_write(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) sandbox_fail(path);
  ::close(fd);
}

inline pid_t& sandboxed_child() {
  static pid_t pid = -1;
  return pid;
}

// The first process of the new PID namespace fuzzes; this one passes a stop on to it, waits,
// and ends as it ended.
inline void wait_for_sandboxed_child() {
  const pid_t child = ::fork();
  if (child < 0) sandbox_fail("fork");
  if (child == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    return;
  }
  sandboxed_child() = child;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, [](int s) { ::kill(sandboxed_child(), s); });
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFSIGNALED(status)) {
    std::signal(WTERMSIG(status), SIG_DFL);
    ::raise(WTERMSIG(status));
  }
  std::_Exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

struct SandboxOptions {
  bool devices = false;  // /dev as the system has it (terminals, /dev/null), for targets that start processes
};

inline void enter_sandbox(int* argc, char*** argv, SandboxOptions options = {}) {
  namespace fs = std::filesystem;
  struct Keep {
    fs::path path;
    bool writable;
  };
  std::vector<Keep> keep;
  std::error_code ec;
  const auto add = [&](const fs::path& p, bool writable) {
    auto abs = fs::absolute(p, ec);
    if (!ec && fs::is_directory(abs, ec)) keep.push_back({fs::weakly_canonical(abs, ec), writable});
  };
  add(fs::current_path(ec), true);
  bool first_corpus = true;
  for (int i = 1; i < *argc; ++i) {
    const std::string a = (*argv)[i];
    if (a.starts_with("-artifact_prefix=")) {
      const std::string v = a.substr(a.find('=') + 1);
      add(v.ends_with('/') ? fs::path(v) : fs::path(v).parent_path(), true);
    } else if (a.starts_with("-exact_artifact_path=")) {
      add(fs::path(a.substr(a.find('=') + 1)).parent_path(), true);
    } else if (!a.starts_with("-")) {
      add(a, first_corpus);  // libFuzzer writes new inputs into the first corpus folder only
      first_corpus = false;
    }
  }
  for (const char* sys : {"/usr", "/bin", "/lib", "/lib64", "/etc"}) add(sys, false);
  if (options.devices) add("/dev", true);  // device nodes keep their own permissions

  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  if (uid == 0) {
    if (::unshare(CLONE_NEWNS | CLONE_NEWPID) != 0) sandbox_fail("unshare");
  } else {
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWPID) != 0) sandbox_fail("unshare");
    sandbox_write("/proc/self/setgroups", "deny");
    sandbox_write("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1");
    sandbox_write("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1");
  }
  wait_for_sandboxed_child();
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) sandbox_fail("mount private");
  const fs::path root = "/tmp/kt-fuzz-root";
  fs::create_directories(root, ec);
  if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755,size=64m") != 0)
    sandbox_fail("mount tmpfs");
  for (const auto& k : keep) {
    const fs::path at = root / k.path.relative_path();
    fs::create_directories(at, ec);
    if (::mount(k.path.c_str(), at.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) sandbox_fail("bind");
    if (!k.writable &&
        ::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY | MS_NOSUID, nullptr) != 0)
      sandbox_fail("read-only bind");
  }
  const fs::path proc = root / "proc";
  fs::create_directories(proc, ec);
  if (::mount("proc", proc.c_str(), "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) sandbox_fail("proc");
  const fs::path home = root / fs::path(kSandboxHome).relative_path();
  fs::create_directories(home, ec);
  const uid_t user = uid == 0 ? kNobody : uid;
  const gid_t group = uid == 0 ? kNobody : gid;
  if (::chown(home.c_str(), user, group) != 0) sandbox_fail("chown home");
  const fs::path cwd = fs::current_path(ec);
  if (::chdir(root.c_str()) != 0 || ::chroot(".") != 0 || ::chdir(cwd.c_str()) != 0) sandbox_fail("chroot");
  if (uid == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
    sandbox_fail("drop to nobody");
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) sandbox_fail("no_new_privs");
  ::setenv("HOME", kSandboxHome, 1);
}

}  // namespace kt::fuzz
