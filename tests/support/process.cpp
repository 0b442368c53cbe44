/*
 * Starts child programs for tests and observes them through pipes, waitpid and /proc.
 * run_process() collects both output streams and blocks until the child is done, while
 * BackgroundProcess sends the output to a file and lets the child run until it is waited for,
 * terminated or destroyed. The remaining functions look at processes by pid, or repeat a check
 * until it holds.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace marlune::testing {

ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  int out[2];
  int err[2];
  // Close-on-exec keeps these descriptors out of the child; the copies that dup2 makes at 1 and 2
  // do not carry the flag and stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go, or the reads below would never see the end of the stream.
  close(out[1]);
  close(err[1]);
  ProcessResult result;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    result.err = "spawn failed";
    return result;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open_fds = 2;
  bool killed = false;
  // Both pipes are read together, since a child blocked on one full pipe would never finish the
  // other. The loop ends when both streams close, so a grandchild that holds one open keeps it
  // going until the timeout.
  while (open_fds > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // An interrupted poll starts over with the time left, worked out afresh from the deadline.
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) continue;
    for (auto& f : fds) {
      if (f.fd < 0 || (f.revents & (POLLIN | POLLHUP)) == 0) continue;
      char buf[4096];
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        // poll() ignores negative descriptors, so the finished stream stays in the array without
        // waking it.
        f.fd = -1;
        --open_fds;
      } else {
        (&f == &fds[0] ? result.out : result.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child that was killed or died of a signal leaves exit_code at its initial value.
  if (!killed && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, const std::string& output_file) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Comes after the file is opened as 1, so both streams share one file offset and do not
  // overwrite each other.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ) == 0) pid_ = pid;
  posix_spawn_file_actions_destroy(&actions);
}

BackgroundProcess::~BackgroundProcess() {
  // Once reaped, the pid may belong to another process, which must not be signalled.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

// Returns the exit code, or -1 when the child never started, died of a signal or is still running
// at the deadline. A timeout does not kill it, so wait() can be called again; after reaping, the
// stored result is returned.
int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (reaped_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int BackgroundProcess::terminate(std::chrono::milliseconds timeout) {
  if (pid_ > 0 && !reaped_) kill(pid_, SIGTERM);
  return wait(timeout);
}

namespace {

// The state letter and parent of a process from /proc/<pid>/stat, after its parenthesised name.
bool read_stat(int pid, char& state, int& ppid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The last parenthesis is the one that counts, because a name may contain some itself: in "12
  // (a) b) S 1" the state is S and the parent is 1.
  const auto close = line.rfind(')');
  if (close == std::string::npos || line.size() < close + 2) return false;
  std::istringstream rest(line.substr(close + 2));
  return static_cast<bool>(rest >> state >> ppid);
}

}  // namespace

std::set<int> process_tree(int root) {
  std::set<int> tree{root};
  // Repeats until a pass adds nothing, because a child can be listed before its parent. With root
  // 100, its child 500 and that one's child 300, a pass in ascending order adds 500 and the next
  // adds 300.
  for (bool grew = true; grew;) {
    grew = false;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      char state = 0;
      int ppid = 0;
      if (!read_stat(std::stoi(name), state, ppid)) continue;
      if (tree.count(ppid) && tree.insert(std::stoi(name)).second) grew = true;
    }
  }
  return tree;
}

// A zombie still has its /proc entry until it is reaped, but counts as ended here.
bool process_alive(int pid) {
  char state = 0;
  int ppid = 0;
  return read_stat(pid, state, ppid) && state != 'Z';
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // One last check, for a condition that came true during the final sleep.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace marlune::testing
