// Time and memory of loading settings.json, malformed and valid, at sizes no real file has:
// refusing a broken file must stay linear and small (goal: well under a second and under
// three times the file's size in memory), whatever the damage.
// Each case runs in a child process of its own, so its peak resident memory is its own.
// Usage: build/bench/settings_bench [megabytes, default 20]

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "settings/settings.h"

using namespace marlune;

namespace {

// Writes `n` bytes of `unit` repeated, in pieces, so the bench itself holds little memory.
void repeat(std::ostream& out, std::string_view unit, std::size_t n) {
  std::string piece;
  while (piece.size() < 65536) piece += unit;
  for (std::size_t written = 0; written < n; written += piece.size()) out << piece;
}

struct Case {
  const char* name;
  std::function<void(std::ostream&, std::size_t)> write;
};

void write_case(const Case& c, std::size_t bytes, const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir / "marlune");
  std::ofstream out(dir / "marlune" / "settings.json", std::ios::binary | std::ios::trunc);
  c.write(out, bytes);
}

// In the child: loads the file and prints the time, the outcome and the memory held before.
void load_case(const Case& c, const std::filesystem::path& dir) {
  setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = std::chrono::steady_clock::now();
  auto loaded = settings::Settings::load();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::string outcome = loaded ? "loaded" : loaded.error().message();
  if (outcome.size() > 60) outcome = outcome.substr(0, 57) + "...";
  std::printf("%-26s %7.3f s  RSS before %4ld MB  ", c.name, seconds, before.ru_maxrss / 1024);
  std::printf("%-60s", outcome.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 20;
  const std::size_t bytes = megabytes << 20;
  const Case cases[] = {
      {"blanks, then junk", [](std::ostream& o, std::size_t n) { repeat(o, " ", n), o << "junk"; }},
      {"line breaks, then junk", [](std::ostream& o, std::size_t n) { repeat(o, "\n", n), o << "junk"; }},
      {"long string, bad escape",
       [](std::ostream& o, std::size_t n) { o << "{\"x\": \"", repeat(o, "a", n), o << "\\x\"}"; }},
      {"many numbers, then junk",
       [](std::ostream& o, std::size_t n) { o << "{\"silence_threshold_ms\": 700, \"x\": [", repeat(o, "1,", n), o << "x]}"; }},
      {"valid, one long string",
       [](std::ostream& o, std::size_t n) { o << "{\"silence_threshold_ms\": 700, \"x\": \"", repeat(o, "a", 2 * n), o << "\"}"; }},
  };
  char tmpl[] = "/tmp/marlune-settings-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const std::filesystem::path root(tmpl);
  std::printf("settings.json of %zu MB (the valid one twice that); the peak includes the file's text\n", megabytes);
  int i = 0;
  for (const auto& c : cases) {
    const auto dir = root / std::to_string(i++);
    write_case(c, bytes, dir);
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid == 0) {
      load_case(c, dir);
      std::_Exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    std::printf("  peak RSS %4ld MB\n", usage.ru_maxrss / 1024);
  }
  std::filesystem::remove_all(root);
  return 0;
}
