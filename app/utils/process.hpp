// Running a child program to completion: argv only (never a shell), stdout/stderr captured,
// optional stdin, and a time limit after which the child's whole process group is killed.
// Thread-safe; blocks the calling thread (never call it on the GTK main thread without a small
// limit).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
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
  int exit_code = -1;      // valid when !signaled
  int signal = 0;          // the terminating signal, when signaled
  bool signaled = false;
  bool timed_out = false;  // killed after the limit
  std::string out, err;
  bool success() const { return !signaled && !timed_out && exit_code == 0; }
};

// Fails only when the program cannot be started ("No such file or directory (os error 2)").
Result<Output> run(const std::vector<std::string>& argv, const Options& opts = {});

// Searches PATH like execvp does; nothing when not found.
std::optional<std::string> find_program(const std::string& name);

}  // namespace kt::proc
