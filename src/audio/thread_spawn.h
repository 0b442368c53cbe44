#pragma once

#include <chrono>
#include <functional>

namespace marlune::audio {

// Starts a detached thread of this module (audio threads, flush workers); not being able to
// start one is fatal.
void spawn_detached(std::function<void()> fn);

}  // namespace marlune::audio
