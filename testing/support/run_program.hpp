// run_program: runs an outside program (an oracle such as `argon2`, `openssl` or
// `secret-tool`) with the given arguments, feeds it `input` on stdin, and returns its exit
// code with what it wrote to stdout and stderr. No shell is involved. Used by tests only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kt::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when it could not be started or was killed by a signal
  std::string out;
  std::string err;
};

ProgramResult run_program(const std::vector<std::string>& argv, const std::string& input = {},
                          const std::map<std::string, std::string>& extra_env = {});

// Hex of bytes (lower case), and back; test convenience.
std::string to_hex(const void* data, std::size_t n);
std::string to_hex(const std::string& bytes);
std::string from_hex(const std::string& hex);

}  // namespace kt::testing
