// The manager's side of the audio thread: numbered requests, answers within their time-outs.

#include <chrono>

#include "audio/capture.h"
#include "audio/thread_spawn.h"
#include "common/log.h"
#include "common/stop_scope.h"

namespace marlune::audio {
namespace {

using namespace std::chrono_literals;

// Callers' threads turn each operation into a numbered request on a channel, then sleep on a
// shared queue until the answer with the same number turns up. A lock held from taking the number
// to the end of the wait keeps requests strictly in sequence, which lets the queue discard lower
// numbers as late answers. Creation spawns a detached thread and waits for answer 0; destruction
// sends a last request and leaves without waiting, so the queue is shared and can outlive the
// manager.
constexpr auto kInitTimeout = 5s;
constexpr auto kStartTimeout = 2s;
constexpr auto kStopTimeout = 10s;
constexpr auto kQueryTimeout = 100ms;

using log::capture_log;

}  // namespace

bool ResponseQueue::send(NumberedResponse r) {
  std::lock_guard lock(mutex_);
  // The thread's start-up relies on this false: when its Initialized answer is refused, it ends
  // without serving requests.
  if (abandoned_) return false;
  items_.push_back(std::move(r));
  cv_.notify_all();
  return true;
}

void ResponseQueue::close() {
  std::lock_guard lock(mutex_);
  // Queued answers stay readable. A failed start-up sends its error and then closes, and the
  // creator still gets that error because the waiter looks at the items before this flag.
  closed_ = true;
  cv_.notify_all();
}

void ResponseQueue::abandon() {
  std::lock_guard lock(mutex_);
  abandoned_ = true;
  // Wakes nobody, so it must come when no thread is inside wait_for().
  items_.clear();
}

std::optional<AudioResponse> ResponseQueue::wait_for(std::uint64_t id, Clock& clock, Clock::time_point deadline,
                                                     std::stop_token stop) {
  // Before the lock, so that it goes after the lock is released: it takes the lock itself.
  std::stop_callback wake(stop, [this] {
    // Without the lock, a stop that lands between the waiter's check and its sleep would notify
    // nobody, and the waiter would sleep on to its deadline.
    std::lock_guard guard(mutex_);
    cv_.notify_all();
  });
  std::unique_lock lock(mutex_);
  std::optional<AudioResponse> found;
  auto ready = [&] {
    // The predicate takes the answer out of the queue, so a repeated call must remember that it
    // already succeeded.
    if (found) return true;
    // Relies on answers being queued in rising order. Waiting for 7 with 5 and 7 queued drops 5
    // and returns 7; an 8 at the front would stay.
    while (!items_.empty() && items_.front().id <= id) {
      NumberedResponse r = std::move(items_.front());
      items_.pop_front();
      if (r.id == id) {
        found = std::move(r.response);
        return true;
      }
      // A late answer to a request that already gave up.
    }
    return closed_ || stop.stop_requested();
  };
  clock.wait_until(lock, cv_, deadline, ready);
  // One last look under the same lock, so an answer that arrived just as the wait ended is still
  // taken.
  ready();
  return found;
}

AudioManager::AudioManager(Sender<AudioRequest> commands, std::shared_ptr<ResponseQueue> responses, Clock& clock)
    : command_tx_(std::move(commands)), responses_(std::move(responses)), clock_(clock) {}

Result<std::unique_ptr<AudioManager>, AudioError> AudioManager::create(std::optional<std::string> preferred_name) {
  return create(std::move(preferred_name), &platform::open_microphone_host);
}

Result<std::unique_ptr<AudioManager>, AudioError> AudioManager::create(std::optional<std::string> preferred_name,
                                                                       platform::MicrophoneHostFactory host,
                                                                       Clock& clock) {
  return create_with_thread(audio_thread_body(std::move(preferred_name), std::move(host)), clock);
}

Result<std::unique_ptr<AudioManager>, AudioError> AudioManager::create_with_thread(AudioThreadBody body,
                                                                                   Clock& clock) {
  const auto stop = current_stop_token();
  if (stop.stop_requested()) return unexpected(AudioError::thread_error("Audio thread initialization cancelled"));
  auto [commands, requests] = make_channel<AudioRequest>();
  auto responses = std::make_shared<ResponseQueue>();
  // std::function needs a copyable callable: the receiver travels in a shared holder.
  auto holder = std::make_shared<Receiver<AudioRequest>>(std::move(requests));
  spawn_detached([body = std::move(body), holder, responses, stop]() mutable {
    // A quit that stops the creator ends the device's open too, so the thread ends with it.
    StopScope scope(stop);
    body(std::move(*holder), responses);
  });

  // Number 0 is free for the start-up because next_id_ begins at 1.
  auto first = responses->wait_for(0, clock, clock.now() + kInitTimeout, stop);
  std::optional<AudioError> failure;
  // A device that opened just as the stop came is not wanted either.
  if (stop.stop_requested()) {
    failure = AudioError::thread_error("Audio thread initialization cancelled");
  } else if (!first) {
    failure = AudioError::thread_error("Audio thread initialization timeout");
  } else if (auto* error = std::get_if<response::Error>(&*first)) {
    failure = error->error;
  } else if (!std::holds_alternative<response::Initialized>(*first)) {
    failure = AudioError::thread_error("Unexpected initialization response");
  }
  if (failure) {
    // A thread that is still starting finds both channels closed and ends.
    responses->abandon();
    return unexpected(*failure);
  }
  capture_log().info("AudioManager created (stream hot, ready for instant capture)");
  // The constructor is private, so std::make_unique could not call it.
  return std::unique_ptr<AudioManager>(new AudioManager(std::move(commands), std::move(responses), clock));
}

AudioManager::~AudioManager() {
  capture_log().info("AudioManager dropping, sending shutdown command");
  // Takes a number without request_mutex_, so no other call and no PendingDiscard may still be
  // using the manager. Requests already in the channel are served before this one.
  command_tx_.send(AudioRequest{next_id_++, command::Shutdown{}});
  responses_->abandon();
}

std::optional<AudioResponse> AudioManager::request(AudioCommand command, Clock::duration timeout, bool& sent) {
  std::lock_guard lock(request_mutex_);
  // Numbered and sent under one lock, so channel order matches number order. The deadline is set
  // only once the lock is held: a get_rms() queued behind one stop() can take that stop's 10 s
  // plus its own 100 ms.
  const std::uint64_t id = next_id_++;
  sent = command_tx_.send(AudioRequest{id, std::move(command)});
  // `sent` lets the caller tell a closed channel from a missing answer, as both return nullopt.
  if (!sent) return std::nullopt;
  return responses_->wait_for(id, clock_, clock_.now() + timeout);
}

Result<void, AudioError> AudioManager::request_start(AudioCommand command) {
  bool sent = false;
  auto r = request(std::move(command), kStartTimeout, sent);
  if (!sent) return unexpected(AudioError::thread_error("Failed to send start command"));
  if (r && std::holds_alternative<response::Started>(*r)) return {};
  if (r && std::holds_alternative<response::Error>(*r)) return unexpected(std::get<response::Error>(*r).error);
  // A time-out ends here too. The request is not withdrawn, so the audio thread may still start
  // the capture afterwards.
  return unexpected(AudioError::thread_error("Unexpected response"));
}

Result<void, AudioError> AudioManager::start() { return request_start(command::StartCapture{}); }

Result<void, AudioError> AudioManager::start_with_streaming(ChunkSender chunks) {
  return request_start(command::StartCaptureWithStreaming{std::move(chunks)});
}

Result<WavBytes, AudioError> AudioManager::stop() {
  bool sent = false;
  auto r = request(command::StopCapture{}, kStopTimeout, sent);
  if (!sent) return unexpected(AudioError::thread_error("Failed to send stop command"));
  // Stopped holds a Result itself, so a failure to finish the recording reaches the caller through
  // this line.
  if (r && std::holds_alternative<response::Stopped>(*r)) return std::move(std::get<response::Stopped>(*r).wav);
  if (r && std::holds_alternative<response::Error>(*r)) return unexpected(std::get<response::Error>(*r).error);
  return unexpected(AudioError::thread_error("Timeout waiting for response"));
}

Result<void, AudioError> AudioManager::discard() { return begin_discard().wait(); }

AudioManager::PendingDiscard AudioManager::begin_discard() {
  std::unique_lock lock(request_mutex_);
  const std::uint64_t id = next_id_++;
  const bool sent = command_tx_.send(AudioRequest{id, command::StopCapture{true}});
  // The lock moves into the result, which keeps other requests out until the answer has been
  // waited for, even when the send failed.
  return PendingDiscard(*this, std::move(lock), id, sent);
}

Result<void, AudioError> AudioManager::PendingDiscard::wait() {
  std::optional<AudioResponse> r;
  // A second call no longer owns the lock, so it skips the wait and returns an error.
  if (sent_ && lock_.owns_lock()) {
    auto& clock = manager_->clock_;
    r = manager_->responses_->wait_for(id_, clock, clock.now() + kStopTimeout);
  }
  if (lock_.owns_lock()) lock_.unlock();
  if (!sent_) return unexpected(AudioError::thread_error("Failed to send stop command"));
  // The payload is ignored, since a discard answers with an empty recording.
  if (r && std::holds_alternative<response::Stopped>(*r)) return {};
  if (r && std::holds_alternative<response::Error>(*r)) return unexpected(std::get<response::Error>(*r).error);
  return unexpected(AudioError::thread_error("Timeout waiting for response"));
}

float AudioManager::get_rms() {
  bool sent = false;
  auto r = request(command::GetRms{}, kQueryTimeout, sent);
  if (r && std::holds_alternative<response::Rms>(*r)) return std::get<response::Rms>(*r).value;
  // A failed send, a time-out and real silence all read as 0.0.
  return 0.0F;
}

std::vector<float> AudioManager::get_recent_samples(std::size_t count) {
  bool sent = false;
  auto r = request(command::GetRecentSamples{count}, kQueryTimeout, sent);
  if (r && std::holds_alternative<response::Samples>(*r)) return std::move(std::get<response::Samples>(*r).samples);
  // Empty on failure. A success may also hold fewer than `count`: asking for 2048 with 500
  // buffered gives 500.
  return {};
}

}  // namespace marlune::audio
