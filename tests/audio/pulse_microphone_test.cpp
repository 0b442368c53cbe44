// The microphone through a real PulseAudio server that the test starts itself.

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <span>
#include <thread>

#include <gtest/gtest.h>

#include "audio/capture.h"
#include "audio/devices.h"
#include "audio/pipewire_server.h"
#include "audio/pulse_server.h"
#include "audio/test_signals.h"
#include "support/log_capture.h"
#include "support/process.h"

namespace marlune::audio {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::PulseServer;
using Chunk = std::vector<std::uint8_t>;

constexpr auto kPatience = 10s;
// The command waits 100 ms for a connection of its own; a loaded machine may need longer.
const DeviceListing kPatient{&platform::open_microphone_host, kPatience};

// Waits up to kPatience for `done`.
bool eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Writes all of `bytes` into the pipe source's FIFO without blocking for ever.
::testing::AssertionResult write_all(int fd, std::span<const std::uint8_t> bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    pollfd pfd{fd, POLLOUT, 0};
    if (::poll(&pfd, 1, 5000) != 1) return ::testing::AssertionFailure() << "the server stopped reading";
    ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno != EAGAIN) return ::testing::AssertionFailure() << "write failed";
    if (n > 0) at += static_cast<std::size_t>(n);
  }
  return ::testing::AssertionSuccess();
}

// A tone as 16-bit mono PCM bytes.
std::vector<std::uint8_t> pcm_tone(double seconds, std::uint32_t rate, float hz) {
  std::vector<std::uint8_t> out;
  for (float v : tone(static_cast<std::size_t>(seconds * rate), rate, hz, 0.5F)) {
    auto s = static_cast<std::int16_t>(v * 32767.0F);
    out.push_back(static_cast<std::uint8_t>(s & 0xff));
    out.push_back(static_cast<std::uint8_t>((s >> 8) & 0xff));
  }
  return out;
}

class PulseMicrophone : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = PulseServer::start(
        {
            "load-module module-sine-source source_name=tone rate=48000 frequency=440",
            "load-module module-null-source source_name=quiet rate=44100 channels=2 format=s16le",
            "load-module module-null-sink sink_name=speakers",
            "load-module module-pipe-source source_name=voice file={dir}/voice.fifo format=s16le rate=22050 "
            "channels=1",
            "set-default-source tone",
        },
        why);
    if (!server_) GTEST_SKIP() << "no PulseAudio server can start here: " << why;
  }

  // The dropped manager's thread releases its stream before the server goes.
  void TearDown() override { EXPECT_TRUE(wait_audio_threads_ended(kPatience)); }

  static std::string name_containing(std::string_view part) {
    for (const auto& [name, is_default] : list_input_devices(kPatient)) {
      if (name.find(part) != std::string::npos) return name;
    }
    return {};
  }

  void expect_dead_after(const std::function<void()>& lose);

  std::unique_ptr<PulseServer> server_;
};

// Waits until the running recording holds at least `frames` frames.
bool wait_recorded(AudioManager& m, std::size_t frames) {
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    if (m.get_recent_samples(frames).size() >= frames) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(PulseMicrophone, ListsSourcesWithoutMonitorsAndMarksTheDefault) {
  auto reply = list_audio_devices(kPatient);
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->size(), 3U) << reply->dump();
  int defaults = 0;
  for (const auto& d : *reply) {
    EXPECT_EQ(d["name"].get<std::string>().find("Monitor"), std::string::npos);
    if (d["is_default"].get<bool>()) {
      ++defaults;
      EXPECT_EQ(d["name"], "Sine source at 440 Hz");
    }
  }
  EXPECT_EQ(defaults, 1);
  EXPECT_EQ((*reply)[1]["name"], "Null Input");
}

TEST_F(PulseMicrophone, RecordsAToneEndToEnd) {
  LogCapture logs;
  auto created = AudioManager::create(std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& m = **created;
  EXPECT_TRUE(logs.contains("Using input device: Sine source at 440 Hz"));
  EXPECT_TRUE(logs.contains("Audio config - Rate: 48000, Ch: 1, Fmt: F32"));
  EXPECT_TRUE(logs.contains("(hot standby)"));

  ASSERT_TRUE(m.start().has_value());
  ASSERT_TRUE(wait_recorded(m, 48000 * 3 / 2));
  EXPECT_TRUE(eventually([&] { return m.get_rms() > 0.01F; }));  // 100 ms for each answer
  EXPECT_GT(current_level(), 0.01F);
  auto wav = m.stop();
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  auto pcm = wav_samples(*wav);
  ASSERT_GE(pcm.size(), 16000U);
  const double seconds = static_cast<double>(pcm.size()) / 16000.0;
  EXPECT_NEAR(zero_crossings(pcm) / seconds, 880.0, 880.0 * 0.05);  // 440 Hz survives the resampling
  auto [lo, hi] = std::minmax_element(pcm.begin(), pcm.end());
  EXPECT_NEAR(std::max<int>(*hi, -*lo), 29195, 2);  // the loudest sample at about -1 dBFS
}

TEST_F(PulseMicrophone, StreamsChunksOfASixteenBitStereoSource) {
  LogCapture logs;
  auto created = AudioManager::create("Null Input");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& m = **created;
  EXPECT_TRUE(logs.contains("Audio config - Rate: 44100, Ch: 2, Fmt: I16"));
  auto [tx, rx] = make_channel<Chunk>();
  ASSERT_TRUE(m.start_with_streaming(std::move(tx)).has_value());
  std::vector<Chunk> chunks;
  Chunk c;
  // 20 chunks are 0.8 s of audio: enough for the stop to keep it.
  while (chunks.size() < 20 && rx.recv_for(kPatience, c) == RecvStatus::Item) chunks.push_back(c);
  ASSERT_EQ(chunks.size(), 20U);
  auto wav = m.stop();  // silence: kept whole, with its warning
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  EXPECT_TRUE(logs.contains("Audio is essentially silent"));
  RecvStatus st;
  while ((st = rx.recv_for(kPatience, c)) == RecvStatus::Item) chunks.push_back(c);
  EXPECT_EQ(st, RecvStatus::Closed);
  for (const auto& chunk : chunks) EXPECT_EQ(chunk.size(), 1280U);
}

TEST_F(PulseMicrophone, RecordsSpeechFromAPipeSource) {
  std::FILE* p = popen("espeak-ng --stdout 'Hold the key and speak, the words arrive in the window.'", "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::uint8_t> speech_wav;
  std::uint8_t buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) speech_wav.insert(speech_wav.end(), buf, buf + n);
  ASSERT_TRUE(pclose(p) == 0 && speech_wav.size() > 44 + 22050) << "espeak-ng (tools/deps/audio.txt) made no speech";
  const double speech_seconds = static_cast<double>(speech_wav.size() - 44) / 2.0 / 22050.0;

  const std::string voice = name_containing("voice.fifo");
  ASSERT_FALSE(voice.empty());
  auto created = AudioManager::create(voice);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& m = **created;
  ASSERT_TRUE(m.start().has_value());
  // Non-blocking, so a server that stopped reading fails the test instead of hanging it.
  int fd = ::open((server_->dir() / "voice.fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(write_all(fd, std::span<const std::uint8_t>(speech_wav).subspan(44)));
  ::close(fd);
  ASSERT_TRUE(wait_recorded(m, (speech_wav.size() - 44) / 2));
  auto wav = m.stop();
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  auto pcm = wav_samples(*wav);
  const double kept = static_cast<double>(pcm.size()) / 16000.0;
  EXPECT_GT(kept, speech_seconds * 0.6);
  EXPECT_LT(kept, speech_seconds + 1.0);
  int loudest = 0;
  for (auto v : pcm) loudest = std::max(loudest, std::abs(static_cast<int>(v)));
  EXPECT_NEAR(loudest, 29195, 2);  // normalised to about -1 dBFS
}

TEST_F(PulseMicrophone, TheDeviceListComesFromTheCaptureAndFollowsTheServer) {
  auto created = AudioManager::create(std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  ASSERT_TRUE(eventually([] { return current_input_devices().has_value(); }));
  // Nothing may open a connection of its own while the capture has one.
  const DeviceListing none{[]() -> Result<std::unique_ptr<platform::MicrophoneHost>, std::string> {
                             ADD_FAILURE() << "a second connection was opened";
                             return unexpected(std::string("not wanted"));
                           },
                           kPatience};
  EXPECT_EQ(list_audio_devices(none)->size(), 3U);
  ASSERT_EQ(server_->pactl("load-module module-null-source source_name=extra"), 0);
  ASSERT_EQ(server_->pactl("set-default-source quiet"), 0);
  EXPECT_TRUE(eventually([&] {
    auto reply = list_audio_devices(none);
    if (reply->size() != 4U) return false;
    for (const auto& d : *reply) {
      if (d["is_default"].get<bool>() != (d["name"] == "Null Input")) return false;
    }
    return true;
  })) << list_audio_devices(none)->dump();
}

TEST_F(PulseMicrophone, AudioFromBeforeTheStartStaysOutOfTheRecording) {
  // What the source captured before the start, delivered already or still on its way, stays
  // out; everything after it is kept, to the last frame.
  const std::string voice = name_containing("voice.fifo");
  ASSERT_FALSE(voice.empty());
  auto created = AudioManager::create(voice);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& m = **created;
  int fd = ::open((server_->dir() / "voice.fifo").c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(write_all(fd, pcm_tone(1.3, 22050, 1000.0F)));  // before the press
  // The server has read it all, and part of it has reached the capture.
  ASSERT_TRUE(eventually([&] {
    int pending = 0;
    return ::ioctl(fd, FIONREAD, &pending) == 0 && pending == 0 && m.get_rms() > 0.1F;
  }));
  ASSERT_TRUE(m.start().has_value());
  ASSERT_TRUE(write_all(fd, pcm_tone(1.0, 22050, 300.0F)));  // after it
  ASSERT_TRUE(wait_recorded(m, 22050));
  ::close(fd);
  auto wav = m.stop();
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  auto pcm = wav_samples(*wav);
  EXPECT_NEAR(static_cast<double>(pcm.size()) / 16000.0, 1.0, 0.1);
  // The 1000 Hz tone from before the press is nowhere: the first 100 ms are the 300 Hz one.
  std::vector<std::int16_t> head(pcm.begin(), pcm.begin() + std::min<std::ptrdiff_t>(1600, pcm.size()));
  EXPECT_NEAR(zero_crossings(head) / 0.1, 600.0, 60.0);
}

TEST_F(PulseMicrophone, RemovedSourceMakesTheStreamDead) {
  expect_dead_after([&] { ASSERT_EQ(server_->pactl("unload-module module-sine-source"), 0); });
}

TEST_F(PulseMicrophone, EndedServerMakesTheStreamDead) {
  expect_dead_after([&] { server_.reset(); });
}

void PulseMicrophone::expect_dead_after(const std::function<void()>& lose) {
  LogCapture logs;
  auto created = AudioManager::create(std::nullopt);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  auto& m = **created;
  lose();
  Result<void, AudioError> r;
  for (auto until = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < until;) {
    r = m.start();
    if (!r) break;
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "Failed to build input stream: 音频设备已断开，请检查麦克风连接");
  EXPECT_TRUE(logs.contains("Audio stream error (device likely disconnected)"));
  auto stopped = m.stop();  // still answered: a short or empty recording, not a time-out
  ASSERT_FALSE(stopped.has_value());
  EXPECT_NE(stopped.error().kind, AudioError::Kind::ThreadError) << stopped.error().message();
}

TEST(CaptureFragment, StandbyFragmentsFollowTheServer) {
  using platform::CaptureLatency;
  struct Case {
    std::string_view name;
    CaptureLatency latency;
    std::string_view server;
    std::chrono::milliseconds fragment;
  } cases[] = {
      {"PulseAudio standby", CaptureLatency::Standby, "pulseaudio", 1000ms},
      {"PulseAudio live", CaptureLatency::Live, "pulseaudio", 10ms},
      {"PipeWire standby", CaptureLatency::Standby, "PulseAudio (on PipeWire 0.3.65)", 400ms},
      {"PipeWire live", CaptureLatency::Live, "PulseAudio (on PipeWire 0.3.65)", 10ms},
      {"a server that did not answer", CaptureLatency::Standby, "", 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::capture_fragment(c.latency, c.server), c.fragment);
  }
}

// The latency PipeWire's PulseAudio server gave the one capture stream, as pactl shows it
// ("19200/48000"); empty while there is none.
std::string capture_node_latency(const testing::PipeWireServer& server) {
  auto r = testing::run_process({"pactl", "--server", server.address(), "list", "source-outputs"}, 10s);
  const auto at = r.out.find("node.latency = \"");
  if (at == std::string::npos) return {};
  const auto from = at + 16;
  return r.out.substr(from, r.out.find('"', from) - from);
}

// On PipeWire the standby stream asks for fragments its graph serves cheaply, a recording for
// live ones, and the hot standby still hands a recording over.
TEST(PipeWireMicrophone, StandbyAndLiveFragmentsOnItsPulseAudioServer) {
  std::string why;
  auto server = testing::PipeWireServer::start(why);
  if (!server) GTEST_SKIP() << "no PipeWire server can start here: " << why;
  {
    auto created = AudioManager::create(std::nullopt);
    ASSERT_TRUE(created.has_value()) << created.error().message();
    auto& m = **created;
    std::string latency;
    EXPECT_TRUE(eventually([&] { return (latency = capture_node_latency(*server)) == "19200/48000"; })) << latency;
    ASSERT_TRUE(m.start().has_value());
    EXPECT_TRUE(eventually([&] { return (latency = capture_node_latency(*server)) == "480/48000"; })) << latency;
    ASSERT_TRUE(wait_recorded(m, 48000 / 2));
    auto wav = m.stop();
    ASSERT_TRUE(wav.has_value()) << wav.error().message();
    EXPECT_GE(wav_samples(*wav).size(), 8000U);
    EXPECT_TRUE(eventually([&] { return (latency = capture_node_latency(*server)) == "19200/48000"; })) << latency;
  }
  EXPECT_TRUE(wait_audio_threads_ended(kPatience));
}

}  // namespace
}  // namespace marlune::audio
