#include "audio/thread_spawn.h"

#include "audio/capture.h"
#include "common/thread_group.h"

namespace marlune::audio {
namespace {

// Never destroyed: threads still running at exit count down on it.
ThreadGroup& audio_threads() {
  static auto* group = new ThreadGroup("Audio worker", "marlune_lib::audio::capture");
  return *group;
}

}  // namespace

// A crash ends the thread alone; the manager's requests then fail as for any ended thread.
void spawn_detached(std::function<void()> fn) { audio_threads().spawn(std::move(fn)); }

bool wait_audio_threads_ended(std::chrono::milliseconds timeout) { return audio_threads().wait_ended(timeout); }

}  // namespace marlune::audio
