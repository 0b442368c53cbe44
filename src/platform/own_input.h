#pragma once

#include <chrono>
#include <cstdint>

namespace marlune::platform {

// How long after our own key synthesis an XTest event of the same key still counts as ours.
inline constexpr std::chrono::milliseconds kOwnInputGrace{500};

// Any thread; never blocks. Called around every key event this process synthesizes, with the
// key's code.
void mark_own_synthesized_input(std::uint32_t keycode);
// Any thread. True within kOwnInputGrace of the last mark of `keycode`: other keys synthesized
// meanwhile (a remote desktop, an on-screen keyboard, a test driving the trigger) stay the user's.
bool own_synthesized_input_recent(std::uint32_t keycode);

}  // namespace marlune::platform
