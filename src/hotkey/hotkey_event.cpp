/*
 * Names a HotkeyEvent for log lines by using its value as an index into a table, whose order must
 * follow the enumerators.
 */
#include "hotkey/hotkey_event.h"

#include <array>

namespace marlune::hotkey {

std::string_view debug_name(HotkeyEvent e) {
  static constexpr std::array<std::string_view, 9> names = {
      "StartRecording",         "StopRecording",        "CancelRecording",
      "LongRecordStarted",      "StartCommandRecording", "StopCommandRecording",
      "CancelCommandRecording", "RecordingConfirmed",    "EscapeCancel"};
  return names[static_cast<std::size_t>(e)];
}

}  // namespace marlune::hotkey
