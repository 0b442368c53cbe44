#pragma once

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>
#include <utility>

namespace marlune::audio {

// Starts a detached thread; not being able to start one is fatal.
template <class F>
void spawn_detached(F&& fn) {
  try {
    std::thread(std::forward<F>(fn)).detach();
  } catch (const std::exception&) {
    std::fputs("failed to spawn thread\n", stderr);
    std::exit(101);
  }
}

}  // namespace marlune::audio
