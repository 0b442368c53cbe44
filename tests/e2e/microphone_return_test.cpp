// A headset unplugged during a dictation and plugged back in: the dictation keeps what it
// recorded, and the next one records from the microphone that came back.

#include <cstdio>

#include <gtest/gtest.h>

#include "e2e/e2e_desktop.h"
#include "injection/x_session.h"
#include "support/process.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;

const std::string kSpoken = "hello world this is a test";
const std::string kPolished = "Hello world, this is a test.";

std::size_t pasted(testing::Child& target) {
  std::size_t n = 0;
  for (const auto& l : target.lines()) n += l == "text " + kPolished;
  return n;
}

TEST(MicrophoneReturn, TheDictationAfterAHeadsetCameBackRecordsAndPastes) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, {}, error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"delta\",\"text\":\"Hello world, \"}\n",
                                  "data: {\"type\":\"delta\",\"text\":\"this is a test.\"}\n",
                                  "data: {\"type\":\"done\"}\n"});

  // Unplugged while the user speaks, plugged back before the key goes up.
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  ASSERT_TRUE(d->unplug_microphone());
  ASSERT_TRUE(d->wait_log("Audio stream error (device likely disconnected)", 1, 20s)) << d->log();
  ASSERT_TRUE(d->plug_in_microphone());
  d->release_trigger();
  // What was recorded before the unplug is kept and pasted.
  ASSERT_TRUE(testing::eventually([&] { return pasted(d->target()) == 1; }, 60s)) << d->log();
  ASSERT_TRUE(d->wait_recordings_ended(20s));
  // The hot standby is back without a dictation spent on it.
  EXPECT_TRUE(d->wait_log("Microphone reopened after it came back (hot standby)", 1, 20s)) << d->log();

  ASSERT_TRUE(d->ask_target("clear", "selected"));
  const auto before = d->service().ws_messages().size();
  auto since = [&] {
    auto all = d->service().ws_messages();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
  };
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  // The speech reaches the service while the key is held, from the microphone that came back.
  EXPECT_TRUE(testing::eventually([&] { return testing::audio_chunk_rms(since()) > 300.0; }, 30s)) << d->log();
  d->release_trigger();
  ASSERT_TRUE(testing::eventually([&] { return pasted(d->target()) == 2; }, 60s)) << d->log();
  EXPECT_EQ(d->log_count("Audio stream is dead (device disconnected), cannot start capture"), 0u) << d->log();
}

// The sound server answers a fresh connection slowly: the returned headset takes seconds to
// open. The program is quit (SIGTERM, as at the end of a desktop session) meanwhile.
TEST(MicrophoneReturn, AQuitWhileTheReturnedHeadsetOpensEndsWithoutWaitingForIt) {
  std::string error;
  E2eDesktop::Options options;
  options.sound_server_proxy = true;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  ASSERT_EQ(d->log_count("Audio stream started in"), 1u) << d->log();

  // About a dozen replies, each 400 ms late: the open takes seconds, no step reaches its 3 s limit.
  d->slow_down_sound_server(400ms);
  ASSERT_TRUE(d->unplug_microphone());
  ASSERT_TRUE(d->wait_log("Audio stream error (device likely disconnected)", 1, 20s)) << d->log();
  ASSERT_TRUE(d->plug_in_microphone());
  ASSERT_TRUE(d->wait_log("Microphone stream is dead, opening the device afresh", 1, 20s)) << d->log();

  const auto sent = std::chrono::steady_clock::now();
  EXPECT_EQ(d->terminate_program(20s), 0) << d->log();
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  std::printf("SIGTERM during the reopen: exited after %.2f s\n", took);
  // The open was ended, not waited for, and nothing of it outlived run().
  EXPECT_EQ(d->log_count("Failed to reopen the microphone: Audio thread error: Audio thread initialization cancelled"), 1u)
      << d->log();
  EXPECT_EQ(d->log_count("Audio stream started in"), 1u) << d->log();
  EXPECT_EQ(d->log_count("Microphone reopened after it came back (hot standby)"), 0u) << d->log();
  EXPECT_EQ(d->log_count("Threads still running at exit"), 0u) << d->log();
}

}  // namespace
}  // namespace marlune
