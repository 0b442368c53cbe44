#pragma once

#include <string>

namespace marlune::audio {

// The microphone's failures. `message()` is the text callers log and show.
struct AudioError {
  enum class Kind { NoInputDevice, DefaultConfig, BuildStream, EncodeWav, ThreadError, TooShort };

  Kind kind = Kind::ThreadError;
  std::string detail;        // the text of every kind but NoInputDevice and TooShort
  float min_seconds = 0.0F;  // TooShort only

  static AudioError no_input_device() { return {Kind::NoInputDevice, {}, 0.0F}; }
  static AudioError default_config(std::string d) { return {Kind::DefaultConfig, std::move(d), 0.0F}; }
  static AudioError build_stream(std::string d) { return {Kind::BuildStream, std::move(d), 0.0F}; }
  static AudioError encode_wav(std::string d) { return {Kind::EncodeWav, std::move(d), 0.0F}; }
  static AudioError thread_error(std::string d) { return {Kind::ThreadError, std::move(d), 0.0F}; }
  static AudioError too_short(float seconds) { return {Kind::TooShort, {}, seconds}; }

  // A start refused because the stream died (the device went away).
  static AudioError disconnected();

  std::string message() const;
  bool operator==(const AudioError&) const = default;
};

// Whether `e` is the refusal of a start on a dead stream: the device may be back, and a fresh
// manager may open it.
bool is_disconnected(const AudioError& e);

}  // namespace marlune::audio
