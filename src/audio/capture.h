#pragma once

// The microphone in hot standby: one audio thread per manager opens the input device once and
// keeps its stream running, in large fragments while nobody records; a recording clears the
// buffers, flips a flag and asks for small fragments. Other threads talk to the audio thread
// through the manager: one request, one answer, each with a time-out.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "audio/audio_error.h"
#include "audio/streaming_flush.h"
#include "common/channel.h"
#include "common/clock.h"
#include "common/result.h"
#include "platform/microphone.h"

namespace marlune::audio {

using WavBytes = std::vector<std::uint8_t>;

namespace command {
struct StartCapture {};
struct StartCaptureWithStreaming {
  ChunkSender chunks;
};
struct StopCapture {
  // Drops the recording unencoded; the answer carries an empty recording.
  bool discard = false;
};
struct GetRms {};
struct GetRecentSamples {
  std::size_t count = 0;
};
struct Shutdown {};
}  // namespace command
using AudioCommand = std::variant<command::StartCapture, command::StartCaptureWithStreaming, command::StopCapture,
                                  command::GetRms, command::GetRecentSamples, command::Shutdown>;

namespace response {
struct Initialized {};
struct Started {};
struct Stopped {
  Result<WavBytes, AudioError> wav;
};
struct Rms {
  float value = 0.0F;
};
struct Samples {
  std::vector<float> samples;
};
struct Error {
  AudioError error;
};
}  // namespace response
using AudioResponse = std::variant<response::Initialized, response::Started, response::Stopped, response::Rms,
                                   response::Samples, response::Error>;

// Requests and answers carry the number of the request, so an answer that comes after its
// request timed out is recognised and dropped instead of answering the next one.
struct AudioRequest {
  std::uint64_t id = 0;
  AudioCommand command;
};
struct NumberedResponse {
  std::uint64_t id = 0;  // 0 answers the start-up
  AudioResponse response;
};

// The audio thread's side of the answers. The manager waits on it with its own clock.
class ResponseQueue {
 public:
  // The stream died: starts are refused from now on. Any thread.
  void report_stream_dead() { stream_dead_.store(true); }
  bool stream_dead() const { return stream_dead_.load(); }

  // False when the manager is gone.
  bool send(NumberedResponse r);
  // The audio thread has ended: waiters stop waiting.
  void close();
  // The manager is gone: sends fail.
  void abandon();

  // Waits until the answer to `id` arrives, the thread ends, `deadline` passes or `stop` is
  // requested; answers to older requests are dropped on the way.
  std::optional<AudioResponse> wait_for(std::uint64_t id, Clock& clock, Clock::time_point deadline,
                                        std::stop_token stop = {});

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<NumberedResponse> items_;
  bool closed_ = false;
  bool abandoned_ = false;
  std::atomic<bool> stream_dead_{false};
};

// What runs on the audio thread; tests may put a scripted thread in its place.
using AudioThreadBody = std::function<void(Receiver<AudioRequest> requests, std::shared_ptr<ResponseQueue> responses)>;

// The real audio thread over the given microphone host.
AudioThreadBody audio_thread_body(std::optional<std::string> preferred_name, platform::MicrophoneHostFactory host);

class AudioManager {
 public:
  class PendingDiscard;

  // Opens the preferred microphone (by name; absent: the system default) on the system's sound
  // server. Waits at most 5 s for the audio thread. The device opens under the caller's stop
  // token (current_stop_token): a stop ends the wait at once, and the audio thread's open with it.
  static Result<std::unique_ptr<AudioManager>, AudioError> create(std::optional<std::string> preferred_name);
  static Result<std::unique_ptr<AudioManager>, AudioError> create(std::optional<std::string> preferred_name,
                                                                  platform::MicrophoneHostFactory host,
                                                                  Clock& clock = steady_clock());
  static Result<std::unique_ptr<AudioManager>, AudioError> create_with_thread(AudioThreadBody body,
                                                                              Clock& clock = steady_clock());

  // Tells the audio thread to shut down and returns at once.
  ~AudioManager();
  AudioManager(const AudioManager&) = delete;
  AudioManager& operator=(const AudioManager&) = delete;

  // Each call blocks until the answer or its time-out: 2 s for the starts, 10 s for the stop,
  // 100 ms for the level and the samples.
  Result<void, AudioError> start();
  Result<void, AudioError> start_with_streaming(ChunkSender chunks);
  Result<WavBytes, AudioError> stop();
  // Any thread but the main one; waits at most 10 s. Ends the capture and drops what it
  // recorded without resampling or encoding it (a cancel).
  Result<void, AudioError> discard();
  // Any thread but the main one. The discard's request is sent before this returns, so the audio
  // thread serves it before any request made later; its answer is waited for by the result's
  // wait(), which the same thread calls while the manager lives. Waits for a request in flight
  // (at most 10 s).
  PendingDiscard begin_discard();
  float get_rms();
  std::vector<float> get_recent_samples(std::size_t count);
  // Any thread; never waits. Whether the stream died (the device went away). A manager is not repaired:
  // its owner drops it and opens the device with a new one.
  bool stream_dead() const { return responses_->stream_dead(); }

 private:
  AudioManager(Sender<AudioRequest> commands, std::shared_ptr<ResponseQueue> responses, Clock& clock);
  std::optional<AudioResponse> request(AudioCommand command, Clock::duration timeout, bool& sent);
  // Either start command; the answer as start() gives it.
  Result<void, AudioError> request_start(AudioCommand command);

  Sender<AudioRequest> command_tx_;
  std::shared_ptr<ResponseQueue> responses_;
  Clock& clock_;
  std::mutex request_mutex_;  // one request at a time
  std::uint64_t next_id_ = 1;
};

// A discard sent and not answered yet; it holds the manager's request lock until wait().
class AudioManager::PendingDiscard {
 public:
  PendingDiscard(PendingDiscard&&) = default;
  PendingDiscard& operator=(PendingDiscard&&) = default;
  // Waits at most 10 s for the answer; once.
  Result<void, AudioError> wait();

 private:
  friend class AudioManager;
  PendingDiscard(AudioManager& manager, std::unique_lock<std::mutex> lock, std::uint64_t id, bool sent)
      : manager_(&manager), lock_(std::move(lock)), id_(id), sent_(sent) {}
  AudioManager* manager_;
  std::unique_lock<std::mutex> lock_;
  std::uint64_t id_;
  bool sent_;
};

// Waits until every audio thread and flush worker of dropped managers has ended; false on the
// time-out. For an orderly exit and for tests: dropping a manager never waits.
bool wait_audio_threads_ended(std::chrono::milliseconds timeout);

// The newest level of the live microphone (RMS of the last 1024 raw samples), 0.0 when no
// manager runs. Asking keeps the newest manager's capture live for 2 s, so that a level display
// follows the voice. Never waits: for callers that must not block, such as the main thread.
float current_level();

// The input devices as the newest manager's connection to the sound server last saw them (it
// follows the server's announcements); nullopt when no manager runs or its host cannot watch.
// Never waits.
std::optional<platform::DeviceSnapshot> current_input_devices();

// Whether any manager is recording now.
bool capture_running();

// A registered callback; dropping the handle unregisters it (waiting for a call that is
// running).
class CaptureSubscription {
 public:
  CaptureSubscription() = default;
  explicit CaptureSubscription(std::uint64_t id) : id_(id) {}
  CaptureSubscription(CaptureSubscription&& o) noexcept : id_(std::exchange(o.id_, 0)) {}
  CaptureSubscription& operator=(CaptureSubscription&& o) noexcept;
  ~CaptureSubscription();

 private:
  std::uint64_t id_ = 0;
};

// Runs a callback after every capture start of any manager, on that manager's audio thread:
// keep it short and non-blocking.
[[nodiscard]] CaptureSubscription on_capture_started(std::function<void()> fn);

// Any thread. Runs a callback when a manager whose stream died is not recording and the sound server
// offers the device it would open again (the preferred microphone, else a default input): its
// owner may replace it now instead of at the next start. Once per manager, on the sound
// server's thread or the audio thread: keep it short and non-blocking.
[[nodiscard]] CaptureSubscription on_device_returned(std::function<void()> fn);

}  // namespace marlune::audio
