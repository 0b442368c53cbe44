// Idle cost of the whole program beside an empty two-window GTK + WebKitGTK program with the
// same windows, on each sound server a desktop runs: a private PulseAudio server, then a
// private PipeWire (pipewire, wireplumber, pipewire-pulse under their own runtime folder and
// D-Bus session), each with a live 48 kHz mono null source as the default. Under one private X
// server with a fresh home, each program is launched in turn and timed to its dashboard's first
// paint (content drawn in the 920-wide window; the median of nine launches), then left alone;
// over the same window each reports its memory (PSS of each of its processes), its CPU (own
// process, then its web processes; the scheduler's exact run times of the threads), the sound
// server's CPU above what it takes on its own, and the wake-ups per second of the busiest
// threads. The last lines put the ratios to the empty program side by side.
// Goals: PSS at most 1.1x the empty program's, first paint at most 1.2x; the program at most
// 0.3 % of a core; the server's share at most 0.5 % on PulseAudio, at most 1 % on PipeWire.
// Usage: build/bench/idle_bench [seconds measured per program, default 60] [program to measure,
// default this build's marlune, for comparing builds]
//        build/bench/idle_bench --paint [rounds, default 5] [program]: the start-up alone, on a
// private PulseAudio server: in alternated rounds, each launch with a fresh home, the time from
// launch to the window mapped, to its first content and (the program) to its sign-in card drawn,
// beside the empty program's page, with the medians and their ratio.

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio/pipewire_server.h"
#include "audio/pulse_server.h"
#include "percentile.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/x_window_shot.h"
#include "support/xvfb.h"

using namespace std::chrono;

namespace {

const double kTicks = static_cast<double>(sysconf(_SC_CLK_TCK));

// One launch's first paint swings by tenths of a second: each program is launched this many
// more times, in turn, and the figure is the median with its measured launch.
constexpr int kPaintRounds = 8;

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

// Every process below `root`, itself excluded (WebKit's web and network processes).
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {root};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    for (pid_t c : children_of(p)) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

std::string comm_of(pid_t pid) {
  std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

// One figure of a process's smaps_rollup in MB.
double rollup_mb(pid_t pid, const std::string& field) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/smaps_rollup"));
  double kb = 0.0;
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) kb += std::atof(line.substr(field.size() + 1).c_str());
  return kb / 1024.0;
}

// Proportional set size (shared pages split among the processes that map them).
double pss_mb(pid_t pid) { return rollup_mb(pid, "Pss"); }

// Pages no other process maps: unlike PSS, the same whatever else runs WebKit on the machine.
double private_mb(pid_t pid) { return rollup_mb(pid, "Private_Clean") + rollup_mb(pid, "Private_Dirty"); }

struct Figures {
  double paint_s = 0.0;                       // launch to the dashboard's first paint (median)
  std::vector<double> paints;                 // each launch's, in order
  double pss_total = 0.0;                     // MB, all its processes
  double private_total = 0.0;                 // MB, all its processes
  std::vector<std::pair<std::string, double>> pss;  // by process: UI process first
  double cpu = 0.0;                           // share of a core, all its processes
  double own_cpu = 0.0;                       // its own process
  double server_above = 0.0;                  // the sound server's share above its own
};

double cpu_of(const std::vector<pid_t>& pids, std::map<pid_t, Threads>& before) {
  double sum = 0.0;
  for (pid_t p : pids) sum += between(before[p], threads_of(p)).cpu;
  return sum;
}

std::map<pid_t, Threads> look(const std::vector<pid_t>& pids) {
  std::map<pid_t, Threads> out;
  for (pid_t p : pids) out[p] = threads_of(p);
  return out;
}

// Leaves `pid` alone for `window` seconds and prints what it, its web processes and the sound
// server did, and the memory of each of its processes.
void measure(const char* who, pid_t pid, const std::vector<pid_t>& server, double server_alone, double window,
             Figures& f) {
  const auto web = descendants_of(pid);
  auto webs = look(web);
  const Threads program_before = threads_of(pid);
  auto server_before = look(server);
  const auto t0 = steady_clock::now();
  std::this_thread::sleep_for(duration<double>(window));
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const Activity program = between(program_before, threads_of(pid));
  const double sound = cpu_of(server, server_before) / wall;
  const double web_cpu = cpu_of(web, webs) / wall;

  f.own_cpu = program.cpu / wall;
  f.cpu = f.own_cpu + web_cpu;
  f.server_above = std::max(0.0, sound - server_alone);
  f.pss = {{comm_of(pid), pss_mb(pid)}};
  for (pid_t c : web) f.pss.emplace_back(comm_of(c), pss_mb(c));
  f.pss_total = 0.0;
  for (const auto& [name, mb] : f.pss) f.pss_total += mb;
  f.private_total = private_mb(pid);
  for (pid_t c : web) f.private_total += private_mb(c);

  std::printf("%s, idle for %.0f s:\n", who, wall);
  std::printf("  first paint %.2f s after launch (median of", f.paint_s);
  for (double p : f.paints) std::printf(" %.2f", p);
  std::printf("); PSS %.1f MB:", f.pss_total);
  for (const auto& [name, mb] : f.pss) std::printf(" %s %.1f", name.c_str(), mb);
  std::printf("; private %.1f MB", f.private_total);
  std::printf("\n  its own process: %.3f %% of a core, %.1f wake-ups/s; its %zu other processes: %.3f %%\n",
              100.0 * f.own_cpu, program.switches / wall, web.size(), 100.0 * web_cpu);
  std::printf("  sound server: %.3f %% of a core, %.3f %% above its own %.3f %%\n", 100.0 * sound,
              100.0 * f.server_above, 100.0 * server_alone);
  std::printf("  most wake-ups:");
  for (std::size_t i = 0; i < std::min<std::size_t>(5, program.wakeups.size()); ++i)
    std::printf(" %s %.1f/s", program.wakeups[i].second.c_str(), program.wakeups[i].first / wall);
  std::printf("\n  most CPU:");
  for (std::size_t i = 0; i < std::min<std::size_t>(5, program.cpus.size()); ++i)
    std::printf(" %s %.3f %%", program.cpus[i].second.c_str(), 100.0 * program.cpus[i].first / wall);
  std::printf("\n");
}

bool wait_for(const std::function<bool()>& done, seconds limit) {
  return marlune::testing::eventually(done, duration_cast<milliseconds>(limit));
}

// Seconds from `launch` until the 920-wide window shows content: more colours than a blank
// window and a blank view have (text brings its anti-aliased edges). Negative on the limit.
double seconds_to_paint(const std::string& display, steady_clock::time_point launch) {
  double painted = -1.0;
  wait_for(
      [&] {
        auto w = marlune::testing::find_mapped_window(display, 920);
        if (!w) return false;
        auto image = marlune::testing::capture_window(display, *w);
        if (!image) return false;
        std::set<std::uint32_t> colours;
        for (std::uint32_t p : image->pixels) {
          colours.insert(p);
          if (colours.size() > 8) {
            painted = duration<double>(steady_clock::now() - launch).count();
            return true;
          }
        }
        return false;
      },
      60s);
  return painted;
}

// Whether the window shows the sign-in card: its Google mark and the app icon are the only
// saturated colours of the page (the loading screen, the page's background and the empty
// program's page are greys or nearly so). The card fades in; this holds once it is about a
// quarter opaque, some 40 ms into its fade.
bool shows_sign_in_card(const marlune::testing::WindowImage& image) {
  int saturated = 0;
  for (std::uint32_t p : image.pixels) {
    const int r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
    if (std::max({r, g, b}) - std::min({r, g, b}) >= 48 && ++saturated >= 40) return true;
  }
  return false;
}

// One launch's marks in seconds from the launch; negative where it was not reached.
struct StartMarks {
  double mapped = -1.0;   // the 920-wide window mapped
  double content = -1.0;  // content drawn in it (as seconds_to_paint)
  double card = -1.0;     // the sign-in card drawn (the program only)
  double island = -1.0;   // the island's page listening, from the program's log
};

// Seconds from `launch` to the log line holding `text` (its local time stamp, to the
// millisecond); negative when there is none.
double logged_at(const std::string& log, const std::string& text, system_clock::time_point launch) {
  const auto at = log.find(text);
  if (at == std::string::npos) return -1.0;
  const auto start = log.rfind("\n[", at);
  std::tm tm{};
  int ms = 0;
  const char* stamp = log.c_str() + (start == std::string::npos ? 1 : start + 2);
  if (std::sscanf(stamp, "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min,
                  &tm.tm_sec, &ms) != 7)
    return -1.0;
  tm.tm_year -= 1900, tm.tm_mon -= 1, tm.tm_isdst = -1;
  const auto when = system_clock::from_time_t(std::mktime(&tm)) + milliseconds(ms);
  return duration<double>(when - launch).count();
}

// Launches `binary`, follows its window until the last mark it is asked for, then ends it.
StartMarks start_marks(const std::string& binary, const std::string& display, const std::string& output,
                       bool card) {
  StartMarks m;
  const auto launch = steady_clock::now();
  const auto launch_wall = system_clock::now();
  marlune::testing::BackgroundProcess p({binary}, output);
  if (!p.started()) return m;
  const auto since = [&] { return duration<double>(steady_clock::now() - launch).count(); };
  wait_for(
      [&] {
        auto w = marlune::testing::find_mapped_window(display, 920);
        if (!w) return false;
        if (m.mapped < 0) m.mapped = since();
        auto image = marlune::testing::capture_window(display, *w);
        if (!image) return false;
        const double now = since();
        if (m.content < 0) {
          std::set<std::uint32_t> colours(image->pixels.begin(), image->pixels.end());
          if (colours.size() > 8) m.content = now;
        }
        if (card && m.card < 0 && shows_sign_in_card(*image)) m.card = now;
        return m.content >= 0 && (!card || m.card >= 0);
      },
      60s);
  // Only builds that log their start-up marks say it.
  if (card && marlune::testing::read_file(output).find("page starts loading") != std::string::npos) {
    wait_for([&] { return marlune::testing::read_file(output).find("the island page listens") != std::string::npos; }, 10s);
    m.island = logged_at(marlune::testing::read_file(output), "the island page listens", launch_wall);
  }
  p.terminate();
  return m;
}

// The start-up alone: `rounds` alternated launches of each program, each with a fresh home.
int paint_only(const std::string& display, const std::string& binary, int rounds) {
  std::string why;
  auto server = marlune::testing::PulseServer::start(
      {"load-module module-null-source source_name=mic rate=48000 channels=1", "set-default-source mic"}, why);
  if (!server) std::printf("idle: no PulseAudio server (%s); the program starts without a microphone\n", why.c_str());
  std::vector<double> empty_mapped, empty_page, mapped, content, card, island;
  for (int i = 0; i < rounds; ++i) {
    StartMarks e, o;
    {
      marlune::testing::TempDirs home;
      e = start_marks(EMPTY_WEBVIEW, display, (home.root() / "output.txt").string(), false);
    }
    {
      marlune::testing::TempDirs home;
      o = start_marks(binary, display, (home.root() / "output.txt").string(), true);
    }
    std::printf("round %d: empty mapped %.3f s, page %.3f s; MarLune mapped %.3f s, first content %.3f s, "
                "sign-in card %.3f s, island page listening %.3f s\n",
                i + 1, e.mapped, e.content, o.mapped, o.content, o.card, o.island);
    std::fflush(stdout);
    empty_mapped.push_back(e.mapped), empty_page.push_back(e.content);
    mapped.push_back(o.mapped), content.push_back(o.content), card.push_back(o.card), island.push_back(o.island);
  }
  const auto median = [](const std::vector<double>& v) { return marlune::bench::percentile(v, 0.5); };
  std::printf("\nmedians of %d alternated rounds: window mapped %.3f s (empty %.3f s); first content %.3f s; "
              "sign-in card %.3f s against the empty page's %.3f s = %.2fx (goal at most 1.20x); island page listening "
              "%.3f s\n",
              rounds, median(mapped), median(empty_mapped), median(content), median(card), median(empty_page),
              median(empty_page) > 0 ? median(card) / median(empty_page) : 0.0, median(island));
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average now: %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  return 0;
}

// Launch to first paint of one launch, which is then ended; negative when it did not paint.
double paint_once(const std::string& binary, const std::string& display, const std::string& output) {
  const auto launch = steady_clock::now();
  marlune::testing::BackgroundProcess p({binary}, output);
  if (!p.started()) return -1.0;
  const double s = seconds_to_paint(display, launch);
  p.terminate();
  return s;
}

struct ServerRun {
  std::string name;
  Figures empty, ours;
  bool ok = false;
};

// One sound server: its own cost, then the empty program, then the real one.
bool run_on(ServerRun& r, const std::vector<pid_t>& server, const std::string& display, const std::string& binary,
            const marlune::testing::TempDirs& dirs, double window) {
  std::printf("== %s ==\n", r.name.c_str());
  std::this_thread::sleep_for(2s);
  const double alone_window = std::min(window, 20.0);
  auto alone_before = look(server);
  std::this_thread::sleep_for(duration<double>(alone_window));
  const double server_alone = cpu_of(server, alone_before) / alone_window;

  const std::string output = (dirs.root() / "output.txt").string();
  const auto log = dirs.data() / "marlune" / "logs" / "marlune.log";
  std::vector<double> empty_paints, our_paints;
  for (int i = 0; i < kPaintRounds; ++i) {
    empty_paints.push_back(paint_once(EMPTY_WEBVIEW, display, output));
    our_paints.push_back(paint_once(binary, display, output));
    std::filesystem::remove(log);  // readiness below is read from a fresh log
  }
  {
    const auto launch = steady_clock::now();
    marlune::testing::BackgroundProcess empty({EMPTY_WEBVIEW}, output);
    if (!empty.started()) {
      std::printf("idle: the empty program did not start\n");
      return false;
    }
    empty_paints.push_back(seconds_to_paint(display, launch));
    r.empty.paints = empty_paints;
    r.empty.paint_s = marlune::bench::percentile(empty_paints, 0.5);
    std::this_thread::sleep_for(15s);  // pages loaded
    measure("empty two-window GTK + WebKitGTK program", empty.pid(), server, server_alone, window, r.empty);
    empty.terminate();
  }

  const auto launch = steady_clock::now();
  marlune::testing::BackgroundProcess program({binary}, output);
  if (!program.started()) {
    std::printf("idle: the program did not start\n");
    return false;
  }
  our_paints.push_back(seconds_to_paint(display, launch));
  r.ours.paints = our_paints;
  r.ours.paint_s = marlune::bench::percentile(our_paints, 0.5);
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
    return false;
  }
  std::this_thread::sleep_for(15s);  // pages loaded, start-up work done
  measure("MarLune with its microphone in hot standby", program.pid(), server, server_alone, window, r.ours);
  program.terminate();
  std::filesystem::remove(log);  // the next run's readiness is read from a fresh log
  return true;
}

double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  const bool paint = argc > 1 && std::string(argv[1]) == "--paint";
  if (paint) --argc, ++argv;
  double window = argc > 1 ? std::atof(argv[1]) : paint ? 5.0 : 60.0;
  if (window <= 0) window = paint ? 5.0 : 60.0;
  const std::string binary = argc > 2 ? argv[2] : MARLUNE_BINARY;

  marlune::testing::TempDirs dirs;
  marlune::testing::Xvfb xvfb("1440x900x24");
  if (xvfb.display().empty()) {
    std::printf("idle: Xvfb did not start\n");
    return 1;
  }
  setenv("MARLUNE_ANALYTICS_KEY", "", 1);  // nothing leaves the machine
  if (paint) return paint_only(xvfb.display(), binary, static_cast<int>(window));

  std::vector<ServerRun> runs;
  {
    ServerRun r{"PulseAudio", {}, {}, false};
    std::string why;
    auto server = marlune::testing::PulseServer::start(
        {"load-module module-null-source source_name=mic rate=48000 channels=1", "set-default-source mic"}, why);
    if (!server) std::printf("idle: no PulseAudio server (%s)\n", why.c_str());
    else r.ok = run_on(r, {server->pid()}, xvfb.display(), binary, dirs, window);
    runs.push_back(r);
  }
  {
    ServerRun r{"PipeWire", {}, {}, false};
    std::string why;
    auto server = marlune::testing::PipeWireServer::start(why);
    if (!server) std::printf("idle: no PipeWire server (%s)\n", why.c_str());
    else r.ok = run_on(r, server->server_pids(), xvfb.display(), binary, dirs, window);
    runs.push_back(r);
  }

  std::printf("\n| sound server | PSS MarLune / empty | private MarLune / empty | first paint MarLune / empty | "
              "MarLune CPU (own) | empty CPU | server above its own |\n|---|---|---|---|---|---|---|\n");
  bool any = false;
  for (const auto& r : runs) {
    if (!r.ok) continue;
    any = true;
    std::printf("| %s | %.0f / %.0f MB = %.2fx | %.0f / %.0f MB = %.2fx | %.2f / %.2f s = %.2fx | %.3f %% (%.3f %%) | "
                "%.3f %% | %.3f %% |\n",
                r.name.c_str(), r.ours.pss_total, r.empty.pss_total, ratio(r.ours.pss_total, r.empty.pss_total),
                r.ours.private_total, r.empty.private_total, ratio(r.ours.private_total, r.empty.private_total),
                r.ours.paint_s, r.empty.paint_s, ratio(r.ours.paint_s, r.empty.paint_s), 100.0 * r.ours.cpu,
                100.0 * r.ours.own_cpu, 100.0 * r.empty.cpu, 100.0 * r.ours.server_above);
  }
  std::printf("Goals: PSS at most 1.10x, first paint at most 1.20x, MarLune at most 0.3 %% of a core, the server's "
              "share at most 0.5 %% (PulseAudio) and 1 %% (PipeWire).\n");
  return any ? 0 : 1;
}
