#include "platform/own_input.h"

#include <atomic>

namespace marlune::platform {
namespace {
std::atomic<std::chrono::steady_clock::rep> g_last_mark{0};
}

void mark_own_synthesized_input() { g_last_mark.store(std::chrono::steady_clock::now().time_since_epoch().count()); }

bool own_synthesized_input_recent() {
  const auto last = g_last_mark.load();
  if (last == 0) return false;
  const auto since = std::chrono::steady_clock::now().time_since_epoch() - std::chrono::steady_clock::duration(last);
  return since <= kOwnInputGrace;
}

}  // namespace marlune::platform
