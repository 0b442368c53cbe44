#pragma once

#include <cstdint>
#include <string_view>

namespace marlune::hotkey {

// What a trigger-key gesture means; the listener produces them, the dispatcher acts on them.
enum class HotkeyEvent : std::uint8_t {
  StartRecording,
  StopRecording,
  CancelRecording,
  LongRecordStarted,
  StartCommandRecording,
  StopCommandRecording,
  CancelCommandRecording,
  RecordingConfirmed,
  EscapeCancel,
};

// The variant name ("StartRecording"), as log lines write it.
std::string_view debug_name(HotkeyEvent e);

}  // namespace marlune::hotkey
