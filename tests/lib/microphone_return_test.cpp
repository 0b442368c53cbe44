// A microphone that goes away and comes back (a headset unplugged and plugged in again): the
// dictation after it records on a fresh stream instead of being refused by the dead one.

#include <cmath>
#include <condition_variable>
#include <future>
#include <numbers>
#include <stop_token>

#include "common/stop_scope.h"
#include "fakes/fake_microphone.h"
#include "session_rig.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeMicrophone;
using testing::SessionRig;
using Strings = std::vector<std::string>;

const std::string kRefused = "Failed to build input stream: 音频设备已断开，请检查麦克风连接";
const std::string kPolishedText = "我们明天开会。";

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

// The returned device's first open takes 4 s, as a slow sound server's does; the caller's stop
// token ends it early, as a quit ends a real open. Later opens are quick.
class SlowFirstOpen {
 public:
  explicit SlowFirstOpen(RigMicrophone& mic) : mic_(mic) {
    mic->on_open = [this] {
      {
        std::lock_guard lock(mutex_);
        if (entered_) return;
        entered_ = true;
      }
      cv_.notify_all();
      std::mutex m;
      std::unique_lock lock(m);
      std::condition_variable_any().wait_for(lock, current_stop_token(), 4s, [] { return false; });
      std::lock_guard done(mutex_);
      stopped_ = current_stop_token().stop_requested();
      opened_at_ = std::chrono::steady_clock::now();
      if (before_return_) before_return_();
    };
  }
  ~SlowFirstOpen() { mic_->on_open = nullptr; }

  // Runs as the slow open ends, before the device is listed and its stream built.
  void before_return(std::function<void()> fn) { before_return_ = std::move(fn); }
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, testing::kPatience, [&] { return entered_; });
  }
  std::optional<std::chrono::steady_clock::time_point> opened_at() {
    std::lock_guard lock(mutex_);
    return opened_at_;
  }
  bool stopped() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }

 private:
  RigMicrophone& mic_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool stopped_ = false;
  std::optional<std::chrono::steady_clock::time_point> opened_at_;
  std::function<void()> before_return_;
};

// The stream dies and the device is offered again at once: the hot standby's reopen begins.
void unplug_and_return(RigMicrophone& mic, SlowFirstOpen& slow) {
  ASSERT_TRUE(mic->unplug("stream terminated"));
  ASSERT_TRUE(mic->announce());
  ASSERT_TRUE(slow.wait_entered());
}

TEST(MicrophoneReturn, APressWhileTheReturnedMicrophoneOpensRecordsFromItAsSoonAsItIsOpen) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "batch");
    SessionRig rig;
    if (streamed) rig.cache_speech_session();
    RigMicrophone mic(rig);
    SlowFirstOpen slow(mic);
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> capture_at;
    auto capture = audio::on_capture_started([&] {
      std::lock_guard lock(mutex);
      if (!capture_at) capture_at = std::chrono::steady_clock::now();
    });
    unplug_and_return(mic, slow);

    // The press, on the hotkey thread, while the device opens.
    auto started = std::async(std::launch::async, [&] { return rig.session->do_start_recording(true); });
    ASSERT_TRUE(testing::eventually([&] { return rig.logs.contains("Waiting for the microphone that came back to open..."); }));
    auto r = started.get();
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(slow.opened_at());
    EXPECT_FALSE(slow.stopped());
    {
      std::lock_guard lock(mutex);
      ASSERT_TRUE(capture_at);
      EXPECT_LT(*capture_at - *slow.opened_at(), 100ms);
    }
    // From the one manager the reopen opened.
    EXPECT_EQ(mic->hosts_opened.load(), 2);
    EXPECT_TRUE(rig.logs.contains("Microphone reopened after it came back (hot standby)"));
    EXPECT_TRUE(mic.live_manager());

    mic.speak();
    auto done = rig.session->do_stop_and_process();
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(*done, kPolishedText);
    EXPECT_EQ(rig.pasted(), Strings{kPolishedText});
  }
}

TEST(MicrophoneReturn, APressWhileTheReturnedMicrophoneFailsToOpenGetsTheNoMicrophoneError) {
  SessionRig rig;
  RigMicrophone mic(rig);
  SlowFirstOpen slow(mic);
  // Gone again before the open lists the devices.
  slow.before_return([&] { mic.pull_out(); });
  unplug_and_return(mic, slow);

  auto started = std::async(std::launch::async, [&] { return rig.session->do_start_recording(true); });
  ASSERT_TRUE(testing::eventually([&] { return rig.logs.contains("Waiting for the microphone that came back to open..."); }));
  auto r = started.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "无法初始化麦克风: No input device available");
  EXPECT_TRUE(rig.logs.contains("Failed to reopen the microphone: No input device available"));
  EXPECT_EQ(rig.state->audio_manager.get(), nullptr);
  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_TRUE(rig.events().empty());

  mic.plug_in();
  ASSERT_TRUE(rig.session->do_start_recording(true));
  EXPECT_TRUE(mic.live_manager());
}

TEST(MicrophoneReturn, AQuitWhileTheReturnedMicrophoneOpensEndsTheOpenAndInstallsNothing) {
  SessionRig rig;
  RigMicrophone mic(rig);
  SlowFirstOpen slow(mic);
  unplug_and_return(mic, slow);
  // A press that waits for the device, as the hotkey thread's would.
  auto started = std::async(std::launch::async, [&] { return rig.session->do_start_recording(true); });
  ASSERT_TRUE(testing::eventually([&] { return rig.logs.contains("Waiting for the microphone that came back to open..."); }));

  rig.session->cancel_work();
  // The press returns, the open ends on the quit rather than after its 4 s, and the reopen's
  // worker and audio thread end.
  EXPECT_FALSE(started.get());
  EXPECT_TRUE(rig.session->wait_idle(testing::kPatience));
  // The open's own thread notes its end a moment after the stop has reached it.
  ASSERT_TRUE(testing::eventually([&] { return slow.opened_at().has_value(); }));
  EXPECT_TRUE(slow.stopped());
  EXPECT_TRUE(rig.logs.contains("Failed to reopen the microphone: Audio thread error: Audio thread initialization cancelled"));
  EXPECT_FALSE(rig.logs.contains("Microphone reopened after it came back (hot standby)"));
  EXPECT_EQ(rig.state->audio_manager.get(), nullptr);
  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_EQ(mic->hosts_opened.load(), 2);
}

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
    EXPECT_EQ(*done, kPolishedText);
    EXPECT_EQ(rig.pasted(), Strings{kPolishedText});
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
  EXPECT_EQ(*done, kPolishedText);
  // The hot standby comes back without a dictation.
  EXPECT_TRUE(testing::eventually([&] { return mic.live_manager(); }));
  EXPECT_EQ(mic->hosts_opened.load(), 2);
  EXPECT_TRUE(rig.logs.contains("Microphone reopened after it came back (hot standby)"));

  ASSERT_TRUE(rig.session->do_start_recording(true));
  EXPECT_EQ(mic->hosts_opened.load(), 2);
  mic.speak();
  done = rig.session->do_stop_and_process();
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(rig.pasted(), (Strings{kPolishedText, kPolishedText}));
}

}  // namespace
}  // namespace marlune
