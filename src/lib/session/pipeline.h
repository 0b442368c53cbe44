#pragma once

// What the processing of one recording yields, and the recognition context it is sent with.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/marlune.h"
#include "context/context.h"
#include "hotword/hotword.h"

namespace marlune::session {

struct PipelineResult {
  std::string raw_text;
  std::string polished_text;
  std::string category_name;  // "Email" .. "General"; empty without a context
  bool operator==(const PipelineResult&) const = default;
};

// Every request of a dictation goes in this locale.
inline constexpr std::string_view kLocale = "zh-CN";

// "email", "chat", "code", "document", "general". Pure.
std::string scene_of(context::AppCategory category);
// The speech service's vocabulary table of a scene; any other text takes the general one. Pure.
std::string_view boosting_table_id(std::string_view scene);

// The context of a recognition: the scene of `context` ("general" without one), its window's
// process name and title, and the enabled hotwords in list order. Pure.
api::marlune::SttContext build_stt_context(const std::optional<context::DeepContext>& context,
                                           const std::vector<hotword::Hotword>& hotwords);

// The settings' time-out in seconds, bounded so no deadline arithmetic overflows. Pure.
std::chrono::seconds request_timeout(std::uint64_t api_timeout_secs);

// Whether a pipeline failure means the recording held no speech. Pure.
bool is_no_speech(std::string_view message);

}  // namespace marlune::session
