/*
 * Runs AudioManager, the device listing and the visualizer against a fake microphone, substitute
 * clocks and hand-played audio threads. Capture tests open a manager on the fake, feed it computed
 * buffers, and compare levels, WAV samples, chunks or log lines with figures worked out from the
 * signal. A manager answers through its own thread, so close() waits for the stream to be released
 * before a test goes on. Timeout tests first wait until a thread sleeps on the FakeClock and only
 * then advance it, which reaches a deadline of seconds without waiting for it.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/samples.h"
#include "audio/test_signals.h"
#include "audio/visualizer.h"
#include "fakes/fake_clock.h"
#include "fakes/fake_microphone.h"
#include "support/log_capture.h"

namespace marlune::audio {
namespace {

using namespace std::chrono_literals;
using platform::SampleFormat;
using testing::FakeClock;
using testing::FakeMicrophone;
using testing::LogCapture;
using Device = testing::FakeMicrophoneState::Device;
using Chunk = std::vector<std::uint8_t>;

constexpr auto kPatience = 10s;  // waits on real threads; never reached when things work

// Dropped managers end their threads in the background; none may outlive the test.
class AudioThreadsEnd : public ::testing::Environment {
 public:
  // Runs once after the last test, so a thread left behind by one test is noticed here even if
  // that test passed.
  void TearDown() override { EXPECT_TRUE(wait_audio_threads_ended(kPatience)); }
};
// googletest owns and deletes the environment. The variable is there to have the registration run
// during static initialization, before the tests start.
const auto* const kAudioThreadsEnd = ::testing::AddGlobalTestEnvironment(new AudioThreadsEnd);

// Real time slowed down tenfold: the manager's 100 ms for an answer become a second, so a loaded
// machine does not make the real audio thread's answers late, and every wait still ends.
class PatientClock final : public Clock {
 public:
  // Three real seconds after the start this reads start_ + 0.3 s.
  time_point now() const override { return start_ + (std::chrono::steady_clock::now() - start_) / 10; }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  const std::function<bool()>& stop) override {
    // The inverse of now(): a deadline of start_ + 0.4 s becomes start_ + 4 s of real time. Asked
    // for at 0.3 s, a 100 ms wait thus lasts one real second.
    return cv.wait_until(lock, start_ + (deadline - start_) * 10, stop);
  }

 private:
  const time_point start_ = std::chrono::steady_clock::now();
};

// Outlives every manager.
Clock& patient_clock() {
  static auto* clock = new PatientClock();
  return *clock;
}

std::unique_ptr<AudioManager> open(FakeMicrophone& mic, std::optional<std::string> preferred = std::nullopt) {
  auto m = AudioManager::create(std::move(preferred), mic->factory(), patient_clock());
  // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and null
  // returned. Callers have to check the pointer before using it.
  EXPECT_TRUE(m.has_value()) << m.error().message();
  return m ? std::move(*m) : nullptr;
}

// Drops the manager and waits until its audio thread has released the device.
void close(FakeMicrophone& mic, std::unique_ptr<AudioManager>& m) {
  m.reset();
  // Resetting the manager does not wait for its thread, so the fake is asked when the stream is
  // really gone.
  EXPECT_TRUE(mic->wait_stream_closed(kPatience));
}

FakeMicrophone one_device(platform::InputConfig config = {48000, 1, SampleFormat::F32}) {
  FakeMicrophone mic;
  mic->devices = {Device{"mic", "Desk Mic", true, config}};
  mic->default_id = "mic";
  return mic;
}

// Feeds `frames` frames of interleaved audio in 10 ms buffers.
void feed_frames(FakeMicrophone& mic, std::size_t frames, std::uint32_t rate, std::uint16_t channels,
                 const std::function<float(std::size_t frame, std::uint16_t ch)>& value) {
  // At 48000 Hz a buffer holds 480 frames. A remainder goes out as a shorter last buffer: 49000
  // frames make 102 full buffers and one of 40.
  const std::size_t per_buffer = rate / 100;
  std::vector<float> buf;
  for (std::size_t f0 = 0; f0 < frames; f0 += per_buffer) {
    buf.clear();
    for (std::size_t f = f0; f < std::min(frames, f0 + per_buffer); ++f)
      for (std::uint16_t ch = 0; ch < channels; ++ch) buf.push_back(value(f, ch));
    // A failed ASSERT leaves only this function; the calling test carries on.
    ASSERT_TRUE(mic->feed(buf));
  }
}

void feed_seconds(FakeMicrophone& mic, float seconds, std::uint32_t rate, std::uint16_t channels,
                  const std::function<float(std::size_t frame, std::uint16_t ch)>& value) {
  // A fraction of a frame is cut off; 0.1 s at 48000 Hz is 4800 frames.
  feed_frames(mic, static_cast<std::size_t>(seconds * static_cast<float>(rate)), rate, channels, value);
}

// Waits up to kPatience for `n` threads to wait on the clock.
bool wait_waiters(FakeClock& clock, int n) {
  // Polls against the real clock, because the fake one stands still until a test advances it.
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    if (clock.waiters() >= n) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Looks once more, for a thread that began to wait during the last sleep.
  return clock.waiters() >= n;
}

float sine(std::size_t frame, std::uint32_t rate, float hz) {
  // Peak 0.5, so the RMS over whole periods is about 0.35. The phase is computed in double to stay
  // exact at high frame numbers.
  return 0.5F * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * static_cast<double>(frame) / rate));
}

TEST(AudioManager, ChoosesTheDevice) {
  struct Case {
    std::string_view name;
    std::vector<Device> devices;
    std::optional<std::string> default_id;
    std::optional<std::string> preferred;
    std::optional<std::string> opened;  // nullopt: NoInputDevice
    std::string_view log;
  };
  const Device a{"a", "Alpha", true, {}};
  const Device b{"b", "Beta", true, {}};
  const Device out_only{"o", "Speakers", false, {}};
  const Device unnamed{"u", std::nullopt, true, {}};
  // A preferred name that is missing or has no input falls back to the default device, and to
  // nothing else: with no default, Gamma fails although Alpha and Beta could record. Enumeration
  // helps only when no name was asked for, and then takes the first device with input, even an
  // unnamed one.
  const Case cases[] = {
      {"default", {a, b}, "b", std::nullopt, "b", "Using input device: Beta"},
      {"preferred by name", {a, b}, "a", "Beta", "b", "Looking for preferred device: Beta"},
      {"preferred missing", {a, b}, "a", "Gamma", "a", "Preferred device 'Gamma' not found, falling back to default"},
      {"preferred output-only", {out_only, a}, "a", "Speakers", "a", "falling back to default"},
      {"preferred, no default", {a, b}, std::nullopt, "Gamma", std::nullopt, "No input device available"},
      {"no default: first with input", {out_only, unnamed, b}, std::nullopt, std::nullopt, "u",
       "No default input device, trying enumeration fallback..."},
      {"nothing at all", {out_only}, std::nullopt, std::nullopt, std::nullopt, "No input device available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeMicrophone mic;
    mic->devices = c.devices;
    mic->default_id = c.default_id;
    auto m = AudioManager::create(c.preferred, mic->factory(), patient_clock());
    // Checked ahead of the branch, because the failing cases have a log line to show as well.
    EXPECT_TRUE(logs.contains(c.log));
    if (!c.opened) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().message(), "No input device available");
      // No manager was created, so there is no stream to close.
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().message();
    EXPECT_EQ(mic->opened_id(), c.opened);
    EXPECT_TRUE(logs.contains("AudioManager created (stream hot, ready for instant capture)"));
    close(mic, *m);
  }
}

TEST(AudioManager, OpeningFailures) {
  struct Case {
    std::string_view name;
    std::function<void(FakeMicrophone&)> script;
    std::string_view text;
  };
  // Each script breaks one step of opening. A failing host looks the same to the caller as having
  // no device, failures to build and to start share one prefix, and an exception on the audio
  // thread comes back as an error instead of ending the process.
  const Case cases[] = {
      {"no sound server", [](FakeMicrophone& m) { m->host_error = "Connection refused"; },
       "No input device available"},
      {"config", [](FakeMicrophone& m) { m->config_error = "busy"; }, "Failed to get default input config: busy"},
      {"32-bit integers",
       [](FakeMicrophone& m) { m->devices[0].config.format = SampleFormat::I32; },
       "Failed to get default input config: Unsupported format: I32"},
      {"build", [](FakeMicrophone& m) { m->build_error = "no access"; }, "Failed to build input stream: no access"},
      {"start", [](FakeMicrophone& m) { m->start_error = "suspended"; }, "Failed to build input stream: suspended"},
      {"crash", [](FakeMicrophone& m) { m->on_open = [] { throw std::runtime_error("boom"); }; },
       "Audio thread error: Audio init panic: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from a working device, so the scripted fault is the only reason to fail.
    FakeMicrophone mic = one_device();
    c.script(mic);
    auto m = AudioManager::create(std::nullopt, mic->factory(), patient_clock());
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().message(), c.text);
  }
}

TEST(AudioManager, RecordsTheFirstChannelIntoAWav) {
  FakeMicrophone mic = one_device({48000, 2, SampleFormat::F32});
  auto m = open(mic);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->get_rms(), 0.0F);  // nothing arrived yet
  EXPECT_EQ(current_level(), 0.0F);

  // Standby: the level is live, the recording stays empty.
  feed_seconds(mic, 0.1F, 48000, 2, [](std::size_t, std::uint16_t) { return 0.25F; });
  EXPECT_FLOAT_EQ(m->get_rms(), 0.25F);
  EXPECT_FLOAT_EQ(current_level(), 0.25F);
  EXPECT_TRUE(m->get_recent_samples(512).empty());

  // A tone on the first channel only; the second is loud noise that must not reach the WAV.
  ASSERT_TRUE(m->start().has_value());
  // The 0.1 s fed in standby must not turn up at the head of the new recording.
  EXPECT_TRUE(m->get_recent_samples(512).empty());
  feed_seconds(mic, 1.0F, 48000, 2, [](std::size_t f, std::uint16_t ch) {
    return ch == 0 ? sine(f, 48000, 500.0F) : ((f * 7919) % 13 < 6 ? 0.9F : -0.9F);
  });
  auto recent = m->get_recent_samples(512);
  ASSERT_EQ(recent.size(), 512U);
  // The noise reaches 0.9. Averaging both channels could give up to 0.7, so a mix would be noticed
  // as well.
  EXPECT_LE(peak(recent), 0.5F);  // first channel only

  auto wav = m->stop();
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  auto pcm = wav_samples(*wav);
  // 48000 frames at 48 kHz become 16000 samples at 16 kHz.
  EXPECT_EQ(pcm.size(), 16000U);
  // A sine crosses zero twice per period; the tolerance leaves room for the edges of the
  // recording.
  EXPECT_NEAR(zero_crossings(pcm), 1000, 4);  // 500 Hz for one second
  // Between recordings the samples are the tail of the last one; the rest was released.
  auto tail = m->get_recent_samples(512);
  ASSERT_EQ(tail.size(), 512U);
  // 47999 is the last frame fed, so these samples are at the device's rate and not resampled like
  // the WAV.
  EXPECT_FLOAT_EQ(tail.back(), sine(47999, 48000, 500.0F));
  // Asking for the whole second returns no more than the kept tail.
  EXPECT_EQ(m->get_recent_samples(48000).size(), kRecentSamples);
  close(mic, m);
  // The level is not tied to one manager, so it has to fall back to zero when the capture goes
  // away.
  EXPECT_EQ(current_level(), 0.0F);
}

TEST(AudioManager, SixteenBitDeviceAndTooShortRecording) {
  FakeMicrophone mic = one_device({16000, 1, SampleFormat::I16});
  auto m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->start().has_value());
  std::vector<std::int16_t> half(7840, 16384);  // 0.49 s
  // All 7840 samples arrive in a single buffer, unlike the 10 ms pieces of the other tests.
  ASSERT_TRUE(mic->feed_i16(half));
  auto r = m->stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("too short"), std::string::npos);
  // 16384 / 32768 is 0.5. The refused recording leaves the stream running, so the level is still
  // answered.
  EXPECT_FLOAT_EQ(m->get_rms(), 0.5F);
  close(mic, m);
}

TEST(AudioManager, AudioCapturedBeforeTheStartStaysOutOfTheRecording) {
  // In standby the stream hands samples over late, in large blocks: at the start some of the
  // time before the press is still on its way.
  struct Case {
    std::string_view name;
    std::optional<std::uint64_t> undelivered;  // frames captured but not delivered at the start
    std::size_t wav_samples;
  };
  // With 1000 late frames known, 49000 are fed and 48000 kept, giving 16000 samples. If the count
  // is unknown all 49000 stay, and 49000 / 3 is cut to 16333.
  const Case cases[] = {
      {"on its way at the start", 1000, 16000},
      {"none on its way", 0, 16000},
      {"the backend cannot tell: everything after the start", std::nullopt, 16333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMicrophone mic = one_device({48000, 2, SampleFormat::F32});
    auto m = open(mic);
    ASSERT_TRUE(m);
    EXPECT_TRUE(mic->latencies().empty());  // standby from the start
    feed_seconds(mic, 0.1F, 48000, 2, [](std::size_t, std::uint16_t) { return 0.9F; });
    // Set after the standby audio and before the start, so that it describes the moment of the
    // start.
    mic->undelivered_frames = c.undelivered;
    ASSERT_TRUE(m->start().has_value());
    // One entry only: the start switched the stream to live, and nothing had switched it before.
    EXPECT_EQ(mic->latencies(), std::vector<platform::CaptureLatency>{platform::CaptureLatency::Live});
    // The late frames (a loud constant), then one second of a tone, in 10 ms buffers whose
    // edges do not meet the start's frame.
    const std::size_t late = c.undelivered.value_or(1000);
    // With 1000 late frames the third buffer covers frames 960 to 1439: its first 40 have to be
    // dropped and the other 440 kept. Dropping whole buffers would give the wrong length.
    feed_frames(mic, late + 48000, 48000, 2, [&](std::size_t f, std::uint16_t) {
      return f < late ? 0.9F : sine(f - late, 48000, 500.0F);
    });
    auto wav = m->stop();
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    EXPECT_EQ(wav_samples(*wav).size(), c.wav_samples);
    close(mic, m);
  }
}

TEST(AudioManager, StandbyBetweenRecordingsAndALiveLevelOnDemand) {
  using platform::CaptureLatency;
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->start().has_value());
  feed_seconds(mic, 1.0F, 48000, 1, [](std::size_t f, std::uint16_t) { return sine(f, 48000, 300.0F); });
  ASSERT_TRUE(m->stop().has_value());
  // A change is listed each time: live at the start, standby at the stop.
  EXPECT_EQ(mic->latencies(), (std::vector<CaptureLatency>{CaptureLatency::Live, CaptureLatency::Standby}));

  // A page that shows the level keeps the stream live; it goes back to standby 2 s after the
  // last question, at the next buffer.
  EXPECT_GT(current_level(), 0.3F);
  // Asking for the level, just above, was enough to leave standby without any recording.
  EXPECT_EQ(mic->latencies().back(), CaptureLatency::Live);
  feed_seconds(mic, 0.01F, 48000, 1, [](std::size_t, std::uint16_t) { return 0.1F; });
  // A buffer that arrives soon after the question does not end the live phase.
  EXPECT_EQ(mic->latencies().back(), CaptureLatency::Live);
  // This has to be a real sleep. The patient clock moves on by only 0.21 s meanwhile, so the 2 s
  // are not counted on it.
  std::this_thread::sleep_for(2100ms);
  // The sleep alone changes nothing; this buffer is what makes the stream check the time and go
  // back.
  feed_seconds(mic, 0.01F, 48000, 1, [](std::size_t, std::uint16_t) { return 0.1F; });
  EXPECT_EQ(mic->latencies(), (std::vector<CaptureLatency>{CaptureLatency::Live, CaptureLatency::Standby,
                                                           CaptureLatency::Live, CaptureLatency::Standby}));
  close(mic, m);
}

TEST(AudioManager, StreamingSendsWholeChunksAndEndsAtTheStop) {
  FakeMicrophone mic = one_device({48000, 2, SampleFormat::F32});
  auto m = open(mic);
  ASSERT_TRUE(m);
  auto [tx, rx] = make_channel<Chunk>();
  // The test gives its only sender away, so a closed channel later on is the manager's doing.
  ASSERT_TRUE(m->start_with_streaming(std::move(tx)).has_value());
  // The second channel carries a tone that must not reach the chunks.
  feed_seconds(mic, 1.0F, 48000, 2, [](std::size_t f, std::uint16_t ch) { return ch == 0 ? 0.0F : sine(f, 48000, 440.0F); });
  Chunk first;
  // One chunk is awaited before the stop, so the loops below have something to check however early
  // the stop cuts the stream off.
  ASSERT_EQ(rx.recv_for(kPatience, first), RecvStatus::Item);
  ASSERT_TRUE(m->stop().has_value());

  std::vector<Chunk> chunks{first};
  Chunk c;
  RecvStatus st;
  while ((st = rx.recv_for(kPatience, c)) == RecvStatus::Item) chunks.push_back(c);
  // Closed and not a timeout: the receiver learns that no more chunks will come.
  EXPECT_EQ(st, RecvStatus::Closed);
  // A chunk is 1280 bytes, or 640 samples of 16 bits. One second at 16 kHz is 16000 samples, which
  // makes at most 25 chunks.
  EXPECT_LE(chunks.size(), 25U);
  for (const auto& chunk : chunks) {
    ASSERT_EQ(chunk.size(), 1280U);
    auto pcm = pcm_samples(chunk);
    // The first channel was silent, so any other value would have come from the second.
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](std::int16_t v) { return v == 0; }));
  }
  close(mic, m);
}

TEST(AudioManager, DroppedMidStreamClosesTheChunkChannel) {
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  auto [tx, rx] = make_channel<Chunk>();
  ASSERT_TRUE(m->start_with_streaming(std::move(tx)).has_value());
  feed_seconds(mic, 0.2F, 48000, 1, [](std::size_t f, std::uint16_t) { return sine(f, 48000, 300.0F); });
  // There is no stop() here: dropping the manager has to end the stream by itself.
  close(mic, m);
  Chunk c;
  RecvStatus st;
  // Chunks already queued are still delivered before the channel reports that it is closed.
  while ((st = rx.recv_for(kPatience, c)) == RecvStatus::Item) {
  }
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_TRUE(wait_audio_threads_ended(kPatience));
}

TEST(AudioManager, RestartAndGoneReceiver) {
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  // A second start closes the first chunk channel.
  auto [tx1, rx1] = make_channel<Chunk>();
  ASSERT_TRUE(m->start_with_streaming(std::move(tx1)).has_value());
  {
    // The inner block ends the life of rx2 while the recording goes on.
    auto [tx2, rx2] = make_channel<Chunk>();
    ASSERT_TRUE(m->start_with_streaming(std::move(tx2)).has_value());
    Chunk c;
    RecvStatus st;
    while ((st = rx1.recv_for(kPatience, c)) == RecvStatus::Item) {
    }
    EXPECT_EQ(st, RecvStatus::Closed);
  }  // the second receiver goes away mid-recording
  // Chunks made from this audio have no one to receive them.
  feed_seconds(mic, 1.0F, 48000, 1, [](std::size_t f, std::uint16_t) { return sine(f, 48000, 300.0F); });
  auto wav = m->stop();
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  // The full second is in the WAV, so losing the receiver costs nothing but the chunks.
  EXPECT_EQ(wav_samples(*wav).size(), 16000U);
  close(mic, m);
}

TEST(AudioManager, DeadStreamRefusesStartsAndStillStops) {
  LogCapture logs;
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->start().has_value());
  EXPECT_FALSE(m->stream_dead());
  ASSERT_TRUE(mic->unplug("device removed"));
  EXPECT_TRUE(logs.contains("ERROR marlune_lib::audio::capture] Audio stream error (device likely disconnected): device removed"));
  EXPECT_TRUE(m->stream_dead());

  const std::string refused = "Failed to build input stream: 音频设备已断开，请检查麦克风连接";
  // The earlier recording was never stopped, yet the error names the lost device, since the dead
  // stream is what refuses the start.
  auto r = m->start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), refused);
  EXPECT_TRUE(is_disconnected(r.error()));
  // The same kind of error with another text, so the kind alone does not mean that the device is
  // gone.
  EXPECT_FALSE(is_disconnected(AudioError::build_stream("busy")));
  EXPECT_TRUE(logs.contains("Audio stream is dead (device disconnected), cannot start capture"));

  auto [tx, rx] = make_channel<Chunk>();
  r = m->start_with_streaming(std::move(tx));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), refused);
  Chunk c;
  // The refused start let go of the sender it was given; otherwise this receiver would wait for
  // its full patience.
  EXPECT_EQ(rx.recv_for(kPatience, c), RecvStatus::Closed);

  // Nothing was fed before the unplugging, so the answer is an encoding error and not a WAV.
  auto stopped = m->stop();  // still answered
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Failed to encode WAV: No audio data recorded");
  close(mic, m);
}

// Counts the announcements that a dead capture's device is back.
class Returns {
 public:
  // The members are built in the order of their declaration, so the mutex, the condition variable
  // and the count exist before the first callback can arrive.
  Returns() : subscription_(on_device_returned([this] {
      std::lock_guard lock(mutex_);
      ++count_;
      cv_.notify_all();
    })) {}
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Waits for the `n`th announcement.
  bool wait(int n) {
    std::unique_lock lock(mutex_);
    // Returns at once if the count is already there, so an announcement made before the wait is
    // not missed. More than n also passes, which is why the tests check the exact number through
    // count().
    return cv_.wait_for(lock, kPatience, [&] { return count_ >= n; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  CaptureSubscription subscription_;  // last: goes first
};

TEST(AudioManager, ADeadStreamsDeviceThatComesBackIsAnnouncedOnceOutsideARecording) {
  Returns returns;
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(mic->announce());  // a live stream: nothing to announce
  ASSERT_TRUE(m->start().has_value());
  ASSERT_TRUE(mic->unplug());
  // Gone from the server's list, then back while the recording runs.
  auto devices = mic->devices;
  mic->devices.clear();
  mic->default_id.reset();
  // Tells the capture that its device has left the list; without this step the later list would
  // not show a return.
  ASSERT_TRUE(mic->announce());
  mic->devices = devices;
  mic->default_id = "mic";
  ASSERT_TRUE(mic->announce());
  EXPECT_EQ(returns.count(), 0);  // the recording keeps its manager until its stop
  EXPECT_FALSE(m->stop().has_value());  // nothing was fed
  EXPECT_TRUE(returns.wait(1));
  // The device is still listed and the stream still dead, but this return was announced already.
  ASSERT_TRUE(mic->announce());
  EXPECT_FALSE(m->start().has_value());
  EXPECT_FALSE(m->stop().has_value());
  // Neither the repeated list nor the refused start and stop added a second announcement.
  EXPECT_EQ(returns.count(), 1);
  close(mic, m);

  // In standby the new list itself tells.
  m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_TRUE(mic->unplug());
  EXPECT_FALSE(m->stop().has_value());
  EXPECT_EQ(returns.count(), 1);  // no list since the death: nothing says it is back
  ASSERT_TRUE(mic->announce());
  EXPECT_TRUE(returns.wait(2));
  close(mic, m);
}

TEST(AudioManager, AChosenMicrophoneIsAwaitedByNameNotByTheDefault) {
  Returns returns;
  FakeMicrophone mic;
  mic->devices = {Device{"builtin", "Built-in Mic"}, Device{"usb", "USB Headset"}};
  mic->default_id = "builtin";
  // The preferred name wins over the default, which is the built-in microphone throughout.
  auto m = open(mic, "USB Headset");
  ASSERT_TRUE(m);
  EXPECT_EQ(mic->opened_id(), "usb");
  ASSERT_TRUE(mic->unplug());
  mic->devices = {Device{"builtin", "Built-in Mic"}};
  ASSERT_TRUE(mic->announce());
  // The default device is listed and usable, but it is not the one that was chosen.
  EXPECT_EQ(returns.count(), 0);
  // The headset returns under another id. Only its name matches, and that has to be enough.
  mic->devices = {Device{"builtin", "Built-in Mic"}, Device{"usb2", "USB Headset"}};
  ASSERT_TRUE(mic->announce());
  EXPECT_TRUE(returns.wait(1));
  close(mic, m);
}

// An audio thread the test plays by hand. Its state is shared with the thread, which may end
// after the test's own objects.
class ScriptedThread {
 public:
  // Initialized and Started send that answer first, and Started is the wrong one for an opening.
  // Silent sends nothing. These three then note requests without answering; EndAtOnce takes none.
  enum class Opening { Initialized, Silent, Started, EndAtOnce };

  AudioThreadBody body(Opening opening) {
    // The lambda holds its own reference to the state, so it can run on after the ScriptedThread
    // is destroyed.
    return [s = s_, opening](Receiver<AudioRequest> requests, std::shared_ptr<ResponseQueue> responses) {
      {
        std::lock_guard lock(s->mutex);
        // Stored before the opening answer is sent, so once create_with_thread has succeeded
        // reply() finds the queue.
        s->responses = responses;
      }
      if (opening == Opening::EndAtOnce) {
        { auto gone = std::move(requests); }
        // The receiver was destroyed first. When the manager sees this answer its requests can no
        // longer be sent, so the failures do not depend on timing.
        responses->send({0, response::Initialized{}});
        responses->close();
        return;
      }
      // Id 0 belongs to the opening; the requests are numbered from 1.
      if (opening == Opening::Initialized) responses->send({0, response::Initialized{}});
      if (opening == Opening::Started) responses->send({0, response::Started{}});
      AudioRequest req;
      // Also ends when the manager's side of the channel is closed.
      while (requests.recv(req) == RecvStatus::Item) {
        std::lock_guard lock(s->mutex);
        s->ids.push_back(req.id);
        s->cv.notify_all();
        // Its id is noted before leaving, so a test can wait for the shutdown like for any other
        // request.
        if (std::holds_alternative<command::Shutdown>(req.command)) break;
      }
    };
  }
  // Waits until `n` requests arrived; returns the id of the last.
  std::uint64_t wait_requests(std::size_t n) {
    std::unique_lock lock(s_->mutex);
    EXPECT_TRUE(s_->cv.wait_for(lock, kPatience, [&] { return s_->ids.size() >= n; }));
    // After a timeout this may be an older id, or 0 if nothing arrived; the failed EXPECT has been
    // recorded by then.
    return s_->ids.empty() ? 0 : s_->ids.back();
  }
  void reply(std::uint64_t id, AudioResponse r) {
    std::lock_guard lock(s_->mutex);
    // Must not be called before the thread has stored the queue, as the pointer is null until
    // then.
    s_->responses->send({id, std::move(r)});
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::uint64_t> ids;
    std::shared_ptr<ResponseQueue> responses;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// Runs `call` on a thread, waits until it waits on the clock, then moves the clock on.
template <class F>
auto after_advancing(FakeClock& clock, Clock::duration d, F call) {
  auto result = std::async(std::launch::async, call);
  // Moving the clock too early would be lost: the call would set its deadline from the later time
  // and then wait for an advance that never comes.
  EXPECT_TRUE(wait_waiters(clock, 1));
  clock.advance(d);
  // Blocks until the call has returned, so lambdas may capture the test's locals by reference.
  return result.get();
}

TEST(AudioManager, TimeOutsOfASilentThread) {
  FakeClock clock;
  {
    ScriptedThread silent;
    // The full 5 s have to pass on the clock before the opening is given up.
    auto r = after_advancing(clock, 5s, [&] {
      return AudioManager::create_with_thread(silent.body(ScriptedThread::Opening::Silent), clock);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Audio thread error: Audio thread initialization timeout");
  }
  {
    ScriptedThread odd;
    // A wrong first answer is refused at once, so the clock does not need to move.
    auto r = AudioManager::create_with_thread(odd.body(ScriptedThread::Opening::Started), clock);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "Audio thread error: Unexpected initialization response");
  }
  ScriptedThread script;
  auto created = AudioManager::create_with_thread(script.body(ScriptedThread::Opening::Initialized), clock);
  ASSERT_TRUE(created.has_value());
  auto& m = **created;
  // Request 1. The thread notes it and stays silent, so the call returns only because its 2 s run
  // out.
  auto start = after_advancing(clock, 2s, [&] { return m.start(); });
  EXPECT_EQ(start.error().message(), "Audio thread error: Unexpected response");
  auto [tx, rx] = make_channel<Chunk>();
  auto streaming = after_advancing(clock, 2s, [&] { return m.start_with_streaming(std::move(tx)); });
  EXPECT_EQ(streaming.error().message(), "Audio thread error: Unexpected response");
  // A stop is given 10 s, five times as long as a start, and has a message of its own.
  auto stop = after_advancing(clock, 10s, [&] { return m.stop(); });
  EXPECT_EQ(stop.error().message(), "Audio thread error: Timeout waiting for response");
  // The level and the samples have no way to report an error; after 100 ms they fall back to zero
  // and to an empty list.
  EXPECT_EQ(after_advancing(clock, 100ms, [&] { return m.get_rms(); }), 0.0F);
  EXPECT_TRUE(after_advancing(clock, 100ms, [&] { return m.get_recent_samples(512); }).empty());

  // Late answers to the requests that gave up never answer the next one.
  for (std::uint64_t id = 1; id <= 5; ++id) script.reply(id, response::Rms{0.7F});
  // The five calls above used up ids 1 to 5, so this is request 6, and five stale answers of 0.7
  // are queued ahead of its own.
  auto rms = std::async(std::launch::async, [&] { return m.get_rms(); });
  script.reply(script.wait_requests(6), response::Rms{0.2F});
  // Matching by id skips the stale answers. Taking the next one in the queue would give 0.7.
  EXPECT_EQ(rms.get(), 0.2F);
  auto samples = std::async(std::launch::async, [&] { return m.get_recent_samples(3); });
  script.reply(script.wait_requests(7), response::Samples{{1.0F, 2.0F, 3.0F}});
  EXPECT_EQ(samples.get(), (std::vector<float>{1.0F, 2.0F, 3.0F}));

  // Dropping the manager returns at once, even though this thread never finishes anything.
  created->reset();
  // Request 8 is the shutdown, sent by the reset.
  script.wait_requests(8);
}

TEST(AudioManager, RequestsAfterTheThreadEndedFailAtOnce) {
  ScriptedThread script;
  FakeClock clock;  // never advanced: nothing may wait on it
  auto created = AudioManager::create_with_thread(script.body(ScriptedThread::Opening::EndAtOnce), clock);
  ASSERT_TRUE(created.has_value());
  auto& m = **created;
  // The request cannot be handed over, so the error is about sending and not about a timeout.
  EXPECT_EQ(m.start().error().message(), "Audio thread error: Failed to send start command");
  auto [tx, rx] = make_channel<Chunk>();
  EXPECT_EQ(m.start_with_streaming(std::move(tx)).error().message(), "Audio thread error: Failed to send start command");
  EXPECT_EQ(m.stop().error().message(), "Audio thread error: Failed to send stop command");
  // The same fallback as after a timeout, but without waiting.
  EXPECT_EQ(m.get_rms(), 0.0F);
  EXPECT_TRUE(m.get_recent_samples(512).empty());
}

TEST(AudioManager, ACrashOfTheAudioThreadEndsOnlyThatThread) {
  LogCapture logs;
  FakeClock clock;  // never advanced: nothing may wait on it
  AudioThreadBody crashing = [](Receiver<AudioRequest> requests, std::shared_ptr<ResponseQueue> responses) {
    // The destructor also runs while an exception unwinds the body, so a waiting caller is
    // released by the closed queue.
    struct CloseOnExit {
      std::shared_ptr<ResponseQueue> q;
      ~CloseOnExit() { q->close(); }
    } close_on_exit{responses};
    responses->send({0, response::Initialized{}});
    AudioRequest req;
    // Crashes with a request taken but not answered, the moment at which a caller is sure to be
    // waiting.
    if (requests.recv(req) == RecvStatus::Item) throw std::runtime_error("out of memory");
  };
  auto created = AudioManager::create_with_thread(crashing, clock);
  ASSERT_TRUE(created.has_value());
  auto& m = **created;
  // The text speaks of a timeout, but no time passes on this clock: the closed queue ended the
  // wait.
  EXPECT_EQ(m.stop().error().message(), "Audio thread error: Timeout waiting for response");
  // Once the thread has ended, its log line is written and its receiver is gone, which the next
  // two checks rely on.
  ASSERT_TRUE(wait_audio_threads_ended(kPatience));
  EXPECT_TRUE(logs.contains("Audio worker thread crashed: out of memory"));
  EXPECT_EQ(m.start().error().message(), "Audio thread error: Failed to send start command");
}

TEST(AudioDevices, ListForTheCommand) {
  struct Case {
    std::string_view name;
    std::function<void(FakeMicrophone&)> script;
    std::string_view reply;
  };
  const Case cases[] = {
      {"default and namesakes",
       [](FakeMicrophone& m) {
         // The default is device 3, yet both entries named USB are marked, because the mark goes
         // by name. The speakers have no input and the fifth device has no name, so neither is
         // listed.
         m->devices = {{"1", "USB", true, {}}, {"2", "Built-in", true, {}}, {"3", "USB", true, {}},
                       {"4", "Speakers", false, {}}, {"5", std::nullopt, true, {}}};
         m->default_id = "3";
       },
       R"([{"name":"USB","is_default":true},{"name":"Built-in","is_default":false},{"name":"USB","is_default":true}])"},
      {"no default",
       [](FakeMicrophone& m) { m->devices = {{"1", "USB", true, {}}}; },
       R"([{"name":"USB","is_default":false}])"},
      {"list fails", [](FakeMicrophone& m) { m->devices = {{"1", "USB", true, {}}}; m->list_error = "gone"; }, "[]"},
      {"no sound server", [](FakeMicrophone& m) { m->host_error = "refused"; }, "[]"},
      {"crash", [](FakeMicrophone& m) { m->on_open = [] { throw std::runtime_error("bad"); }; }, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    FakeMicrophone mic;
    c.script(mic);
    auto reply = list_audio_devices({mic->factory(), kPatience});
    // Even the failing cases give a reply: an empty list and not an error.
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->dump(), c.reply);
    EXPECT_TRUE(logs.contains("list_input_devices: enumerating audio input devices..."));
  }
}

TEST(AudioDevices, ComeFromTheRunningCaptureWithoutANewConnection) {
  FakeMicrophone mic;
  mic->devices = {{"1", "USB", true, {}}, {"2", "Built-in", true, {}}};
  mic->default_id = "2";
  auto m = open(mic);
  ASSERT_TRUE(m);
  ASSERT_EQ(mic->hosts_opened.load(), 1);
  // A factory that fails the test when called, so the list can only come from the capture that is
  // running.
  const DeviceListing no_second_host{[]() -> Result<std::unique_ptr<platform::MicrophoneHost>, std::string> {
                                       ADD_FAILURE() << "a second connection was opened";
                                       return unexpected(std::string("not wanted"));
                                     },
                                     kPatience};
  EXPECT_EQ(list_audio_devices(no_second_host)->dump(),
            R"([{"name":"USB","is_default":false},{"name":"Built-in","is_default":true}])");
  // The server announces a change: the next answer has it.
  mic->devices.push_back({"3", "Headset", true, {}});
  mic->default_id = "3";
  // The capture learns of the new list only here; changing the fake's fields announces nothing.
  ASSERT_TRUE(mic->announce());
  EXPECT_EQ(list_audio_devices(no_second_host)->dump(),
            R"([{"name":"USB","is_default":false},{"name":"Built-in","is_default":false},)"
            R"({"name":"Headset","is_default":true}])");
  close(mic, m);

  // A host that cannot watch: the list comes from a connection of its own.
  mic->can_watch = false;
  m = open(mic);
  ASSERT_TRUE(m);
  EXPECT_EQ(list_audio_devices({mic->factory(), kPatience})->size(), 3U);
  // One connection for each of the two captures and one for the list itself.
  EXPECT_EQ(mic->hosts_opened.load(), 3);
  close(mic, m);
}

TEST(AudioDevices, ASilentSoundServerCostsTheCallerOnlyItsPatience) {
  LogCapture logs;
  FakeMicrophone mic;
  mic->devices = {{"1", "USB", true, {}}};
  std::promise<void> release;
  auto released = release.get_future().share();
  // Holds the connection open attempt until the test releases it. The shared future is captured by
  // value, so the thread has its own copy, and the limit keeps a failed test from hanging.
  mic->on_open = [released] { released.wait_for(kPatience); };
  auto reply = list_audio_devices({mic->factory(), 1ms});
  EXPECT_EQ(reply->dump(), "[]");
  EXPECT_TRUE(logs.contains("list_input_devices: the sound server did not answer within 1 ms"));
  // The abandoned thread still uses the fake microphone, so it is let go and awaited before the
  // locals are destroyed.
  release.set_value();
  EXPECT_TRUE(wait_audio_threads_ended(kPatience));
}

TEST(Visualizer, EmitsEveryFiftyMillisecondsWhileRecordingAndSleepsBetweenRecordings) {
  FakeClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<nlohmann::json> payloads;
  std::atomic<bool> recording{false};
  std::atomic<bool> capturing{false};
  // Rises each time the visualizer asks whether a recording runs, so it counts the turns.
  std::atomic<int> looks{0};
  auto samples = tone(512, 48000, 1500.0F, 0.5F);
  // Declared after everything its callbacks refer to, and therefore destroyed before it.
  VisualizerThread visualizer(
      VisualizerSources{[&] {
                          ++looks;
                          return recording.load();
                        },
                        [&](std::size_t) { return std::optional<std::vector<float>>(samples); },
                        [&](std::string_view, const nlohmann::json& p) {
                          std::lock_guard lock(mutex);
                          payloads.push_back(p);
                          cv.notify_all();
                        },
                        [&] { return capturing.load(); }},
      clock);
  // Nothing records: no turn runs, however far the clock moves.
  for (int i = 0; i < 5; ++i) {
    clock.advance(50ms);
    // Gives a thread that wrongly runs some real time to show itself.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(looks.load(), 0);
  // Between recordings the thread does not even wait on the clock; only a wake gets it going.
  EXPECT_EQ(clock.waiters(), 0);

  // A capture starts (here the test says so): turns every 50 ms while the recording runs.
  recording = true;
  capturing = true;
  // Both flags are set before the wake, since a thread that found neither would go back to sleep.
  visualizer.wake();
  for (std::size_t turn = 1; turn <= 2; ++turn) {
    // The thread has to be waiting before the clock moves, or the 50 ms would not count for this
    // turn.
    ASSERT_TRUE(wait_waiters(clock, 1));
    clock.advance(50ms);
    std::unique_lock lock(mutex);
    // Exactly one payload is added per 50 ms.
    ASSERT_TRUE(cv.wait_for(lock, kPatience, [&] { return payloads.size() == turn; }));
  }
  SpectrumAnalyzer analyzer;
  // Read without the lock: the clock stands still, so no turn can add a payload meanwhile.
  EXPECT_EQ(payloads[0], visualizer_payload(tail_rms(samples), analyzer.analyze(samples)));

  // The flag goes before the capture ends: the turns go on until both have gone, then stop.
  auto one_turn = [&] {
    EXPECT_TRUE(wait_waiters(clock, 1));
    // Taken before the clock moves, so a rise by one belongs to this turn alone.
    const int before = looks.load();
    clock.advance(50ms);
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         looks.load() == before && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(1ms);
    EXPECT_EQ(looks.load(), before + 1);
  };
  recording = false;
  // The capture still runs, so this turn takes place although the recording flag is down.
  one_turn();
  capturing = false;
  // The thread was already waiting on the clock, so one last turn runs, finds both flags down and
  // goes to sleep.
  one_turn();
  const int last = looks.load();
  for (int i = 0; i < 5; ++i) {
    clock.advance(50ms);
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(looks.load(), last);
  EXPECT_EQ(clock.waiters(), 0);
  // The two turns after the recording looked at the flag but sent nothing.
  EXPECT_EQ(payloads.size(), 2U);
}

TEST(Visualizer, WakesAtACaptureStartOfAnyManager) {
  FakeClock clock;
  std::atomic<int> looks{0};
  // Nothing connects this visualizer to the manager below. It never sees a recording and has no
  // capture callback, so only the start itself can wake it.
  VisualizerThread visualizer(VisualizerSources{[&] {
                                                  ++looks;
                                                  return false;
                                                },
                                                [](std::size_t) { return std::optional<std::vector<float>>(); },
                                                [](std::string_view, const nlohmann::json&) {}, {}},
                              clock);
  FakeMicrophone mic = one_device();
  auto m = open(mic);
  ASSERT_TRUE(m);
  EXPECT_FALSE(capture_running());
  ASSERT_TRUE(m->start().has_value());
  EXPECT_TRUE(capture_running());
  // Passes only if the start woke the thread, as wake() is not called here.
  ASSERT_TRUE(wait_waiters(clock, 1));
  clock.advance(50ms);
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       looks.load() == 0 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_GE(looks.load(), 1);
  (void)m->stop();
  // The state follows the recording and not the stream, which stays open until close().
  EXPECT_FALSE(capture_running());
  close(mic, m);
}

}  // namespace
}  // namespace marlune::audio
