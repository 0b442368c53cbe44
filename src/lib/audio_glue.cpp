#include "lib/audio_glue.h"

#include "common/log.h"
#include "lib/app_state.h"

namespace marlune {

void recreate_audio_manager(AppState& state, const std::optional<std::string>& microphone) {
  auto slot = state.audio_manager.lock();
  // The old capture thread is told to shut down before the new one opens the device.
  slot->reset();
  auto created = audio::AudioManager::create(microphone);
  if (created) {
    *slot = std::move(*created);
    log::app().info("AudioManager recreated with new microphone");
  } else {
    log::app().warn("Failed to create AudioManager with new mic (will retry on recording): {}",
                    created.error().message());
  }
}

}  // namespace marlune
