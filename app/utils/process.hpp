// Running a child program to completion: argv only (never a shell), stdout/stderr captured,
// optional stdin, and a time limit after which the child's whole process group is killed.
// Thread-safe; blocks the calling thread (never call it on the GTK main thread without a small
// limit).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kt/result.hpp"

namespace kt::proc {

struct Options {
  std::chrono::milliseconds timeout{10000};
  std::optional<std::string> stdin_data;
  // Variables set (or, with nullopt, removed) on top of the parent's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> cwd;
  std::size_t max_output = 16 * 1024 * 1024;  // per stream; more is discarded
};

struct Output {
  int exit_code = -1;  // valid when !signaled
  int signal = 0;      // the terminating signal, when signaled
  bool signaled = false;
  bool timed_out = false;  // killed after the limit
  std::string out, err;
  bool success() const { return !signaled && !timed_out && exit_code == 0; }
};

// Fails only when the program cannot be started ("No such file or directory (os error 2)").
Result<Output> run(const std::vector<std::string>& argv, const Options& opts = {});

// Searches a PATH value as execvp does: a name holding a slash stands for itself, an empty entry
// is the current directory, and the first regular executable file wins; nothing when none is.
std::optional<std::string> find_program(const std::string& name, std::string_view path_var);
// The same over this process's PATH ("/usr/local/bin:/usr/bin:/bin" when it is unset).
std::optional<std::string> find_program(const std::string& name);

// The standard streams a spawned child gets (dup'ed onto 0, 1 and 2).
struct ChildStreams {
  int in = -1, out = -1, err = -1;
};

// posix_spawnp of file with argv and envp: the child leads a process group of its own (so that a
// time-out can end everything it started), with an empty signal mask and default dispositions,
// the given standard streams, and cwd as its working directory when given. The child's pid, or
// the errno of the failure.
std::expected<pid_t, int> spawn_group_leader(const char* file, char* const argv[], char* const envp[],
                                             const ChildStreams& streams, const char* cwd = nullptr);

}  // namespace kt::proc
