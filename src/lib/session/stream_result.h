#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace marlune::session {

// The streamed transcript of one dictation. Its bridge writes only this, and only that
// dictation's stop reads it, so a bridge that outlives its dictation cannot touch a later one.
struct StreamResult {
  std::mutex mutex;
  std::condition_variable cv;
  std::string text;   // the final transcript; empty after a failure
  bool done = false;  // the bridge has ended (under `mutex`)
  // The stream still runs; cleared by the bridge at its end and by a cancel.
  std::atomic<bool> active{true};
  // The dictation has let go of it (stopped waiting, or cancelled): its partials go nowhere.
  std::atomic<bool> abandoned{false};
};

}  // namespace marlune::session
