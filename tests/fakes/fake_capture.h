#pragma once

// An audio thread that answers the manager at once from a script, for tests of what drives the
// microphone: starts succeed or fail, a streaming start sends the scripted frames and keeps the
// frame queue open until the stop, a stop answers the scripted recording or error.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <functional>
#include <vector>

#include "audio/capture.h"

namespace marlune::testing {

class FakeCapture {
 public:
  struct Script {
    std::optional<audio::AudioError> start_error;
    std::chrono::milliseconds start_delay{0};
    // Sent on the frame queue right after a streaming start.
    std::vector<std::vector<std::uint8_t>> frames;
    Result<audio::WavBytes, audio::AudioError> stop_result = audio::WavBytes(3200, 0);
    // How long a stop (not a discard) takes to answer, as encoding a long recording would.
    std::chrono::milliseconds stop_delay{0};
    // Runs on the audio thread before a discard is answered (may block).
    std::function<void()> on_discard = nullptr;
  };

  FakeCapture() = default;
  explicit FakeCapture(Script script) { s_->script = std::move(script); }

  // A manager over this script's audio thread.
  std::unique_ptr<audio::AudioManager> manager() {
    auto m = audio::AudioManager::create_with_thread(body());
    return m ? std::move(*m) : nullptr;
  }

  void set_script(Script script) {
    std::lock_guard lock(s_->mutex);
    s_->script = std::move(script);
  }
  int starts() const { return counter(&State::starts); }
  int streaming_starts() const { return counter(&State::streaming_starts); }
  int stops() const { return counter(&State::stops); }
  int discards() const { return counter(&State::discards); }

 private:
  struct State {
    std::mutex mutex;
    Script script;
    int starts = 0;
    int streaming_starts = 0;
    int stops = 0;
    int discards = 0;
  };

  int counter(int State::*field) const {
    std::lock_guard lock(s_->mutex);
    return (*s_).*field;
  }

  audio::AudioThreadBody body() {
    return [s = s_](Receiver<audio::AudioRequest> requests, std::shared_ptr<audio::ResponseQueue> responses) {
      responses->send({0, audio::response::Initialized{}});
      std::optional<audio::ChunkSender> sender;
      audio::AudioRequest req;
      while (requests.recv(req) == RecvStatus::Item) {
        Script script;
        {
          std::lock_guard lock(s->mutex);
          script = s->script;
        }
        if (std::holds_alternative<audio::command::Shutdown>(req.command)) break;
        if (std::holds_alternative<audio::command::GetRms>(req.command)) {
          responses->send({req.id, audio::response::Rms{0.0F}});
        } else if (std::holds_alternative<audio::command::GetRecentSamples>(req.command)) {
          responses->send({req.id, audio::response::Samples{}});
        } else if (auto* stop = std::get_if<audio::command::StopCapture>(&req.command)) {
          {
            std::lock_guard lock(s->mutex);
            ++(stop->discard ? s->discards : s->stops);
          }
          sender.reset();  // the frame queue ends with the recording
          if (stop->discard) {
            if (script.on_discard) script.on_discard();
            responses->send({req.id, audio::response::Stopped{audio::WavBytes()}});
            continue;
          }
          std::this_thread::sleep_for(script.stop_delay);
          responses->send({req.id, audio::response::Stopped{script.stop_result}});
        } else {
          auto* streaming = std::get_if<audio::command::StartCaptureWithStreaming>(&req.command);
          {
            std::lock_guard lock(s->mutex);
            ++(streaming ? s->streaming_starts : s->starts);
          }
          std::this_thread::sleep_for(script.start_delay);
          if (script.start_error) {
            responses->send({req.id, audio::response::Error{*script.start_error}});
            continue;
          }
          if (streaming) {
            sender.emplace(std::move(streaming->chunks));
            for (const auto& f : script.frames) sender->send(f);
          }
          responses->send({req.id, audio::response::Started{}});
        }
      }
    };
  }

  std::shared_ptr<State> s_ = std::make_shared<State>();
};

}  // namespace marlune::testing
