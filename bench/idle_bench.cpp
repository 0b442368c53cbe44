// Idle cost of the whole program. Under a private X server with a fresh home and a private
// PulseAudio server whose default source is a live null source (48 kHz mono), first an empty
// two-window GTK + WebKitGTK program and then the real program are started and left alone; over
// the same window each reports its CPU (own process, then its web processes), the sound
// server's CPU above what it takes on its own, and the wake-ups per second of the busiest
// threads. CPU figures are the scheduler's exact run times of the threads.
// Goals: the program at most 0.3 % of a core, the server's share at most 0.5 %.
// Usage: build/bench/idle_bench [seconds measured per program, default 60] [program to measure,
// default this build's marlune, for comparing builds]

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pulse_server.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/xvfb.h"

using namespace std::chrono;

namespace {

const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fields of a /proc stat file after the command name.
std::vector<std::string> stat_fields(const std::string& path) {
  std::string text = slurp(path);
  auto close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text.substr(close + 2));
  std::vector<std::string> out;
  for (std::string f; in >> f;) out.push_back(f);
  return out;
}

// CPU time of one task in seconds: the scheduler's exact figure where the kernel keeps it,
// else utime + stime (whole clock ticks).
double task_cpu(const std::string& dir) {
  std::istringstream in(slurp(dir + "/schedstat"));
  double ns = -1;
  if (in >> ns && ns >= 0) return ns / 1e9;
  auto f = stat_fields(dir + "/stat");
  if (f.size() < 13) return 0.0;
  return (std::stod(f[11]) + std::stod(f[12])) / kTicks;
}

struct ThreadStats {
  long switches = 0;  // voluntary plus involuntary context switches
  double cpu = 0.0;   // seconds
};
using Threads = std::map<std::string, ThreadStats>;  // by "name/tid"

Threads threads_of(pid_t pid) {
  Threads out;
  const std::string base = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(base.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string dir = base + "/" + e->d_name;
    std::istringstream in(slurp(dir + "/status"));
    ThreadStats t;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
        t.switches += std::atol(line.substr(line.find(':') + 1).c_str());
    }
    t.cpu = task_cpu(dir);
    std::string comm = slurp(dir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    out[comm + "/" + e->d_name] = t;
  }
  closedir(d);
  return out;
}

std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    auto f = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    if (f.size() > 1 && std::atoi(f[1].c_str()) == parent) out.push_back(pid);
  }
  closedir(d);
  return out;
}

// What the threads of a process did between two looks. A thread that ended in between is
// missing (an idle program ends about one a minute, its listener's periodic restart).
struct Activity {
  double cpu = 0.0;       // seconds
  double switches = 0.0;  // count
  std::vector<std::pair<double, std::string>> wakeups;  // per thread
  std::vector<std::pair<double, std::string>> cpus;     // per thread
};

Activity between(const Threads& before, const Threads& after) {
  Activity a;
  for (const auto& [name, t] : after) {
    auto it = before.find(name);
    const ThreadStats b = it == before.end() ? ThreadStats{} : it->second;
    a.cpu += t.cpu - b.cpu;
    a.switches += static_cast<double>(t.switches - b.switches);
    a.wakeups.emplace_back(static_cast<double>(t.switches - b.switches), name);
    a.cpus.emplace_back(t.cpu - b.cpu, name);
  }
  std::sort(a.wakeups.rbegin(), a.wakeups.rend());
  std::sort(a.cpus.rbegin(), a.cpus.rend());
  return a;
}

// Leaves `pid` alone for `window` seconds and prints what it, its web processes and the sound
// server did; returns the program's own share of a core.
double measure(const char* who, pid_t pid, pid_t server, double server_alone, double window) {
  const auto web = children_of(pid);
  std::map<pid_t, Threads> webs;
  for (pid_t c : web) webs[c] = threads_of(c);
  const Threads program_before = threads_of(pid);
  const Threads server_before = threads_of(server);
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(window));
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const Activity program = between(program_before, threads_of(pid));
  const Activity sound = between(server_before, threads_of(server));
  double web_cpu = 0.0;
  for (auto& [c, before] : webs) web_cpu += between(before, threads_of(c)).cpu;

  const double share = program.cpu / wall;
  std::printf("%s, idle for %.0f s:\n", who, wall);
  std::printf("  its own process: %.3f %% of a core, %.1f wake-ups/s; its %zu web processes: %.3f %%\n", 100.0 * share,
              program.switches / wall, web.size(), 100.0 * web_cpu / wall);
  std::printf("  sound server: %.3f %% of a core, %.3f %% above its own %.3f %%\n", 100.0 * sound.cpu / wall,
              100.0 * std::max(0.0, sound.cpu / wall - server_alone), 100.0 * server_alone);
  std::printf("  most wake-ups:");
  for (std::size_t i = 0; i < std::min<std::size_t>(5, program.wakeups.size()); ++i)
    std::printf(" %s %.1f/s", program.wakeups[i].second.c_str(), program.wakeups[i].first / wall);
  std::printf("\n  most CPU:");
  for (std::size_t i = 0; i < std::min<std::size_t>(5, program.cpus.size()); ++i)
    std::printf(" %s %.3f %%", program.cpus[i].second.c_str(), 100.0 * program.cpus[i].first / wall);
  std::printf("\n");
  return share;
}

bool wait_for(const std::function<bool()>& done, seconds limit) {
  return marlune::testing::eventually(done, duration_cast<milliseconds>(limit));
}

}  // namespace

int main(int argc, char** argv) {
  double window = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (window <= 0) window = 60.0;
  const std::string binary = argc > 2 ? argv[2] : MARLUNE_BINARY;

  marlune::testing::TempDirs dirs;
  marlune::testing::Xvfb xvfb("1440x900x24");
  if (xvfb.display().empty()) {
    std::printf("idle: Xvfb did not start\n");
    return 1;
  }
  std::string why;
  auto server = marlune::testing::PulseServer::start(
      {"load-module module-null-source source_name=mic rate=48000 channels=1", "set-default-source mic"}, why);
  if (!server) {
    std::printf("idle: no PulseAudio server (%s)\n", why.c_str());
    return 1;
  }
  setenv("MARLUNE_ANALYTICS_KEY", "", 1);  // nothing leaves the machine

  // The server on its own first: the part of its cost that is nobody's.
  std::this_thread::sleep_for(2s);
  const double alone_window = std::min(window, 20.0);
  const Threads alone_before = threads_of(server->pid());
  std::this_thread::sleep_for(duration<double>(alone_window));
  const double server_alone = between(alone_before, threads_of(server->pid())).cpu / alone_window;

  const std::string output = (dirs.root() / "output.txt").string();
  double yardstick = 0.0;
  {
    marlune::testing::BackgroundProcess empty({EMPTY_WEBVIEW}, output);
    if (!empty.started()) {
      std::printf("idle: the empty program did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(15s);  // pages loaded
    yardstick = measure("empty two-window GTK + WebKitGTK program", empty.pid(), server->pid(), server_alone, window);
    empty.terminate();
  }

  marlune::testing::BackgroundProcess program({binary}, output);
  if (!program.started()) {
    std::printf("idle: the program did not start\n");
    return 1;
  }
  const auto log = dirs.data() / "marlune" / "logs" / "marlune.log";
  bool ready = wait_for(
      [&] {
        std::string text = marlune::testing::read_file(log);
        return text.find("AudioManager created") != std::string::npos &&
               (text.find("Session active, no setup needed") != std::string::npos ||
                text.find("Setup needed, showing Dashboard") != std::string::npos);
      },
      60s);
  if (!ready) {
    std::printf("idle: the program did not come up with a microphone; its output:\n%s\n",
                marlune::testing::read_file(output).c_str());
    return 1;
  }
  std::this_thread::sleep_for(15s);  // pages loaded, start-up work done
  const double share =
      measure("MarLune with its microphone in hot standby", program.pid(), server->pid(), server_alone, window);
  program.terminate();
  std::printf("MarLune: %.3f %% of a core (goal: at most 0.3 %%), %.3f %% above the empty program\n", 100.0 * share,
              100.0 * (share - yardstick));
  return 0;
}
