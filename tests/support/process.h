#pragma once

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace marlune::testing {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed or timed out
  std::string out;
  std::string err;
};

// Runs `argv` (no shell; a bare name is looked up in PATH) with the current environment, waits at most `timeout` (then kills it)
// and returns its exit status and output.
ProcessResult run_process(const std::vector<std::string>& argv,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A program running beside the test, its output going to `output_file`. Killed on destruction
// when still running.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_file);
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits at most `timeout` for the exit; its status, or -1 while it still runs (or was killed).
  int wait(std::chrono::milliseconds timeout);
  // SIGTERM, then waits at most `timeout`; the exit status or -1.
  int terminate(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  int pid_ = -1;
  int status_ = -1;
  bool reaped_ = false;
};

// The process and every process it started, by their parent links in /proc.
std::set<int> process_tree(int root);
// Whether the process runs (an unreaped zombie has ended).
bool process_alive(int pid);

// Polls `done` every 20 ms for at most `timeout`; returns done().
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

}  // namespace marlune::testing
