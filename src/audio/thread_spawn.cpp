#include "audio/thread_spawn.h"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <thread>

#include "audio/capture.h"
#include "common/log.h"

namespace marlune::audio {
namespace {

std::mutex g_mutex;
std::condition_variable g_ended;
std::size_t g_running = 0;

}  // namespace

void spawn_detached(std::function<void()> fn) {
  {
    std::lock_guard lock(g_mutex);
    ++g_running;
  }
  try {
    std::thread([fn = std::move(fn)]() mutable {
      // An escaping exception would end the whole program; it ends this thread alone, and the
      // manager's requests then fail as for any ended thread.
      try {
        fn();
      } catch (const std::exception& e) {
        log::get("marlune_lib::audio::capture").error("Audio worker thread crashed: {}", e.what());
      } catch (...) {
        log::get("marlune_lib::audio::capture").error("Audio worker thread crashed: {}", "Unknown panic");
      }
      fn = nullptr;  // what the thread held goes before it counts as ended
      std::lock_guard lock(g_mutex);
      --g_running;
      g_ended.notify_all();
    }).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

bool wait_audio_threads_ended(std::chrono::milliseconds timeout) {
  std::unique_lock lock(g_mutex);
  return g_ended.wait_for(lock, timeout, [] { return g_running == 0; });
}

}  // namespace marlune::audio
