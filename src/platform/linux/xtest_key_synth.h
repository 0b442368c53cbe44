#pragma once

// Key events synthesized with XTest on a private Xlib connection.

#include <memory>
#include <optional>
#include <string>

#include "platform/key_synth.h"

namespace marlune::platform::linux {

class XTestKeySynth final : public KeySynth {
 public:
  // Any thread; connects on first use (and again after a failed connect) to `display_name`,
  // or to $DISPLAY when empty.
  static std::shared_ptr<XTestKeySynth> create(std::optional<std::string> display_name = std::nullopt);
  ~XTestKeySynth() override;
  XTestKeySynth(const XTestKeySynth&) = delete;
  XTestKeySynth& operator=(const XTestKeySynth&) = delete;

  Result<void, std::string> send(Key key, KeyAction action) override;
  Result<std::vector<std::string>, std::string> release_held_modifiers() override;

 private:
  struct Impl;
  explicit XTestKeySynth(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::platform::linux
