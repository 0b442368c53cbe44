// Command mode: the spoken instruction sent with the selection, its result pasted or held, and
// the page commands around a held result.

#include <future>

#include "lib/commands/commands.h"
#include "session_rig.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::SessionRig;
using Strings = std::vector<std::string>;

constexpr std::string_view kAnswer = R"({"result":{"text":"Hello world"},"resolved_intent":{"name":"translate"}})";

// Scripts the fake server's reply to the command request. The handler runs later, when the request
// arrives, so it holds its own copies of the status and body. Call it before the recording is
// processed.
void answer(SessionRig& rig, int status, std::string body) {
  rig.server.on_command([=](const testing::RecordedRequest&, testing::HttpReply& r) { r.reply(status, body); });
}

// A command recording stopped and processed; the events from the branch's own
// "transcription-done" on.
Strings run_command(SessionRig& rig, std::optional<std::string> target) {
  // These three have to be set before the recording starts and is processed. The instruction
  // spoken is the recording itself; the target is the text it should work on, or nothing when
  // there is no selection.
  rig.state->is_command_mode.store(true);
  rig.state->target_text.set(target);
  rig.state->target_source.set(target ? "selected_text" : "");
  EXPECT_TRUE(rig.session->do_start_recording(true));
  auto r = rig.session->do_stop_and_process();
  // The run answers with the polished text whatever became of the command.
  EXPECT_EQ(r ? *r : r.error(), "我们明天开会。");
  auto all = rig.events();
  Strings out;
  // The dictation pipeline emits the first "transcription-done" and the command branch the second,
  // so copying begins at the second and includes it. For A, done, B, done, C the result is done,
  // C. With fewer than two the result is empty and the caller's comparison fails. The trailing
  // space in the prefix keeps longer event names from matching.
  int seen = 0;
  for (const auto& e : all) {
    if (e.starts_with("transcription-done ")) ++seen;
    if (seen >= 2) out.push_back(e);
  }
  return out;
}

// The delayed hides the fake clock saw, in ms.
Strings hides(SessionRig& rig, std::size_t expected) {
  // A hide may be scheduled slightly after the run returns, hence the wait. Its outcome is ignored
  // on purpose: the list is read afresh below, so a missing or surplus hide shows up in the
  // caller's comparison with the actual values.
  testing::eventually([&] { return rig.waits_ms().size() >= expected; }, testing::kPatience);
  Strings out;
  for (auto ms : rig.waits_ms()) out.push_back(std::to_string(ms));
  return out;
}

// Keeps the analytics of the command alone; the dictation that carries it may track events of its
// own.
Strings command_tracked(SessionRig& rig) {
  Strings out;
  for (const auto& t : rig.tracked())
    if (t.starts_with("command_")) out.push_back(t);
  return out;
}

// Each row scripts the server or the paste, runs one command and compares everything it leaves
// behind. Two things are easy to miss in the rows: a result stays pending even after it was
// pasted, and result_length counts the result text, 11 for "Hello world" and 2 for "Hi". Where no
// result was made there is no history row, no analytics event and nothing pending.
TEST(CommandMode, BranchOutcomes) {
  struct Case {
    std::string_view name;
    std::optional<std::string> target;
    std::function<void(SessionRig&)> script;
    Strings events;
    Strings hide_ms;
    Strings analytics;
    Strings history;
    std::string state;  // command_get_state afterwards
    Strings pasted;
  };
  const std::string spoken_done = R"(transcription-done "你好世界")";
  const std::string pasted_ok = R"(injection-done {"success":true,"message":null})";
  const std::vector<Case> cases = {
      {"no selection, pasted", std::nullopt, [](SessionRig& rig) { answer(rig, 200, std::string(kAnswer)); },
       {spoken_done, "command-executing null",
        R"(command-result {"result_text":"Hello world","raw_command":"你好世界","intent":"translate","target_type":"new_content"})",
        "command-accepted null", pasted_ok},
       {"2000"},
       {R"(command_executed {"intent":"translate","result_length":11,"target_type":"new_content"})"},
       {"你好世界|Hello world|Code"},
       R"({"has_pending_result":true,"has_target_text":false,"is_command_mode":false,"target_source":""})",
       {"Hello world"}},
      {"selection, no intent named", "  你好  \n",
       [](SessionRig& rig) { answer(rig, 200, R"({"result":{"text":"Hi"}})"); },
       {spoken_done, "command-executing null",
        R"(command-result {"result_text":"Hi","raw_command":"你好世界","intent":"command","target_type":"selected_text"})",
        "command-accepted null", pasted_ok},
       {"2000"},
       {R"(command_executed {"intent":"command","result_length":2,"target_type":"selected_text"})"},
       {"你好世界|Hi|Code"},
       R"({"has_pending_result":true,"has_target_text":true,"is_command_mode":false,"target_source":"selected_text"})",
       {"Hi"}},
      {"request fails", "text", [](SessionRig& rig) { answer(rig, 500, "down"); },
       {spoken_done, "command-executing null", R"(recording-error "命令请求失败: HTTP 500 - down")"}, {"3000"}, {}, {},
       R"({"has_pending_result":false,"has_target_text":true,"is_command_mode":false,"target_source":"selected_text"})",
       {}},
      {"paste fails", std::nullopt,
       [](SessionRig& rig) {
         answer(rig, 200, std::string(kAnswer));
         // The attempt is still recorded by pasted(), which is why this row expects "Hello world"
         // there although the paste fails. The result is also kept in history and stays pending,
         // so it isn't lost.
         rig.fail_paste({injection::InjectionError::Kind::Clipboard, "timed out"});
       },
       {spoken_done, "command-executing null",
        R"(command-result {"result_text":"Hello world","raw_command":"你好世界","intent":"translate","target_type":"new_content"})",
        R"(injection-done {"success":false,"message":"命令结果已生成，但未能插入当前输入框"})"},
       {"3200"},
       {R"(command_executed {"intent":"translate","result_length":11,"target_type":"new_content"})"},
       {"你好世界|Hello world|Code"},
       R"({"has_pending_result":true,"has_target_text":false,"is_command_mode":false,"target_source":""})",
       {"Hello world"}},
      {"no cached session token", std::nullopt,
       [](SessionRig& rig) {
         // The pipeline keeps its own copy; the branch finds none.
         rig.server.on_rewrite([&rig](const testing::RecordedRequest&, testing::HttpReply& r) {
           // Cleared before the reply is sent, so the pipeline can't move on to the command branch
           // while the session is still cached.
           rig.state->speech_session.set(std::nullopt);
           r.reply(200, "data: {\"type\":\"final\",\"text\":\"我们明天开会。\"}\n", "text/event-stream");
         });
       },
       {spoken_done, R"(recording-error "命令模式需要配置 MarLune 服务端地址")"}, {"3000"}, {}, {},
       R"({"has_pending_result":false,"has_target_text":false,"is_command_mode":false,"target_source":""})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each row, so events, waits and history start empty and the full lists can be
    // compared.
    SessionRig rig;
    c.script(rig);
    // Has to come first: the checks after it read what this run left behind.
    EXPECT_EQ(run_command(rig, c.target), c.events);
    EXPECT_EQ(hides(rig, c.hide_ms.size()), c.hide_ms);
    EXPECT_EQ(command_tracked(rig), c.analytics);
    EXPECT_EQ(rig.history_rows(), c.history);
    // Shows too that the run switched is_command_mode off again, as run_command had turned it on.
    EXPECT_EQ(rig.session->command_get_state().dump(), c.state);
    EXPECT_EQ(rig.pasted(), c.pasted);
    // A result made from a selection takes its place; without one it goes in at the cursor.
    for (auto placement : rig.placements())
      EXPECT_EQ(placement, c.target ? injection::Placement::OverSelection : injection::Placement::AtCursor);
    EXPECT_FALSE(rig.state->is_processing.get());
    // The command branch takes the place of an ordinary dictation's ending, so that ending's
    // events must not appear beside its own.
    auto names = rig.shell->emitted_names();
    for (auto never : {"polish-done", "history-added"})
      EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;
    auto sent = rig.requests_to("/v1/command");
    // Empty in the row without a session token, where the branch gives up before sending anything.
    if (!sent.empty()) {
      auto body = nlohmann::json::parse(sent[0].body);
      // The selection goes out untrimmed: "  你好  \n" arrives with its spaces and line break.
      EXPECT_EQ(body["selected_text"], c.target.value_or(""));
      EXPECT_EQ(body["context"]["scene_hint"], "general");  // the pipeline has emptied the context slot
    }
  }
}

// During onboarding the result waits for the page; the instruction goes before what was said.
TEST(CommandMode, OnboardingHoldThenAccept) {
  SessionRig rig;
  answer(rig, 200, std::string(kAnswer));
  // Turns the automatic paste into a held result; it has to be set before the run for the branch
  // to see it.
  rig.state->onboarding_active.store(true);
  // Set as the onboarding page sets it, so its own log line is among those checked below.
  ASSERT_EQ(rig.call("set_onboarding_command_instruction", {{"instruction", "翻译成英文"}}), "null");
  EXPECT_EQ(rig.state->onboarding_command_instruction.get(), "翻译成英文");
  const auto events = run_command(rig, "你好");
  EXPECT_EQ(events, (Strings{
                        R"(transcription-done "翻译成英文：你好世界")",
                        "command-executing null",
                        R"(command-result {"result_text":"Hello world","raw_command":"翻译成英文：你好世界","intent":"translate","target_type":"selected_text"})",
                    }));
  auto body = nlohmann::json::parse(rig.requests_to("/v1/command").at(0).body);
  // The instruction, a full-width colon and the spoken words, joined in that order. The same
  // joined text is used in the events and in history.
  EXPECT_EQ(body["spoken_text"], "翻译成英文：你好世界");
  EXPECT_EQ(rig.history_rows(), Strings{"翻译成英文：你好世界|Hello world|Code"});
  EXPECT_EQ(hides(rig, 1), Strings{"3000"});
  EXPECT_TRUE(rig.pasted().empty());
  // The length is in UTF-8 bytes: five Chinese characters at three bytes each make 15.
  EXPECT_TRUE(rig.logs.contains("[onboarding] set_onboarding_command_instruction = 15 chars"));
  EXPECT_TRUE(rig.logs.contains("[onboarding] prepending command instruction: 15 chars"));
  EXPECT_TRUE(rig.logs.contains("[onboarding] command-result emitted, skipping injection"));

  auto call = [&](const std::string& name) { return rig.call(name); };
  // Drops what the run recorded, so the lists below hold only what accepting causes.
  rig.forget();
  EXPECT_EQ(call("command_accept"), "null");
  EXPECT_EQ(rig.events(), (Strings{"command-accepted null", R"(injection-done {"success":true,"message":null})"}));
  EXPECT_EQ(rig.tracked(), Strings{R"(command_accepted {"text_length":11})"});
  EXPECT_EQ(rig.pasted(), Strings{"Hello world"});
  // The first accept used up the pending result, so a second one has nothing to paste and fails.
  EXPECT_EQ(call("command_accept"), "error:No pending command result");

  // Discard hides at once and clears the target, also with nothing pending.
  rig.forget();
  EXPECT_EQ(call("command_discard"), "null");
  EXPECT_EQ(rig.events(), Strings{"command-discarded null"});
  EXPECT_FALSE(rig.island_visible());
  EXPECT_EQ(call("command_get_state"),
            R"({"has_pending_result":false,"has_target_text":false,"is_command_mode":false,"target_source":""})");

  // Nothing said, selected or produced reaches the log.
  for (const auto& line : rig.logs.lines()) {
    // Covers the log of the whole test, accept and discard included. "你好" is the selection and
    // also the start of the spoken "你好世界", so one search finds either.
    for (auto secret : {"翻译成英文", "你好", "Hello world"}) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
}

// While the request runs the dictation still counts as processing; an Escape meanwhile leaves
// nothing behind.
TEST(CommandMode, RequestInFlightHoldsProcessingAndEscapeDropsItsResult) {
  SessionRig rig;
  // Holds the server's reply until the test opens it. It is shared because the handler keeps its
  // own reference to it.
  auto gate = std::make_shared<testing::Gate>();
  rig.server.on_command([gate](const testing::RecordedRequest&, testing::HttpReply& r) {
    gate->wait();
    r.reply(200, std::string(kAnswer));
  });
  rig.state->is_command_mode.store(true);
  ASSERT_TRUE(rig.session->do_start_recording(true));
  // Runs on another thread because the call doesn't return until the command's reply has arrived,
  // and the gate is holding that back.
  auto stop = std::async(std::launch::async, [&] { return rig.session->do_stop_and_process(); });
  // Once the server has seen the request, the command is certainly in flight. Without this wait
  // the checks below could run too early, while the dictation is still being transcribed.
  ASSERT_TRUE(testing::eventually([&] { return rig.requests_to("/v1/command").size() == 1; }));
  EXPECT_TRUE(rig.state->is_processing.get());
  auto refused = rig.session->start_recording();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Still processing previous recording");

  // The cancel must come before the gate opens; otherwise the result could be pasted before the
  // cancel takes hold.
  rig.session->cancel_all();
  gate->open();
  // Waits for the run to finish, so the checks below can't miss a late paste or event. It still
  // succeeds, since only the command's result is dropped and the dictated text stands.
  ASSERT_TRUE(stop.get());
  EXPECT_TRUE(rig.pasted().empty());
  EXPECT_TRUE(rig.history_rows().empty());
  EXPECT_TRUE(command_tracked(rig).empty());
  EXPECT_EQ(rig.session->command_get_state()["has_pending_result"], false);
  auto names = rig.shell->emitted_names();
  // The cancelled command is silent in both directions: it reports neither a result nor an error.
  for (auto never : {"command-result", "injection-done", "recording-error"})
    EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;
  EXPECT_FALSE(rig.state->is_processing.get());
}

}  // namespace
}  // namespace marlune
