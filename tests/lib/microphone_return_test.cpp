// A microphone that goes away and comes back (a headset unplugged and plugged in again): the
// dictation after it records on a fresh stream instead of being refused by the dead one.

#include <cmath>
#include <numbers>

#include "fakes/fake_microphone.h"
#include "session_rig.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeMicrophone;
using testing::SessionRig;
using Strings = std::vector<std::string>;

const std::string kRefused = "Failed to build input stream: 音频设备已断开，请检查麦克风连接";
const std::string kPolished = "我们明天开会。";

// The rig's session over a real audio thread and a scripted device, opened at start-up.
class RigMicrophone {
 public:
  explicit RigMicrophone(SessionRig& rig) : rig_(rig) {
    plug_in();
    rig.open_microphone_with = [state = mic_.state](std::optional<std::string> name) {
      return audio::AudioManager::create(std::move(name), state->factory());
    };
    auto m = rig.open_microphone_with(std::nullopt);
    EXPECT_TRUE(m) << m.error().message();
    rig.state->audio_manager.set(m ? std::shared_ptr<audio::AudioManager>(std::move(*m)) : nullptr);
  }

  testing::FakeMicrophoneState* operator->() const { return mic_.state.get(); }

  void plug_in() {
    mic_->devices = {testing::FakeMicrophoneState::Device{"usb", "USB Headset"}};
    mic_->default_id = "usb";
  }
  // Gone from the sound server's list.
  void pull_out() {
    mic_->devices.clear();
    mic_->default_id.reset();
  }
  // A second of a voice-like tone into the running stream.
  void speak() {
    std::vector<float> samples(48000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * 300.0 * static_cast<double>(i) / 48000));
    for (std::size_t at = 0; at < samples.size(); at += 480)
      EXPECT_TRUE(mic_->feed(std::span<const float>(samples).subspan(at, 480)));
  }
  // The slot's manager, when it has a live stream.
  bool live_manager() const {
    auto m = rig_.state->audio_manager.get();
    return m && !m->stream_dead();
  }

 private:
  SessionRig& rig_;
  FakeMicrophone mic_;
};

TEST(MicrophoneReturn, AStartOnADeadStreamOpensTheMicrophoneAfreshAndRecords) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "batch");
    SessionRig rig;
    if (streamed) rig.cache_speech_session();
    RigMicrophone mic(rig);
    // Unplugged in standby and plugged back before the next dictation.
    ASSERT_TRUE(mic->unplug("stream terminated"));

    auto started = rig.session->do_start_recording(true);
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(mic->hosts_opened.load(), 2);
    EXPECT_TRUE(rig.logs.contains("Microphone stream is dead, opening the device afresh (mic: None)..."));
    EXPECT_TRUE(mic.live_manager());
    EXPECT_TRUE(rig.state->is_recording.get());

    mic.speak();
    auto done = rig.session->do_stop_and_process();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, kPolished);
    EXPECT_EQ(rig.pasted(), Strings{kPolished});
  }
}

TEST(MicrophoneReturn, AStartIsRefusedOnlyWhenTheMicrophoneStaysAway) {
  SessionRig rig;
  RigMicrophone mic(rig);
  ASSERT_TRUE(mic->unplug("stream terminated"));
  mic.pull_out();

  auto started = rig.session->do_start_recording(true);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), kRefused);
  EXPECT_EQ(mic->hosts_opened.load(), 2);  // it tried
  EXPECT_TRUE(rig.logs.contains("Failed to reopen the microphone: No input device available"));
  EXPECT_EQ(rig.state->audio_manager.get(), nullptr);
  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_TRUE(rig.events().empty());
  EXPECT_TRUE(rig.tracked().empty());

  mic.plug_in();
  ASSERT_TRUE(rig.session->do_start_recording(true));
  EXPECT_TRUE(mic.live_manager());
}

TEST(MicrophoneReturn, AMicrophoneBackDuringARecordingIsReopenedAfterItsStop) {
  SessionRig rig;
  RigMicrophone mic(rig);
  ASSERT_TRUE(rig.session->do_start_recording(true));
  mic.speak();
  ASSERT_TRUE(mic->unplug("stream terminated"));
  mic.pull_out();
  ASSERT_TRUE(mic->announce());
  mic.plug_in();
  ASSERT_TRUE(mic->announce());
  EXPECT_EQ(mic->hosts_opened.load(), 1);  // the recording keeps its stream

  auto done = rig.session->do_stop_and_process();
  ASSERT_TRUE(done) << done.error();  // what was recorded before the unplug
  EXPECT_EQ(*done, kPolished);
  // The hot standby comes back without a dictation.
  EXPECT_TRUE(testing::eventually([&] { return mic.live_manager(); }));
  EXPECT_EQ(mic->hosts_opened.load(), 2);
  EXPECT_TRUE(rig.logs.contains("Microphone reopened after it came back (hot standby)"));

  ASSERT_TRUE(rig.session->do_start_recording(true));
  EXPECT_EQ(mic->hosts_opened.load(), 2);
  mic.speak();
  done = rig.session->do_stop_and_process();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(rig.pasted(), (Strings{kPolished, kPolished}));
}

}  // namespace
}  // namespace marlune
