#pragma once

// A private PipeWire sound server for one benchmark or test run, as a desktop runs it: pipewire,
// wireplumber and pipewire-pulse under a runtime folder and a D-Bus session bus of their own,
// with a virtual null source ("mic", 48 kHz mono) as the default source. This process's
// PulseAudio clients are pointed at its PulseAudio server while it lives.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_microphone.h"

extern char** environ;

namespace marlune::testing {

class PipeWireServer {
 public:
  // Null, with the reason in `why`, when the server cannot start here.
  static std::unique_ptr<PipeWireServer> start(std::string& why) {
    std::unique_ptr<PipeWireServer> s(new PipeWireServer());
    char tmpl[] = "/tmp/marlune-pipewire-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "cannot make a temporary directory";
      return nullptr;
    }
    s->dir_ = tmpl;
    const auto run = s->dir_ / "run";
    const auto config = s->dir_ / "config";
    for (const auto& sub : {run, config / "pipewire" / "pipewire.conf.d", s->dir_ / "state"})
      std::filesystem::create_directories(sub);
    std::filesystem::permissions(run, std::filesystem::perms::owner_all);
    {
      std::ofstream conf(config / "pipewire" / "pipewire.conf.d" / "mic.conf");
      conf << "context.objects = [\n"
              "  { factory = adapter\n"
              "    args = { factory.name = support.null-audio-sink node.name = \"mic\"\n"
              "             node.description = \"Null microphone\" media.class = \"Audio/Source/Virtual\"\n"
              "             audio.position = [ MONO ] audio.rate = 48000 } }\n"
              "]\n";
    }
    const std::string bus = "unix:path=" + (run / "bus").string();
    s->env_ = {
        "HOME=" + s->dir_.string(),
        "XDG_CONFIG_HOME=" + config.string(),
        "XDG_STATE_HOME=" + (s->dir_ / "state").string(),
        "XDG_RUNTIME_DIR=" + run.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus,
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    if (!s->spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + bus}, "dbus.log") ||
        !s->wait_for_path(run / "bus") || !s->spawn({"pipewire"}, "pipewire.log") ||
        !s->wait_for_path(run / "pipewire-0") || !s->spawn({"wireplumber"}, "wireplumber.log") ||
        !s->spawn({"pipewire-pulse"}, "pipewire-pulse.log")) {
      why = "cannot start dbus-daemon, pipewire, wireplumber and pipewire-pulse (installed?)";
      return nullptr;
    }
    const auto socket = run / "pulse" / "native";
    s->address_ = "unix:" + socket.string();
    setenv("PULSE_SERVER", s->address_.c_str(), 1);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::filesystem::exists(socket) && platform::open_pulse_microphone_host() &&
          s->pactl("set-default-source mic") == 0)
        return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    why = "the PipeWire server did not offer its microphone within 20 s";
    return nullptr;
  }

  ~PipeWireServer() {
    // The pieces in reverse order; each gets 5 s before it is killed.
    for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) {
      kill(*it, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      while (waitpid(*it, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(*it, SIGKILL);
          waitpid(*it, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    unsetenv("PULSE_SERVER");
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  // The processes that do the sound work (pipewire, wireplumber, pipewire-pulse), whose CPU
  // is the server's.
  std::vector<pid_t> server_pids() const { return {pids_.begin() + 1, pids_.end()}; }
  const std::string& address() const { return address_; }

  // Runs pactl against this server; its exit status.
  int pactl(const std::string& args) const {
    std::string cmd = "PULSE_SERVER='" + address_ + "' pactl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

 private:
  PipeWireServer() = default;

  bool spawn(const std::vector<std::string>& argv, const std::string& log) {
    std::vector<std::string> args_store = argv;
    std::vector<char*> args;
    for (auto& a : args_store) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<std::string> env_store = env_;
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    const std::string out = (dir_ / log).string();
    posix_spawn_file_actions_addopen(&files, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, args[0], &files, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&files);
    if (rc != 0) return false;
    pids_.push_back(pid);
    return true;
  }

  static bool wait_for_path(const std::filesystem::path& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(path)) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::filesystem::path dir_;
  std::string address_;
  std::vector<std::string> env_;
  std::vector<pid_t> pids_;  // dbus-daemon first
};

}  // namespace marlune::testing
