#pragma once

// One running instance per user: the process holding an exclusive lock on a file in an
// owner-only folder is the primary and listens on a Unix socket beside it; a later launch
// hands its arguments over that socket and exits. No D-Bus involved.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/result.h"

namespace marlune::shell {

// $XDG_RUNTIME_DIR/marlune, else /tmp/marlune-<uid>. Created owner-only; refused when it exists
// but belongs to someone else or is open to others.
Result<std::filesystem::path, std::string> instance_dir();

class SingleInstance {
 public:
  enum class Role { Primary, Forwarded };

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Main thread, early in start-up (before any window exists). Takes the lock in `dir`, or
  // forwards `args` (the whole argv) to the primary and waits at most `timeout` for its receipt.
  // An error means neither worked: no lock and no primary that answered.
  static Result<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& dir, const std::vector<std::string>& args,
      std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

  Role role() const { return role_; }
  const std::filesystem::path& dir() const { return dir_; }

  // Primary only; main thread. From now on each later launch's arguments reach `on_launch` on the
  // thread running GLib's default main context. Replaces an earlier handler.
  void listen(std::function<void(std::vector<std::string>)> on_launch);

 private:
  struct Impl;
  explicit SingleInstance(Role role, std::filesystem::path dir);
  Role role_;
  std::filesystem::path dir_;
  std::unique_ptr<Impl> impl_;
};

// Main thread, early in start-up: instance_dir() then SingleInstance::acquire(dir, argv). Call it
// once the logger is installed and before anything a second launch must not do (microphone,
// database, analytics). A Forwarded role means: exit 0. An error means: report it, exit 1.
Result<std::unique_ptr<SingleInstance>, std::string> claim_single_instance(const std::vector<std::string>& argv);

}  // namespace marlune::shell
