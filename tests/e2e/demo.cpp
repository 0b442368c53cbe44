// tools/demo.sh: the main road shown on a display of its own, with no cloud service. A fake
// speech service answers on 127.0.0.1, espeak-ng speaks into the pipe microphone, and the
// program pastes into a small notes window; what was pasted is printed.

#include <cstdio>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "e2e/e2e_desktop.h"
#include "injection/x_session.h"

using namespace std::chrono_literals;
using marlune::testing::E2eDesktop;
using marlune::testing::FakeSpeechServer;

namespace {

// Flushed at once, so that a line shows while the slow step it announces is still running, even
// when the output goes into a pipe.
void step(const std::string& text) {
  std::printf("demo: %s\n", text.c_str());
  std::fflush(stdout);
}

// What the target window now holds, after the paste it reported.
std::string pasted(E2eDesktop& d) {
  // substr(5) cuts off the five characters of "text ". When no such line comes within 60 s, a
  // placeholder is printed instead and the demo goes on.
  auto line = d.target().wait_line("text ", 60s);
  return line ? line->substr(5) : std::string("(nothing arrived)");
}

}  // namespace

// Ends with 1 when the speech, the desktop or a recording cannot be had; a paste that never
// arrives is only printed and still ends with 0.
int main() {
  const std::string spoken = "hello world this is a demo";
  std::string error;
  // Spoken before anything is started, so that a missing espeak-ng ends the demo without a display
  // or a server having come up.
  const auto speech = marlune::testing::speak(spoken, error);
  if (speech.empty()) {
    std::fprintf(stderr, "demo: %s\n", error.c_str());
    return 1;
  }
  E2eDesktop::Options options;
  options.visible = true;
  step("starting a display, a private sound server, the fake speech service and the program...");
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  if (!d) {
    std::fprintf(stderr, "demo: %s\n", error.c_str());
    return 1;
  }
  // The answers are in place before the key goes down, because the recording may turn to the
  // service at once. The two deltas join to "Hello world, this is a demo."
  d->service().on_ws(FakeSpeechServer::answering(spoken));
  d->service().on_rewrite_events({"data: {\"type\":\"delta\",\"text\":\"Hello world, \"}\n",
                                  "data: {\"type\":\"delta\",\"text\":\"this is a demo.\"}\n",
                                  "data: {\"type\":\"done\"}\n"});
  step("display " + d->display() + ", speech service " + d->service().base_url());

  step("holding Right Alt and saying \"" + spoken + "\"...");
  if (!d->press_trigger()) {
    std::fprintf(stderr, "demo: the recording did not start\n%s\n", d->log().c_str());
    return 1;
  }
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  step("released; pasted into the notes window: \"" + pasted(*d) + "\"");
  std::this_thread::sleep_for(3s);

  // Command mode: the selected sentence, rewritten by a spoken instruction.
  const std::string instruction = "make it shorter";
  const auto command_speech = marlune::testing::speak(instruction, error);
  d->service().on_ws(FakeSpeechServer::answering(instruction));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Make it shorter.\"}\n"});
  // The reply is fixed, so the new sentence does not depend on what was heard; the printed line
  // shows what the program really sent.
  d->service().on_command([](const marlune::testing::RecordedRequest& request, marlune::testing::HttpReply& r) {
    const auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::printf("demo: the service got the instruction \"%s\" for the selected \"%s\"\n",
                body.value("spoken_text", "").c_str(), body.value("selected_text", "").c_str());
    r.reply(200, R"({"result":{"text":"A fast fox jumps the dog."},"resolved_intent":{"name":"rewrite"}})");
  });
  // The selection has to stand before the double tap, since the command works on what is selected.
  d->ask_target("select The quick brown fox jumps over the lazy dog.", "selected");
  step("selected \"The quick brown fox jumps over the lazy dog.\"; double-tapping Right Alt and saying \"" +
       instruction + "\"...");
  // A failure of the second speak() is noticed only here, and before any key is tapped.
  if (command_speech.empty() || !d->double_tap_command()) {
    std::fprintf(stderr, "demo: command mode did not start\n");
    return 1;
  }
  d->play(command_speech);
  d->play_silence(300ms);
  d->stop_command();
  // Waits for the start of the new sentence, so that a report of an earlier text does not count;
  // substr(5) leaves "A fast" and what follows.
  auto replaced = d->target().wait_line("text A fast", 60s);
  step("the selection became: \"" + (replaced ? replaced->substr(5) : std::string("(nothing arrived)")) + "\"");
  std::this_thread::sleep_for(3s);
  step("done");
  return 0;
}
