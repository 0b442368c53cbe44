#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace marlune::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `argv` (no shell) with the current environment, waits at most `timeout` (then kills it)
// and returns its exit status and output.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace marlune::testing
