#pragma once

// Entry points with the knobs that tests turn.

#include <chrono>

#include "api/marlune.h"

namespace marlune::api::marlune::detail {

struct StreamTuning {
  // How long results are awaited after "stop", beyond the time-out.
  std::chrono::seconds result_grace{60};
};

Result<SttResult, std::string> transcribe_stream_tuned(::marlune::Receiver<Frame> frames, std::string_view ws_url,
                                                       std::string_view user_id, SttContext context,
                                                       std::chrono::seconds timeout, PartialCallback on_partial,
                                                       StreamTuning tuning);

}  // namespace marlune::api::marlune::detail
