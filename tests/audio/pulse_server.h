/*
 * Runs a real pulseaudio process as a child for the lifetime of one object. The static factory
 * builds a temporary folder, writes the module script there, spawns the server with an environment
 * of its own, sets PULSE_SERVER in this process and then polls until a client can open it. A start
 * that fails part way destroys the half-built object, so the destructor is the one place that
 * stops the child, unsets the variable and deletes the folder. PULSE_SERVER belongs to the whole
 * process, so two instances alive together would share it, and the first to go would unset it for
 * both.
 */
#pragma once

// A private PulseAudio server for one test or benchmark run: its own runtime directory, no
// system configuration, anonymous access over its own socket. Works as root too.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/pulse_microphone.h"

extern char** environ;

namespace marlune::testing {

class PulseServer {
 public:
  // Starts the server with `script` (module lines; "{dir}" stands for the server's own folder)
  // and points this process's clients at it.
  // Null, with the reason in `why`, when no server can start here.
  static std::unique_ptr<PulseServer> start(const std::vector<std::string>& script, std::string& why) {
    std::unique_ptr<PulseServer> s(new PulseServer());
    char tmpl[] = "/tmp/marlune-pulse-XXXXXX";
    if (!mkdtemp(tmpl)) {
      why = "cannot make a temporary directory";
      return nullptr;
    }
    s->dir_ = tmpl;
    for (const char* sub : {"run", "home", "state"}) std::filesystem::create_directories(s->dir_ / sub);
    std::filesystem::permissions(s->dir_ / "run", std::filesystem::perms::owner_all);
    const auto socket = (s->dir_ / "run" / "native").string();
    {
      // The inner block closes the stream, so the script is flushed to disk before the server is
      // spawned to read it.
      std::ofstream conf(s->dir_ / "server.pa");
      conf << "load-module module-native-protocol-unix socket=" << socket << " auth-anonymous=1\n";
      for (std::string line : script) {
        // The search starts over after each replacement and ends because the folder's path never
        // contains the marker itself. "file={dir}/a.wav" becomes
        // "file=/tmp/marlune-pulse-Ab12Cd/a.wav".
        for (auto at = line.find("{dir}"); at != std::string::npos; at = line.find("{dir}"))
          line.replace(at, 5, s->dir_.string());
        conf << line << "\n";
      }
    }
    s->address_ = "unix:" + socket;

    // This is the child's complete environment; nothing else is inherited, so the user's own
    // PulseAudio settings cannot reach it.
    std::vector<std::string> env_store = {
        "HOME=" + (s->dir_ / "home").string(),
        "XDG_CONFIG_HOME=" + (s->dir_ / "home").string(),
        "XDG_RUNTIME_DIR=" + (s->dir_ / "run").string(),
        "PULSE_RUNTIME_PATH=" + (s->dir_ / "run").string(),
        "PULSE_STATE_PATH=" + (s->dir_ / "state").string(),
        "DBUS_SESSION_BUS_ADDRESS=disabled:",
        std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"),
    };
    const std::string log_target = "--log-target=file:" + (s->dir_ / "server.log").string();
    const std::string script_file = (s->dir_ / "server.pa").string();
    std::vector<std::string> args_store = {"pulseaudio",       "-n",
                                           "--daemonize=no",   "--exit-idle-time=-1",
                                           "--system=false",   "--use-pid-file=no",
                                           "--disable-shm=yes", "--realtime=no",
                                           "--high-priority=no", log_target,
                                           "-F",               script_file};
    // The pointers refer into args_store and env_store, which must not change or go away before
    // the spawn. Both arrays need a null at the end.
    std::vector<char*> args;
    for (auto& a : args_store) args.push_back(a.data());
    args.push_back(nullptr);
    std::vector<char*> env;
    for (auto& e : env_store) env.push_back(e.data());
    env.push_back(nullptr);
    if (posix_spawnp(&s->pid_, "pulseaudio", nullptr, nullptr, args.data(), env.data()) != 0) {
      // After a failed spawn the pid has no defined value; zero keeps the destructor from
      // signalling a process that isn't ours.
      s->pid_ = 0;
      why = "pulseaudio is not installed";
      return nullptr;
    }
    // Set before the polling loop, because the probe there takes no address and a PulseAudio
    // client finds its server through this variable.
    setenv("PULSE_SERVER", s->address_.c_str(), 1);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(s->pid_, &status, WNOHANG) == s->pid_) {
        // The child has been reaped here and its pid may be reused, so the destructor must not
        // signal it.
        s->pid_ = 0;
        why = "pulseaudio exited at start: " + s->log_tail();
        return nullptr;
      }
      // A socket file alone does not show that the server answers; a client also has to open it.
      if (std::filesystem::exists(socket) && platform::open_pulse_microphone_host()) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The log is read into `why` before the return destroys `s` and its folder. The child is still
    // running here and the destructor stops it.
    why = "pulseaudio did not answer within 15 s: " + s->log_tail();
    return nullptr;
  }

  ~PulseServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      int status = 0;
      // Zero means the child is still running. It gets five seconds to end by itself, then SIGKILL
      // and a blocking wait, so that no zombie is left.
      while (waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(pid_, SIGKILL);
          waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    unsetenv("PULSE_SERVER");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  const std::filesystem::path& dir() const { return dir_; }
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

  // Runs pactl against this server; its exit status.
  int pactl(const std::string& args) const {
    // The shell splits `args`, so one string can carry a command with its operands. The result is
    // the raw value of std::system: 0 for success, while an exit code of 1 arrives as 256 on
    // Linux.
    std::string cmd = "PULSE_SERVER='" + address_ + "' pactl " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }

  // Gives at most the last 600 bytes, or an empty string when the server has not written a log.
  std::string log_tail() const {
    std::ifstream in(dir_ / "server.log");
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
  }

 private:
  PulseServer() = default;
  std::filesystem::path dir_;
  std::string address_;
  // Zero means there is no child to stop.
  pid_t pid_ = 0;
};

}  // namespace marlune::testing
