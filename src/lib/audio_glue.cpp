#include "lib/audio_glue.h"

#include "common/log.h"
#include "lib/app_state.h"

namespace marlune {

void recreate_audio_manager(AppState&, const std::optional<std::string>&) {
  log::app().warn("Failed to create AudioManager with new mic (will retry on recording): {}",
                  "audio capture is not available in this build");
}

}  // namespace marlune
