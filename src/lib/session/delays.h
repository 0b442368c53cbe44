#pragma once

#include <chrono>

namespace marlune::session {

// How long the island stays up after each ending of a dictation or a command.
inline constexpr std::chrono::milliseconds kErrorHide{3000};
inline constexpr std::chrono::milliseconds kHeldResultHide{3000};
inline constexpr std::chrono::milliseconds kDoneHide{2000};
inline constexpr std::chrono::milliseconds kPasteFailedHide{3200};

}  // namespace marlune::session
