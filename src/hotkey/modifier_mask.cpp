/*
 * Sends the mask key once per press of a modifier that can start a gesture. on_event() drops
 * everything but lone-tap modifiers and notes their presses and releases in held_. For a new press
 * it asks is_gesture_key(), which reads the live configuration, and then lets unwanted_ and grab_
 * veto the send.
 */
#include "hotkey/modifier_mask.h"

#include <algorithm>

#include "common/log.h"

namespace marlune::hotkey {
namespace {

using log::hotkey_log;

bool lists(settings::TriggerKey k, std::uint32_t keysym) {
  const auto keys = settings::listener_keys(k);
  return std::find(keys.begin(), keys.end(), keysym) != keys.end();
}

}  // namespace

ModifierMask::ModifierMask(std::shared_ptr<SharedHotkeyConfig> config, std::shared_ptr<platform::KeySynth> keys,
                           std::function<bool()> unwanted, std::shared_ptr<platform::KeyboardGrab> grab)
    : config_(std::move(config)), keys_(std::move(keys)), unwanted_(std::move(unwanted)), grab_(std::move(grab)) {}

bool ModifierMask::is_gesture_key(std::uint32_t keysym) const {
  if (lists(config_->trigger_key.get(), keysym)) return true;
  const bool dedicated = config_->command_mode_enabled.load() &&
                         config_->command_activation.get() == settings::CommandActivationMode::DedicatedKey;
  return dedicated && lists(config_->command_key.get(), keysym);
}

void ModifierMask::on_event(const platform::KeyEvent& e) {
  if (e.kind != platform::KeyEvent::Kind::Key || e.keysym == 0 || !platform::is_lone_tap_modifier(e.keysym)) return;
  if (!e.pressed) {
    held_.erase(e.keysym);
    return;
  }
  // The insert must run first: held_ then follows other modifiers too, and a key repeat finds its
  // entry present and sends no second mask.
  if (!held_.insert(e.keysym).second || !is_gesture_key(e.keysym) || !keys_) return;  // repeat, or not ours
  if (unwanted_ && unwanted_()) return;
  // A grab query without an answer counts as a free keyboard, so the mask is still sent.
  if (grab_)
    if (auto held = grab_->held_by_another_client(); held && *held) return;
  auto pressed = keys_->send(platform::Key::Mask, platform::KeyAction::Press);
  if (pressed) pressed = keys_->send(platform::Key::Mask, platform::KeyAction::Release);
  if (!pressed) hotkey_log().warn("Could not mask {}: {}", platform::key_name(e.keysym), pressed.error());
}

}  // namespace marlune::hotkey
