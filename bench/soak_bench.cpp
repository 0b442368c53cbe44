// A long session on the end-to-end desktop (tests/e2e): the real program with its dashboard
// shown, 200 streamed dictations and 50 command-mode rounds between them (one after every
// fourth dictation), a fake speech service that answers at once. It reports whether the program
// survived (still running, no fatal line in its log or its standard error), its resident memory
// and open file descriptors before and after, and the paste latency's median and 90th
// percentile (key release to the paste chord in the target, as main_road_bench measures it).
//
//   build/bench/soak_bench [dictations] [command rounds]

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "e2e/e2e_desktop.h"
#include "main_road.h"
#include "percentile.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/x_window_shot.h"

using namespace std::chrono_literals;
using marlune::testing::E2eDesktop;

namespace {

constexpr std::string_view kSelection = "The quick brown fox jumps.";
constexpr std::string_view kCommandResult = "A fast fox.";
constexpr int kDashboardWidth = 920, kDashboardHeight = 640;

// What a crash, an abort, a critical (GLib's or the log's) or a fault detector leaves in the
// log or on standard error.
constexpr std::string_view kFatalMarks[] = {"CRITICAL", "ERROR **", "panic", "Sanitizer", "runtime error:",
                                            "terminate called", "Segmentation fault", "Aborted"};
// The level field of a log line ("[2026-01-01 10:00:00.000 ERROR marlune_lib] …").
constexpr std::string_view kErrorLevel = " ERROR ";

struct Snapshot {
  std::size_t rss_kib = 0;       // the program
  std::size_t anon_kib = 0;      // of which its private memory (the heap among it)
  std::size_t shmem_kib = 0;     // and shared memory (the X server's image segments)
  std::size_t tree_rss_kib = 0;  // with its web processes
  std::size_t fds = 0;
};

// A "Name:   123 kB" field of /proc/<pid>/status.
std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(field.size()));
  return 0;
}

std::size_t rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

Snapshot snapshot(pid_t pid) {
  Snapshot s;
  s.rss_kib = rss_kib(pid);
  s.anon_kib = status_kib(pid, "RssAnon:");
  s.shmem_kib = status_kib(pid, "RssShmem:");
  for (int p : marlune::testing::process_tree(pid)) s.tree_rss_kib += rss_kib(p);
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++s.fds;
  return s;
}

// The lines of `text` that `wanted` picks.
template <typename Pick>
std::vector<std::string> lines_where(const std::string& text, Pick wanted) {
  std::vector<std::string> found;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line))
    if (wanted(line)) found.push_back(line);
  return found;
}

bool fatal(const std::string& line) {
  return std::any_of(std::begin(kFatalMarks), std::end(kFatalMarks),
                     [&](std::string_view mark) { return line.find(mark) != std::string::npos; });
}

bool at_error_level(const std::string& line) {
  return line.rfind('[', 0) == 0 && line.substr(0, line.find(']')).find(kErrorLevel) != std::string::npos;
}

// One command-mode round over a selection: the time in ms from the stopping press to the
// result's paste chord in the target, or a negative value naming the step that failed.
double command_round(E2eDesktop& d, const std::vector<std::int16_t>& instruction) {
  const auto done_before = d.log_count("Command stop: processed successfully");
  if (!d.ask_target("select " + std::string(kSelection), "selected")) return -1;
  if (!d.double_tap_command()) return -2;
  d.play(instruction);
  d.play_silence(300ms);
  const auto stopped = std::chrono::steady_clock::now();
  if (!d.stop_command()) return -3;
  if (!d.target().wait_line("key ctrl+v", 30s)) return -4;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stopped).count();
  if (!d.target().wait_line("text " + std::string(kCommandResult), 30s)) return -5;
  if (!d.wait_log("Command stop: processed successfully", done_before + 1, 30s)) return -6;
  if (!d.ask_target("clear", "selected")) return -7;
  std::this_thread::sleep_for(700ms);
  return ms;
}

// When the program dies in the middle of a dictation, nothing reads the microphone pipe any
// more and the harness's next write to it blocks for good: this ends the desktop's sound server
// then, which ends that write, so the session stops and reports.
class DeathWatch {
 public:
  explicit DeathWatch(pid_t program) : thread_([this, program] { run(program); }) {}
  ~DeathWatch() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  DeathWatch(const DeathWatch&) = delete;
  DeathWatch& operator=(const DeathWatch&) = delete;

 private:
  void run(pid_t program) {
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, 500ms, [&] { return stop_; })) {
      if (marlune::testing::process_alive(program)) continue;
      for (int p : marlune::testing::process_tree(::getpid()))
        if (marlune::testing::read_file("/proc/" + std::to_string(p) + "/comm") == "pulseaudio\n") ::kill(p, SIGTERM);
      return;
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// After a failed round: lets whatever recording is left end and the grace after a chord pass.
void settle(E2eDesktop& d) {
  d.release_trigger();
  d.wait_recordings_ended(30s);
  d.ask_target("clear", "selected");
  d.keys_reach_program(10s);
}

void print_latency(const char* what, const std::vector<double>& ms) {
  std::printf("%s, %zu rounds: median %.1f ms, 90th percentile %.1f ms\n", what, ms.size(),
              marlune::bench::percentile(ms, 0.5), marlune::bench::percentile(ms, 0.9));
}

}  // namespace

int main(int argc, char** argv) {
  const int dictations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int commands = argc > 2 ? std::max(0, std::atoi(argv[2])) : 50;
  std::string error;
  const auto speech = marlune::testing::speak(marlune::bench::kSpokenText, error);
  const auto instruction = marlune::testing::speak("make it shorter", error);
  if (speech.empty() || instruction.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto d = marlune::bench::start_main_road(error);
  if (!d) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  d->service().on_command([](const marlune::testing::RecordedRequest&, marlune::testing::HttpReply& r) {
    r.reply(200, R"({"result":{"text":"A fast fox."},"resolved_intent":{"name":"rewrite"}})");
  });
  const pid_t pid = d->program_pid();
  // Standard error of the program: GLib's criticals and the fault detectors' reports land there.
  const auto output = std::filesystem::path(d->app_config_dir()).parent_path().parent_path() / "output.txt";
  auto dashboard_shown = [&] {
    return marlune::testing::find_mapped_window(d->display(), kDashboardWidth, kDashboardHeight).has_value();
  };
  if (!dashboard_shown()) {
    std::fprintf(stderr, "the dashboard is not on screen\n");
    return 1;
  }

  // The first rounds bootstrap the speech session and load what each road needs once.
  std::printf("warm-up: one dictation, one command-mode round\n");
  std::fflush(stdout);
  if (marlune::bench::timed_dictation(*d, speech) < 0 || (commands > 0 && command_round(*d, instruction) < 0)) {
    std::fprintf(stderr, "the warm-up failed\n%s\n", d->log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const Snapshot before = snapshot(pid);
  // A write to the microphone pipe after the sound server has ended fails instead.
  ::signal(SIGPIPE, SIG_IGN);
  std::optional<DeathWatch> watch(std::in_place, pid);
  const auto started = std::chrono::steady_clock::now();

  std::vector<double> pastes, command_pastes;
  int failed_dictations = 0, failed_commands = 0, commands_done = 0;
  bool alive = true;
  for (int i = 1; i <= dictations && alive; ++i) {
    const double ms = marlune::bench::timed_dictation(*d, speech);
    if (ms >= 0) {
      pastes.push_back(ms);
    } else {
      ++failed_dictations;
      std::printf("  dictation %d failed at step %g\n", i, -ms);
      settle(*d);
    }
    alive = marlune::testing::process_alive(pid);
    // Command rounds spread evenly among the dictations.
    while (alive && commands_done < static_cast<long long>(commands) * i / dictations) {
      ++commands_done;
      const double c = command_round(*d, instruction);
      if (c >= 0) {
        command_pastes.push_back(c);
      } else {
        ++failed_commands;
        std::printf("  command round %d failed at step %g\n", commands_done, -c);
        settle(*d);
      }
    }
    alive = marlune::testing::process_alive(pid);
    if (i % 25 == 0 || i == dictations) {
      const Snapshot now = snapshot(pid);
      std::printf(
          "  %3d dictations, %2d command rounds: %zu KiB resident (private %zu, shared memory %zu), %zu KiB with "
          "its web processes, %zu descriptors\n",
          i, commands_done, now.rss_kib, now.anon_kib, now.shmem_kib, now.tree_rss_kib, now.fds);
      std::fflush(stdout);
    }
  }
  watch.reset();
  const auto minutes = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() / 60;
  std::this_thread::sleep_for(2s);
  const Snapshot after = snapshot(pid);
  alive = alive && marlune::testing::process_alive(pid);
  const bool still_shown = alive && dashboard_shown();

  const std::string log = d->log();
  auto fatal_found = lines_where(log, fatal);
  for (auto& line : lines_where(marlune::testing::read_file(output), fatal)) fatal_found.push_back(std::move(line));
  const auto errors = lines_where(log, at_error_level);

  std::printf("\n%zu dictations and %zu command-mode rounds in %.1f minutes (%d and %d failed)\n", pastes.size(),
              command_pastes.size(), minutes, failed_dictations, failed_commands);
  std::printf("crashes: %s; dashboard still on screen: %s; fatal lines: %zu\n", alive ? "none" : "THE PROGRAM DIED",
              still_shown ? "yes" : "no", fatal_found.size());
  for (const auto& line : fatal_found) std::printf("  %s\n", line.c_str());
  std::printf("log lines at level ERROR: %zu\n", errors.size());
  for (std::size_t i = 0; i < errors.size() && i < 10; ++i) std::printf("  %s\n", errors[i].c_str());
  print_latency("key release -> paste chord, dictations", pastes);
  print_latency("stopping press -> paste chord, command mode", command_pastes);
  if (alive) {
    std::printf("resident memory, program: %zu KiB before, %zu KiB after (%+ld KiB)\n", before.rss_kib, after.rss_kib,
                static_cast<long>(after.rss_kib) - static_cast<long>(before.rss_kib));
    std::printf("resident memory, with its web processes: %zu KiB before, %zu KiB after (%+ld KiB)\n",
                before.tree_rss_kib, after.tree_rss_kib,
                static_cast<long>(after.tree_rss_kib) - static_cast<long>(before.tree_rss_kib));
    std::printf("open file descriptors: %zu before, %zu after\n", before.fds, after.fds);
  } else {
    std::printf("before: %zu KiB resident (%zu KiB with its web processes), %zu descriptors; after: the program is gone\n",
                before.rss_kib, before.tree_rss_kib, before.fds);
  }
  if (std::getenv("SOAK_LOG")) std::fputs(d->log().c_str(), stdout);
  const bool quit = d->stop_program();
  std::printf("quit at the end: %s\n", quit ? "the instance ended" : "THE INSTANCE DID NOT END");
  return alive && fatal_found.empty() && quit && failed_dictations == 0 && failed_commands == 0 ? 0 : 1;
}
