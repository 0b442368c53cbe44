// The main road timed on the end-to-end desktop (tests/e2e): the real program, speech through
// the pipe microphone, a fake speech service that answers at once. For each of 20 streamed
// dictations it measures the time from the key release to the paste chord's arrival in the
// target window, and it reads the program's resident memory before and after them.
//
//   build/bench/main_road_bench [dictations]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_desktop.h"
#include "main_road.h"
#include "percentile.h"

using namespace std::chrono_literals;
using marlune::testing::E2eDesktop;

namespace {

// What the Parts prescribe between the release and the chord: the re-activation's 150 ms, the
// 50 ms before the paste and the 30 ms between Ctrl and V. The hotkey thread's 10 ms poll adds
// up to 10 ms more.
constexpr double kFixedWaitsMs = 150 + 50 + 30;

// One dictation, printed; the release-to-chord time in ms, or a negative value when it failed.
double dictation(E2eDesktop& d, const std::vector<std::int16_t>& speech, int number) {
  const double ms = marlune::bench::timed_dictation(d, speech);
  if (ms >= 0) std::printf("  dictation %2d: %.1f ms\n", number, ms);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  std::string error;
  const auto speech = marlune::testing::speak(marlune::bench::kSpokenText, error);
  if (speech.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  auto d = marlune::bench::start_main_road(error);
  if (!d) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }

  // The first dictation bootstraps the speech session; the measured ones stream.
  std::printf("warm-up dictation (bootstraps the speech session)\n");
  if (dictation(*d, speech, 0) < 0) {
    std::fprintf(stderr, "the warm-up dictation failed\n%s\n", d->log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(2s);
  const auto rss_before = d->program_rss_kib();
  std::vector<double> times;
  for (int i = 1; i <= count; ++i) {
    const double ms = dictation(*d, speech, i);
    if (ms < 0) {
      std::fprintf(stderr, "dictation %d failed (%g)\n%s\n", i, ms, d->log().c_str());
      return 1;
    }
    times.push_back(ms);
  }
  std::this_thread::sleep_for(2s);
  const auto rss_after = d->program_rss_kib();

  if (std::getenv("MAIN_ROAD_LOG")) std::fputs(d->log().c_str(), stdout);
  const double median = marlune::bench::percentile(times, 0.5);
  const double p90 = marlune::bench::percentile(times, 0.9);
  std::printf("\nkey release -> paste chord in the target, %d streamed dictations:\n", count);
  std::printf("  median %.1f ms, 90th percentile %.1f ms\n", median, p90);
  std::printf("  fixed waits on the road: %.0f ms (plus up to 10 ms of the hotkey poll)\n", kFixedWaitsMs);
  std::printf("  overhead: median %.1f ms, 90th percentile %.1f ms (goal <= 30 ms)\n", median - kFixedWaitsMs,
              p90 - kFixedWaitsMs);
  std::printf("resident memory: %zu KiB before, %zu KiB after (%+ld KiB)\n", rss_before, rss_after,
              static_cast<long>(rss_after) - static_cast<long>(rss_before));
  return 0;
}
