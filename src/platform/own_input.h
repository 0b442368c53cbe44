#pragma once

#include <chrono>

namespace marlune::platform {

// How long after our own key synthesis an XTest event still counts as ours.
inline constexpr std::chrono::milliseconds kOwnInputGrace{500};

// Any thread; never blocks. Called around every key this process synthesizes.
void mark_own_synthesized_input();
// Any thread. True within kOwnInputGrace of the last mark.
bool own_synthesized_input_recent();

}  // namespace marlune::platform
