#pragma once

// The main road's one timed dictation on the end-to-end desktop (tests/e2e), shared by the
// benchmarks that drive it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_desktop.h"
#include "injection/x_session.h"

namespace marlune::bench {

// What the dictations speak.
inline constexpr const char* kSpokenText = "one two three";

// The built program on the end-to-end desktop with the fake service answering each dictation of
// kSpokenText at once; null with `error` set when it cannot start.
inline std::unique_ptr<testing::E2eDesktop> start_main_road(std::string& error) {
  auto d = testing::E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, {}, error);
  if (!d) return error = "cannot set up the desktop: " + error, nullptr;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpokenText));
  d->service().on_rewrite([](const testing::RecordedRequest&, testing::HttpReply& r) {
    r.reply(200, "data: {\"type\":\"delta\",\"text\":\"One, two, three.\"}\ndata: {\"type\":\"done\"}\n",
            "text/event-stream");
  });
  return d;
}

// One streamed dictation of `speech`: the time in ms from the key release to the paste chord's
// arrival in the target window, or a negative value naming the step that failed.
inline double timed_dictation(testing::E2eDesktop& d, const std::vector<std::int16_t>& speech) {
  using namespace std::chrono_literals;
  const auto done_before = d.log_count("Hotkey stop: processed successfully");
  if (!d.press_trigger()) return -1;
  d.play(speech);
  d.play_silence(200ms);
  const auto released = std::chrono::steady_clock::now();
  d.release_trigger();
  if (!d.target().wait_line("key ctrl+v", 30s)) return -2;
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - released).count();
  if (!d.wait_log("Hotkey stop: processed successfully", done_before + 1, 30s)) return -3;
  if (!d.ask_target("clear", "selected")) return -4;
  // The program ignores synthesized keys for 500 ms after its own paste.
  std::this_thread::sleep_for(700ms);
  return ms;
}

}  // namespace marlune::bench
