// Command mode: the spoken instruction applied to the selection, its result pasted or held for
// the page, and the page commands that decide about a held result.

#include "api/marlune.h"
#include "common/log.h"
#include "lib/app_state.h"
#include "lib/island.h"
#include "lib/session/delays.h"
#include "lib/session/payloads.h"
#include "lib/session/session.h"

namespace marlune {

using session::kDoneHide;
using session::kErrorHide;
using session::kHeldResultHide;
using session::kPasteFailedHide;

// Pastes over the selection when a target text is held and at the cursor otherwise. command_branch
// leaves the target text set, so a later command_accept still replaces the same selection.
Result<void, std::string> DictationSession::paste_command_result(const std::string& text) {
  // The result takes the place of the selection it was made from.
  const auto placement = deps_.state->target_text.with([](auto& t) { return t.has_value(); })
                             ? injection::Placement::OverSelection
                             : injection::Placement::AtCursor;
  set_click_through(true);
  Result<void, std::string> outcome;
  try {
    if (auto pasted = deps_.inject(text, placement); !pasted) outcome = unexpected(pasted.error().message());
  } catch (const std::exception& e) {
    // A thrown std::exception becomes an ordinary failure, so click-through is still switched off
    // below and both callers handle one kind of error.
    outcome = unexpected(std::string(e.what()));
  }
  set_click_through(false);
  return outcome;
}

// Runs one command on a worker: joins the instruction, asks the server, publishes the result and
// then pastes or holds it. The shared mode flag doubles as the cancel signal, because cancel_all
// and command_discard clear it while the request blocks.
void DictationSession::command_branch(const session::PipelineResult& r) {
  auto& s = *deps_.state;
  // One copy serves the whole command, so the server address and the time-out belong together even
  // if the settings are edited meanwhile.
  const settings::Settings settings = s.settings.with([](auto& st) { return st; });
  const std::string instruction = s.onboarding_command_instruction.get();
  std::string spoken = r.raw_text;
  if (!instruction.empty()) {
    log::app().info("[onboarding] prepending command instruction: {} chars", instruction.size());
    // An instruction "翻译" and the speech "你好" give "翻译：你好". The joined text is what the page, the
    // server and the history receive.
    spoken = instruction + "：" + r.raw_text;
  }
  // Copied before the request, because a discard or a cancel can empty both shared slots while it
  // runs.
  const auto target = s.target_text.get();
  const auto source = s.target_source.get();
  emit("transcription-done", spoken);

  const std::string& server = settings.marlune_server_url;
  const auto cached = s.speech_session.get();
  const std::string token = cached ? cached->session_token : std::string();
  // No bootstrap is tried here: the token comes from the session that do_process_pipeline caches,
  // and without one the command ends.
  if (server.empty() || token.empty()) {
    log::app().warn("Command mode requires MarLune server config");
    emit("recording-error", std::string("命令模式需要配置 MarLune 服务端地址"));
    hide_island_later(kErrorHide);
    s.is_command_mode.exchange(false);
    return;
  }

  emit("command-executing", nullptr);
  const std::string scene = s.last_context.with(
      [](auto& c) { return c ? session::scene_of(c->category) : std::string("general"); });
  auto response = api::marlune::command(server, token, spoken, target.value_or(""), scene, session::kLocale, {},
                                        current_user_id(), session::request_timeout(settings.api_timeout_secs));
  // Escape while the request ran: the result goes nowhere.
  if (!s.is_command_mode.load()) {
    log::app().info("Command mode was cancelled while processing; the result is dropped");
    return;
  }
  // Looked at only after the cancel test, so a request that fails after Escape shows no error.
  if (!response) {
    log::app().error("Command execution failed: {}", response.error());
    emit("recording-error", response.error());
    hide_island_later(kErrorHide);
    s.is_command_mode.exchange(false);
    return;
  }

  const std::string& text = response->text;
  const std::string intent = response->intent.value_or("command");
  // Stored before the event goes out, so a page that answers "command-result" at once with
  // command_accept finds the text.
  s.pending_result.set(text);
  const std::string target_type = source.empty() ? std::string("new_content") : source;
  emit("command-result", session::to_json(session::CommandResultPayload{text, spoken, intent, target_type}));
  // During onboarding nothing is pasted; the text stays pending until it is accepted, discarded or
  // replaced.
  if (s.onboarding_active.load()) {
    log::app().info("[onboarding] command-result emitted, skipping injection");
    hide_island_later(kHeldResultHide);
  } else if (paste_command_result(text)) {
    emit("command-accepted", nullptr);
    emit("injection-done", session::to_json(session::InjectionResultPayload{}));
    hide_island_later(kDoneHide);
  } else {
    // The pending result is left in place here, so command_accept can still try the paste again.
    log::app().error("Command auto-inject failed");
    emit("injection-done", session::to_json(session::InjectionResultPayload::failure(
                               std::string(session::kCommandPasteFailed))));
    hide_island_later(kPasteFailedHide);
  }
  (void)s.history->insert(spoken, text, r.category_name, current_user_id());
  // The length is in bytes, not characters: "你好" in UTF-8 counts as 6.
  track("command_executed", {{"intent", intent}, {"target_type", target_type}, {"result_length", text.size()}});
  // Lowered last, so until here cancel_all still sees a running command and clears its pending
  // result and target.
  s.is_command_mode.exchange(false);
}

Result<void, std::string> DictationSession::command_accept() {
  auto& s = *deps_.state;
  // Taking the text and emptying the slot is one step, so two accepts cannot paste the same
  // result. A paste that fails below has used it up too, and the next accept finds nothing
  // pending.
  auto text = s.pending_result.exchange(std::nullopt);
  if (!text) return unexpected(std::string("No pending command result"));
  if (auto pasted = paste_command_result(*text); !pasted) {
    log::app().error("Command inject failed: {}", pasted.error());
    emit("injection-done", session::to_json(session::InjectionResultPayload::failure(
                               std::string(session::kCommandPasteFailed))));
    hide_island_later(kPasteFailedHide);
    return {};
  }
  emit("command-accepted", nullptr);
  emit("injection-done", session::to_json(session::InjectionResultPayload{}));
  track("command_accepted", {{"text_length", text->size()}});
  hide_island_later(kDoneHide);
  return {};
}

// Clearing the mode flag also reaches a command_branch that is still waiting for the server: it
// sees the flag down and drops its result.
void DictationSession::command_discard() {
  auto& s = *deps_.state;
  s.pending_result.set(std::nullopt);
  s.target_text.set(std::nullopt);
  s.target_source.set(std::string());
  s.is_command_mode.exchange(false);
  emit("command-discarded", nullptr);
  hide_island(*deps_.shell);
}

// The values are read one after another, not as one snapshot. A pending result with
// is_command_mode false is normal: command_branch lowers the flag at its end but keeps a held
// result.
nlohmann::ordered_json DictationSession::command_get_state() {
  auto& s = *deps_.state;
  const bool command = s.is_command_mode.load();
  nlohmann::ordered_json j;
  j["has_pending_result"] = s.pending_result.with([](auto& p) { return p.has_value(); });
  j["has_target_text"] = s.target_text.with([](auto& t) { return t.has_value(); });
  j["is_command_mode"] = command;
  j["target_source"] = s.target_source.get();
  return j;
}

}  // namespace marlune
