/*
 * Remembers for each key code when it was last marked as this program's own input, and answers
 * whether that mark still lies within kOwnInputGrace. The atomic slots let marking and asking
 * happen on different threads.
 */
#include "platform/own_input.h"

#include <array>
#include <atomic>

namespace marlune::platform {
namespace {
// X key codes are 8 to 255.
std::array<std::atomic<std::chrono::steady_clock::rep>, 256> g_last_mark{};
}

void mark_own_synthesized_input(std::uint32_t keycode) {
  if (keycode >= g_last_mark.size()) return;
  g_last_mark[keycode].store(std::chrono::steady_clock::now().time_since_epoch().count());
}

bool own_synthesized_input_recent(std::uint32_t keycode) {
  if (keycode >= g_last_mark.size()) return false;
  const auto last = g_last_mark[keycode].load();
  // Zero means never marked.
  if (last == 0) return false;
  const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(last);
  return since <= kOwnInputGrace;
}

}  // namespace marlune::platform
