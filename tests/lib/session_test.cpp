// The dictation session from start to end against the fake speech service and a fake shell.

#include <glib.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "fakes/fake_clipboard.h"
#include "fakes/fake_key_synth.h"
#include "fakes/fake_keyboard_grab.h"
#include "lib/commands/commands.h"
#include "lib/session/payloads.h"
#include "lib/session/pipeline.h"
#include "lib/session/session_commands.h"
#include "session_rig.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::SessionRig;
using testing::WsPeer;
using Strings = std::vector<std::string>;
using FakeCaptureScript = testing::FakeCapture::Script;

const std::string kPolished = R"("我们明天开会。")";
const Strings kPolishEvents = {R"(polish-streaming "我们明天")", R"(polish-streaming "开会。")",
                               "polish-done " + kPolished};
const std::string kStopped = "recording-stopped null";
const std::string kProcessing = "processing-started null";
const std::string kContextEvent = "context-detected " + testing::kContext;
const Strings kBatchPartials = {R"(transcription-streaming "partial 1")", R"(transcription-streaming "partial 2")",
                                R"(transcription-streaming "partial 3")"};
const std::string kPasted = R"(injection-done {"success":true,"message":null})";
const std::string kHistoryRow =
    R"(history-added {"id":1,"created_at":"<time>","raw_text":"你好世界","polished_text":"我们明天开会。","context":"Code"})";
const std::string kSttCompleted = R"(stt_completed {"stt_engine":"marlune_ws","text_length":12})";
const std::string kTextInjected = R"(text_injected {"app_category":"Code","text_length":21})";

Strings cat(std::initializer_list<Strings> parts) {
  Strings out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A stop that waited for its stream: moves the clock past the 5 s wait once it has begun.
Result<std::string, std::string> stop_past_the_stream_wait(SessionRig& rig) {
  auto stop = std::async(std::launch::async, [&] { return rig.session->do_stop_and_process(); });
  EXPECT_TRUE(testing::eventually([] { return testing::session_clock().waiters() > 0; }));
  testing::session_clock().advance(5s);
  return stop.get();
}

// How the stop waited for the streamed transcript.
enum class StreamWait { None, Answered, TimedOut };

TEST(Session, StopOutcomes) {
  struct Case {
    std::string_view name;
    bool streamed;
    std::function<void(SessionRig&)> script;
    std::string outcome;  // "ok:<text>" or the error
    Strings events;       // from the stop on
    Strings analytics;
    Strings hide_ms;      // the delayed hide
    bool island_visible;  // right after the stop
    Strings history;
    bool session_cached;  // a speech session is cached afterwards
    StreamWait stream_wait;
  };
  const Strings ok_tail = cat({kPolishEvents, {kHistoryRow, kPasted}});
  const std::string history_row = "你好世界|我们明天开会。|Code";
  const std::string batch_error = "STT 失败: STT 服务端关闭/错误: boom";
  const std::string rewrite_error = "润色失败: 润色请求失败: HTTP 500 - overloaded";
  auto error_after_stop = [](std::string message) {
    return [message](SessionRig& rig) {
      rig.server.on_ws(testing::stt_script([message](WsPeer& p) {
        p.send(nlohmann::json{{"type", "error"}, {"message", message}}.dump());
      }));
    };
  };
  const std::vector<Case> cases = {
      {"success streamed", true, {}, "ok:我们明天开会。",
       cat({{kStopped, kProcessing, kContextEvent, R"(transcription-done "你好世界")"}, ok_tail}),
       {kSttCompleted, kTextInjected}, {"2000"}, true, {history_row}, true, StreamWait::Answered},
      {"success batch", false, {}, "ok:我们明天开会。",
       cat({{kStopped, kProcessing, kContextEvent}, kBatchPartials, {R"(transcription-done "你好世界")"}, ok_tail}),
       {kSttCompleted, kTextInjected}, {"2000"}, true, {history_row}, true, StreamWait::None},
      {"stream hung: one wait, then batch", true,
       [](SessionRig& rig) {
         auto gate = rig.gate;
         rig.server.on_ws(testing::first_then(
             testing::stt_script([gate](WsPeer& p) {
               if (gate->wait()) testing::send_final(p, "迟到");
             }),
             testing::stt_script([](WsPeer& p) { testing::send_final(p, "你好世界"); })));
       },
       "ok:我们明天开会。",
       cat({{kStopped, kProcessing, kContextEvent}, kBatchPartials, {R"(transcription-done "你好世界")"}, ok_tail}),
       {kSttCompleted, kTextInjected}, {"2000"}, true, {history_row}, true, StreamWait::TimedOut},
      {"too short", false,
       [](SessionRig& rig) { rig.capture.set_script({{}, 0ms, {}, unexpected(audio::AudioError::too_short(0.5F))}); },
       "Recording too short (< 0.5s), discarded to avoid ASR hallucination", {"recording-cancelled null"},
       {R"(audio_rejected {"reason":"too_short"})"}, {}, false, {}, false, StreamWait::None},
      {"capture time-out", false,
       [](SessionRig& rig) {
         rig.capture.set_script({{}, 0ms, {}, unexpected(audio::AudioError::thread_error("Timeout waiting for response"))});
       },
       "Audio thread error: Timeout waiting for response",
       {R"(recording-error "Audio thread error: Timeout waiting for response")"}, {}, {"3000"}, true, {}, false, StreamWait::None},
      {"no speech", false, error_after_stop("No speech detected"),
       "STT 失败: STT 服务端关闭/错误: No speech detected",
       cat({{kStopped, kProcessing, kContextEvent}, kBatchPartials, {"no-speech-detected null"}}),
       {R"(voice_input_silent {"error_code":"no_speech"})"}, {"2000"}, true, {}, false, StreamWait::None},
      {"batch failure", false, error_after_stop("boom"), batch_error,
       cat({{kStopped, kProcessing, kContextEvent}, kBatchPartials, {"recording-error \"" + batch_error + "\""}}),
       {R"(voice_input_failed {"error_code":"pipeline_error","fail_stage":"processing"})"}, {"3000"}, true, {}, false, StreamWait::None},
      {"rewrite failure", true,
       [](SessionRig& rig) {
         rig.server.on_rewrite([](const testing::RecordedRequest&, testing::HttpReply& r) {
           r.reply(500, "overloaded", "text/plain");
         });
       },
       rewrite_error,
       {kStopped, kProcessing, kContextEvent, R"(transcription-done "你好世界")",
        "recording-error \"" + rewrite_error + "\""},
       {kSttCompleted, R"(voice_input_failed {"error_code":"pipeline_error","fail_stage":"processing"})"}, {"3000"},
       true, {}, false, StreamWait::Answered},
      {"paste failure", true,
       [](SessionRig& rig) { rig.fail_paste({injection::InjectionError::Kind::Simulation, "BadValue"}); },
       "ok:我们明天开会。",
       cat({{kStopped, kProcessing, kContextEvent, R"(transcription-done "你好世界")"}, kPolishEvents,
            {kHistoryRow, R"(injection-done {"success":false,"message":"已生成文字，但未能插入当前输入框"})"}}),
       {kSttCompleted, R"(voice_input_failed {"error_code":"injection_failed","fail_stage":"injection"})"},
       {"3200"}, true, {history_row}, true, StreamWait::Answered},
      {"history failure", true,
       [](SessionRig& rig) {
         rig.state->history->with_connection(
             [](sqlite3* db) { ASSERT_EQ(sqlite3_exec(db, "DROP TABLE history", nullptr, nullptr, nullptr), SQLITE_OK); });
       },
       "ok:我们明天开会。",
       cat({{kStopped, kProcessing, kContextEvent, R"(transcription-done "你好世界")"}, kPolishEvents, {kPasted}}),
       {kSttCompleted, kTextInjected}, {"2000"}, true, {}, true, StreamWait::Answered},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    if (c.streamed) rig.cache_speech_session();
    if (c.script) c.script(rig);
    ASSERT_TRUE(rig.session->do_start_recording(true));
    // A streamed recording's chunks have reached the service and come back as partials.
    if (c.streamed) {
      ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));
    }
    rig.forget();

    auto r = c.name.starts_with("stream hung") ? stop_past_the_stream_wait(rig) : rig.session->do_stop_and_process();
    EXPECT_EQ(r ? "ok:" + *r : r.error(), c.outcome);
    EXPECT_EQ(rig.events(), c.events);
    EXPECT_EQ(rig.tracked(), c.analytics);
    // The 5 s stream wait and the hide's wait are the clock's only waits; the hide's thread may
    // still be on its way to it.
    auto hides = [&] {
      Strings out;
      for (auto ms : rig.waits_ms())
        if (ms != 5000) out.push_back(std::to_string(ms));
      return out;
    };
    testing::eventually([&] { return hides().size() >= c.hide_ms.size(); }, testing::kPatience);
    EXPECT_EQ(hides(), c.hide_ms);
    // A streamed stop waits once for its bridge; the clock sees the wait only when the bridge
    // had not ended before it began, and always when the wait ran out.
    const auto waits = rig.waits_ms();
    const auto stream_waits = std::count(waits.begin(), waits.end(), 5000);
    EXPECT_EQ(rig.logs.contains("[RealtimeASR] Waiting for bridge thread to finish..."),
              c.stream_wait != StreamWait::None);
    EXPECT_EQ(rig.logs.contains("[RealtimeASR] Condvar wait timed out (5s)"), c.stream_wait == StreamWait::TimedOut);
    EXPECT_EQ(rig.logs.contains("[RealtimeASR] Using realtime transcript"), c.stream_wait == StreamWait::Answered);
    if (c.stream_wait == StreamWait::None) {
      EXPECT_EQ(stream_waits, 0);
    }
    if (c.stream_wait == StreamWait::TimedOut) {
      EXPECT_EQ(stream_waits, 1);
    }
    EXPECT_LE(stream_waits, 1);
    EXPECT_EQ(rig.island_visible(), c.island_visible);
    EXPECT_EQ(rig.history_rows(), c.history);
    EXPECT_EQ(rig.state->speech_session.get().has_value(), c.session_cached);
    EXPECT_FALSE(rig.state->is_recording.get());
    EXPECT_FALSE(rig.state->is_processing.get());
    // The island lets the mouse through while the paste runs, and only then.
    for (bool through : rig.pasted_with_click_through()) {
      EXPECT_TRUE(through);
    }
    EXPECT_FALSE(rig.shell->window(shell::kIsland).ignore_cursor);
  }
}

TEST(Session, RequestsCarryTheDictationsContext) {
  SessionRig rig;
  rig.cache_speech_session();
  ASSERT_TRUE(rig.session->do_start_recording(true));
  ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));
  ASSERT_TRUE(rig.session->do_stop_and_process());

  auto start = nlohmann::json::parse(rig.server.ws_messages().at(0));
  EXPECT_EQ(start["type"], "start");
  EXPECT_EQ(start["context"].dump(),
            R"({"host_app_name":"main.rs - Visual Studio Code","host_app_package":"Code","scene_hint":"code"})");
  EXPECT_EQ(start["asr_hints"]["boosting_table_id"], "57a1c57e-e6f4-4eb5-82ef-b6898994dae2");
  EXPECT_EQ(start["audio"]["locale"], "zh-CN");

  auto rewrites = rig.requests_to("/v1/rewrite");
  ASSERT_EQ(rewrites.size(), 1u);
  auto body = nlohmann::json::parse(rewrites[0].body);
  EXPECT_EQ(body.value("session_token", ""), "tok-cached");
  EXPECT_NE(rewrites[0].body.find("你好世界"), std::string::npos);
  EXPECT_NE(rewrites[0].body.find("\"code\""), std::string::npos);
  EXPECT_EQ(rig.pasted(), Strings{"我们明天开会。"});
  EXPECT_EQ(rig.placements(), std::vector<injection::Placement>{injection::Placement::AtCursor});
  // Dictated text never reaches the log; its length does.
  EXPECT_TRUE(rig.logs.contains("[RealtimeASR] Using realtime transcript (12 chars)"));
  for (const auto& line : rig.logs.lines()) {
    EXPECT_EQ(line.find("你好世界"), std::string::npos) << line;
    EXPECT_EQ(line.find("我们明天"), std::string::npos) << line;
  }
}

TEST(Session, StartFailures) {
  struct Case {
    std::string_view name;
    bool streamed;
    bool no_manager;
    std::optional<audio::AudioError> start_error;
    std::string error;
  };
  const Case cases[] = {
      {"batch start fails", false, false, audio::AudioError::build_stream("busy"), "Failed to build input stream: busy"},
      {"streaming start fails", true, false, audio::AudioError::build_stream("busy"),
       "Failed to build input stream: busy"},
      {"no manager, none can be made", false, true, std::nullopt, "无法初始化麦克风: No input device available"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    if (c.streamed) rig.cache_speech_session();
    if (c.no_manager) {
      rig.state->audio_manager.set(nullptr);
      rig.open_error = audio::AudioError::no_input_device();
    }
    rig.capture.set_script({c.start_error, 0ms, {}, audio::WavBytes(3200, 0)});
    auto r = rig.session->do_start_recording(true);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
    // The manager goes with a failed start: the next start makes a fresh one.
    EXPECT_FALSE(rig.state->audio_manager.with([](auto& m) { return m != nullptr; }));
    EXPECT_TRUE(rig.events().empty());
    EXPECT_TRUE(rig.tracked().empty());
    EXPECT_FALSE(rig.state->is_recording.get());
    EXPECT_TRUE(rig.server.ws_targets().empty());  // no bridge

    rig.open_error.reset();
    rig.capture.set_script({});
    ASSERT_TRUE(rig.session->do_start_recording(true));
    EXPECT_TRUE(rig.logs.contains("AudioManager not ready, creating (mic: None)..."));
    EXPECT_TRUE(rig.state->is_recording.get());
  }
}

// A bridge that outlives its dictation (cancelled while the service held its answer back) ends
// during the next streamed dictation: the next one still waits for and uses its own transcript.
TEST(SessionMends, LateBridgeCannotChangeTheNextDictation) {
  SessionRig rig;
  rig.cache_speech_session();
  auto gate = rig.gate;
  rig.server.on_ws(testing::first_then(
      testing::stt_script([gate](WsPeer& p) {
        if (!gate->wait()) return;
        p.send(R"({"type":"partial","text":"甲-late"})");
        testing::send_final(p, "甲");
      }),
      testing::stt_script([](WsPeer& p) { testing::send_final(p, "乙"); })));

  ASSERT_TRUE(rig.session->do_start_recording(true));
  ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));
  rig.session->do_cancel_recording();
  rig.forget();

  ASSERT_TRUE(rig.session->do_start_recording(true));
  ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));
  gate->open();
  ASSERT_TRUE(testing::eventually([&] { return rig.logs.contains("[Stream] 流式 STT 完成: 1 字"); }));

  ASSERT_TRUE(rig.session->do_stop_and_process());
  const auto events = rig.events();
  EXPECT_NE(std::find(events.begin(), events.end(), R"(transcription-done "乙")"), events.end());
  EXPECT_EQ(std::find(events.begin(), events.end(), R"(transcription-streaming "甲-late")"), events.end());
  auto rewrites = rig.requests_to("/v1/rewrite");
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(rewrites[0].body).value("text", ""), "乙");
}

TEST(SessionMends, TwoStartsAtOnceGiveOneRecording) {
  SessionRig rig;
  rig.capture.set_script({{}, 200ms, {}, audio::WavBytes(3200, 0)});
  std::promise<void> go;
  auto ready = go.get_future().share();
  auto start = [&] {
    ready.wait();
    auto r = rig.session->do_start_recording(true);
    return r ? std::string("ok") : r.error();
  };
  auto a = std::async(std::launch::async, start);
  auto b = std::async(std::launch::async, start);
  go.set_value();
  Strings outcomes = {a.get(), b.get()};
  std::sort(outcomes.begin(), outcomes.end());
  EXPECT_EQ(outcomes, (Strings{"Already recording", "ok"}));
  EXPECT_EQ(rig.capture.starts(), 1);
  auto names = rig.shell->emitted_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-started"), 1);
}

// An Escape from the page while a start is still opening the microphone cancels that start's
// recording: nothing keeps recording and the island ends hidden.
TEST(SessionMends, CancelDuringAStartCancelsThatRecording) {
  SessionRig rig;
  auto opening = std::make_shared<testing::Gate>();
  std::promise<void> entered;
  auto deps = rig.deps();
  deps.open_microphone = [&, inner = deps.open_microphone](std::optional<std::string> name) {
    entered.set_value();
    opening->wait();
    return inner(std::move(name));
  };
  auto session = DictationSession::create(std::move(deps));
  rig.state->audio_manager.set(nullptr);
  auto start = std::async(std::launch::async, [&] { return session->do_start_recording(true); });
  entered.get_future().wait();
  auto cancel = std::async(std::launch::async, [&] { session->cancel_all(); });
  ASSERT_TRUE(testing::eventually([&] { return rig.logs.contains("cancel_all: ESC pressed"); }));
  opening->open();
  ASSERT_TRUE(start.get());
  cancel.get();
  EXPECT_FALSE(rig.state->is_recording.get());
  EXPECT_EQ(rig.capture.discards(), 1);
  EXPECT_FALSE(rig.island_visible());
  const auto names = rig.shell->emitted_names();
  const auto started = std::find(names.begin(), names.end(), "recording-started");
  ASSERT_NE(started, names.end());
  EXPECT_NE(std::find(started, names.end(), "recording-cancelled"), names.end());
  EXPECT_TRUE(session->wait_idle(testing::kPatience));
}

// A cancel whose discard the audio thread is slow to answer holds no one else up: a stop and
// a quit's cancel return at once, and a start made meanwhile records after the discard.
TEST(SessionMends, ASlowDiscardHoldsNoLock) {
  SessionRig rig;
  auto discarding = std::make_shared<testing::Gate>();
  std::promise<void> entered;
  FakeCaptureScript script;
  script.on_discard = [&, discarding] {
    entered.set_value();
    discarding->wait();
  };
  rig.capture.set_script(script);
  ASSERT_TRUE(rig.session->do_start_recording(true));
  auto cancel = std::async(std::launch::async, [&] { rig.session->do_cancel_recording(); });
  entered.get_future().wait();

  EXPECT_EQ(rig.session->do_stop_and_process().error(), "Not recording");
  rig.session->do_cancel_recording();
  // Both came back while the discard still waits for its answer.
  EXPECT_EQ(cancel.wait_for(0s), std::future_status::timeout);
  auto start = std::async(std::launch::async, [&] { return rig.session->do_start_recording(true); });
  ASSERT_TRUE(testing::eventually([&] {
    const auto lines = rig.logs.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
             return l.find("[do_start_recording] show_ui=true") != std::string::npos;
           }) == 2;
  }));
  rig.capture.set_script({});
  discarding->open();
  cancel.get();
  ASSERT_TRUE(start.get());
  // The new recording runs; only the first one was discarded.
  EXPECT_TRUE(rig.state->is_recording.get());
  EXPECT_EQ(rig.capture.discards(), 1);
  EXPECT_EQ(rig.capture.starts() + rig.capture.streaming_starts(), 2);
}

// A start while the stop still waits for its stream is refused, and cannot take the stopped
// dictation's context.
TEST(SessionMends, StartWhileTheStopWaitsIsRefused) {
  SessionRig rig;
  rig.cache_speech_session();
  auto gate = rig.gate;
  rig.server.on_ws(testing::first_then(testing::stt_script([gate](WsPeer&) { gate->wait(); }),
                                       testing::stt_script([](WsPeer& p) { testing::send_final(p, "你好世界"); })));
  ASSERT_TRUE(rig.session->do_start_recording(true));
  ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));

  auto stop = std::async(std::launch::async, [&] { return rig.session->do_stop_and_process(); });
  ASSERT_TRUE(testing::eventually([] { return testing::session_clock().waiters() > 0; }));
  EXPECT_TRUE(rig.state->is_processing.get());
  rig.tracker->set_active({8, "Slack", "general"});
  rig.forget();
  auto page = rig.session->start_recording();
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error(), "Still processing previous recording");
  EXPECT_EQ(rig.events(), Strings{"still-processing null"});
  auto direct = rig.session->do_start_recording(true);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error(), "Still processing previous recording");

  testing::session_clock().advance(5s);
  ASSERT_TRUE(stop.get());
  const auto events = rig.events();
  EXPECT_NE(std::find(events.begin(), events.end(), kContextEvent), events.end());
  EXPECT_EQ(rig.history_rows(), Strings{"你好世界|我们明天开会。|Code"});
}

// Escape while a command recording is processing: the spoken instruction is never pasted.
TEST(SessionMends, EscapeDuringCommandProcessingPastesNothing) {
  SessionRig rig;
  auto rewrite_gate = std::make_shared<testing::Gate>();
  rig.server.on_rewrite([rewrite_gate](const testing::RecordedRequest&, testing::HttpReply& r) {
    rewrite_gate->wait();
    r.reply(200, "data: {\"type\":\"final\",\"text\":\"把这段翻译成英文\"}\n", "text/event-stream");
  });
  rig.state->is_command_mode.store(true);
  rig.state->target_text.set("selected words");
  rig.state->target_source.set("selected_text");
  ASSERT_TRUE(rig.session->do_start_recording(true));

  auto stop = std::async(std::launch::async, [&] { return rig.session->do_stop_and_process(); });
  ASSERT_TRUE(testing::eventually([&] { return rig.requests_to("/v1/rewrite").size() == 1; }));
  rig.session->cancel_all();
  rewrite_gate->open();
  auto r = stop.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Command mode cancelled");
  EXPECT_TRUE(rig.pasted().empty());
  auto names = rig.shell->emitted_names();
  for (auto never : {"injection-done", "polish-done", "command-result", "recording-error"})
    EXPECT_EQ(std::count(names.begin(), names.end(), never), 0) << never;
  EXPECT_TRUE(rig.history_rows().empty());
  EXPECT_TRUE(rig.requests_to("/v1/command").empty());
  EXPECT_FALSE(rig.state->is_processing.get());
  EXPECT_TRUE(rig.logs.contains("Command mode was cancelled while processing; the result is dropped"));
}

// The page commands through the real dispatcher.
TEST(Session, RecordingCommands) {
  SessionRig rig;
  auto call = [&](const std::string& name) { return rig.call(name); };
  EXPECT_EQ(call("get_recording_status"), "false");
  EXPECT_EQ(call("stop_recording"), "error:Not recording");
  EXPECT_EQ(call("start_recording"), "null");
  EXPECT_EQ(call("get_recording_status"), "true");
  EXPECT_EQ(call("start_recording"), "error:Already recording");
  EXPECT_EQ(call("stop_recording"), kPolished);
  EXPECT_EQ(call("get_recording_status"), "false");

  // Escape while recording: the audio goes, the island hides.
  EXPECT_EQ(call("start_recording"), "null");
  rig.forget();
  EXPECT_EQ(call("cancel_all"), "null");
  EXPECT_EQ(rig.events(), Strings{"recording-cancelled null"});
  EXPECT_EQ(rig.tracked(), Strings{R"(voice_input_cancelled {"cancel_stage":"recording"})"});
  EXPECT_FALSE(rig.island_visible());
  EXPECT_EQ(call("get_recording_status"), "false");
  EXPECT_FALSE(rig.state->last_context.get().has_value());
}

// The main loop keeps running while a stop stalls in the capture for 3 s and a page, meanwhile,
// presses Escape and asks for the status: nothing it runs waits for the device or for a lock
// held across the device. And every island show and hide still happens.
TEST(SessionMends, MainLoopStaysLiveWhileAStopStallsInTheCapture) {
  SessionRig rig;
  auto script = FakeCaptureScript();
  script.stop_delay = 3s;
  rig.capture.set_script(script);
  ASSERT_TRUE(rig.session->do_start_recording(true));
  CommandDispatcher dispatcher(CommandContext{rig.state, rig.shell, rig.session}, command_table());

  struct Probe {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::int64_t due_us = 0;
    std::int64_t worst_late_us = 0;
    std::atomic<int> replies{0};
    std::mutex mutex;
    Strings answers;
  } probe;
  constexpr int kTickMs = 10;
  probe.due_us = g_get_monotonic_time() + kTickMs * 1000;
  auto tick = g_timeout_add(kTickMs, [](gpointer p) -> gboolean {
    auto* pr = static_cast<Probe*>(p);
    const auto now = g_get_monotonic_time();
    pr->worst_late_us = std::max(pr->worst_late_us, now - pr->due_us);
    pr->due_us = now + kTickMs * 1000;
    return G_SOURCE_CONTINUE;
  }, &probe);

  rig.session->start_stop_worker(hotkey::StopKind::Hotkey);
  ASSERT_TRUE(testing::eventually([&] { return rig.capture.stops() == 1; }));
  // On the main loop, as the page's bridge would run them, while the capture still stalls.
  struct Ask {
    Probe* probe;
    CommandDispatcher* dispatcher;
  } ask{&probe, &dispatcher};
  g_idle_add([](gpointer p) -> gboolean {
    auto* a = static_cast<Ask*>(p);
    for (const char* name : {"cancel_all", "get_recording_status"}) {
      a->dispatcher->invoke("island", name, nlohmann::json::object(), [pr = a->probe, name](shell::CommandReply r) {
        std::lock_guard lock(pr->mutex);
        pr->answers.push_back(std::string(name) + " " + (r ? r->dump() : "error:" + r.error()));
        ++pr->replies;
      });
    }
    return G_SOURCE_REMOVE;
  }, &ask);
  auto quit = g_timeout_add(50, [](gpointer p) -> gboolean {
    auto* pr = static_cast<Probe*>(p);
    if (pr->replies.load() < 2) return G_SOURCE_CONTINUE;
    g_main_loop_quit(pr->loop);
    return G_SOURCE_REMOVE;
  }, &probe);
  auto give_up = g_timeout_add_seconds(20, [](gpointer p) -> gboolean {
    g_main_loop_quit(static_cast<Probe*>(p)->loop);
    return G_SOURCE_REMOVE;
  }, &probe);
  g_main_loop_run(probe.loop);
  g_source_remove(tick);
  g_source_remove(give_up);
  if (probe.replies.load() < 2) g_source_remove(quit);
  g_main_loop_unref(probe.loop);

  EXPECT_LT(probe.worst_late_us, 100'000) << "the main loop was held up";
  {
    std::lock_guard lock(probe.mutex);
    std::sort(probe.answers.begin(), probe.answers.end());
    EXPECT_EQ(probe.answers, (Strings{"cancel_all null", "get_recording_status false"}));
  }
  // The stop goes on after the stall and ends the dictation in its usual way.
  ASSERT_TRUE(rig.session->wait_idle(testing::kPatience));
  const auto names = rig.shell->emitted_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "injection-done"), 1);
  const auto calls = rig.shell->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show island"), 1);
  // The cancel's hide, and the delayed one of the finished dictation once it is due.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "hide island"), 1);
  ASSERT_TRUE(testing::eventually([] { return testing::session_clock().waiters() > 0; }, testing::kPatience));
  testing::session_clock().advance(1h);
  ASSERT_TRUE(testing::eventually([&] {
    const auto c = rig.shell->calls();
    return std::count(c.begin(), c.end(), "hide island") == 2;
  }));
  EXPECT_FALSE(rig.state->is_processing.get());
}

// Quitting while the speech service sits on a rewrite: the page's stop is cancelled, not
// waited for (the rewrite's own time-out is ten minutes here), a command queued behind it is
// dropped, and the dictation still ends with its error.
TEST(SessionMends, QuitCancelsACommandWhoseRewriteHangs) {
  SessionRig rig;
  rig.state->settings.with([](auto& s) { s.api_timeout_secs = 600; });
  auto gate = rig.gate;
  rig.server.on_rewrite([gate](const testing::RecordedRequest&, testing::HttpReply&) { gate->wait(); });
  ASSERT_TRUE(rig.session->do_start_recording(true));
  // One worker, so that the second command waits in the queue behind the hanging one.
  CommandDispatcher dispatcher(CommandContext{rig.state, rig.shell, rig.session}, command_table(), 1);
  auto stopped = std::make_shared<std::promise<shell::CommandReply>>();
  dispatcher.invoke("island", "stop_recording", nlohmann::json::object(),
                    [stopped](shell::CommandReply r) { stopped->set_value(std::move(r)); });
  std::atomic<bool> queued_ran{false};
  dispatcher.invoke("dashboard", "sync_hotwords", nlohmann::json::object(),
                    [&](shell::CommandReply) { queued_ran = true; });
  ASSERT_TRUE(testing::eventually([&] { return rig.requests_to("/v1/rewrite").size() == 1; }, testing::kPatience));

  auto quit = std::async(std::launch::async, [&] { dispatcher.shut_down(); });
  ASSERT_EQ(quit.wait_for(testing::kPatience), std::future_status::ready) << "the quit waited for the rewrite";
  auto reply = stopped->get_future();
  ASSERT_EQ(reply.wait_for(0s), std::future_status::ready);
  const auto r = reply.get();
  EXPECT_FALSE(r.has_value());
  EXPECT_FALSE(queued_ran.load());
  const auto names = rig.shell->emitted_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "recording-error"), 1);
  EXPECT_FALSE(rig.state->is_processing.get());
}

// A share of `p` that tells which thread let go of it last.
template <class T>
std::shared_ptr<T> watched(std::shared_ptr<T> p, std::shared_ptr<std::promise<std::thread::id>> released) {
  T* raw = p.get();
  return std::shared_ptr<T>(raw, [p = std::move(p), released](T*) { released->set_value(std::this_thread::get_id()); });
}

// The session's workers never own the state or the shell: when the session's owner lets go
// while a stop and its bridge still run, both go on the owner's thread, never on a worker's.
TEST(SessionMends, TheStateAndTheShellGoWithTheirOwnerNotWithAWorker) {
  SessionRig rig;
  rig.cache_speech_session();
  auto gate = rig.gate;
  rig.server.on_ws(testing::stt_script([gate](WsPeer&) { gate->wait(); }));
  auto state_gone = std::make_shared<std::promise<std::thread::id>>();
  auto shell_gone = std::make_shared<std::promise<std::thread::id>>();
  auto state_released = state_gone->get_future();
  auto shell_released = shell_gone->get_future();
  auto deps = rig.deps();
  deps.state = watched(rig.state, state_gone);
  deps.shell = watched<shell::Shell>(rig.shell, shell_gone);
  auto session = DictationSession::create(std::move(deps));

  ASSERT_TRUE(session->do_start_recording(true));
  ASSERT_TRUE(rig.shell->wait_for_emit("transcription-streaming", testing::kPatience, 2));
  session->start_stop_worker(hotkey::StopKind::Hotkey);
  // The stop waits for the bridge, which waits for the service.
  ASSERT_TRUE(testing::eventually([] { return testing::session_clock().waiters() > 0; }));
  session.reset();

  ASSERT_EQ(state_released.wait_for(0s), std::future_status::ready) << "a worker still owns the state";
  ASSERT_EQ(shell_released.wait_for(0s), std::future_status::ready) << "a worker still owns the shell";
  EXPECT_EQ(state_released.get(), std::this_thread::get_id());
  EXPECT_EQ(shell_released.get(), std::this_thread::get_id());
}

// Whatever ends a stop, the processing flag goes with it, so the next start is not refused for
// good; and a command whose result is dropped leaves no island behind.
TEST(SessionMends, EveryEndOfAStopClearsProcessing) {
  struct Case {
    std::string_view name;
    std::function<void(SessionRig&)> script;
    bool command;
    std::function<void(SessionRig&)> during;  // while the speech service is held
    std::string outcome;
    bool island_hidden;  // at once, not after a delay
  };
  const Case cases[] = {
      {"the command branch throws",
       [](SessionRig& rig) {
         rig.throw_on_track("command_executed");
         rig.server.on_command([](const testing::RecordedRequest&, testing::HttpReply& r) {
           r.reply(200, R"({"result":{"text":"Hello world"},"resolved_intent":{"name":"translate"}})");
         });
       },
       true, nullptr, "threw: analytics queue broken", false},
      {"onboarding ends while the command is transcribed", nullptr, true,
       // What set_onboarding_active(false) does to a command in progress.
       [](SessionRig& rig) { rig.state->is_command_mode.store(false); }, "error:Command mode cancelled", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    if (c.script) c.script(rig);
    auto held = std::make_shared<testing::Gate>();
    rig.server.on_ws(testing::stt_script([held](WsPeer& p) {
      held->wait();
      testing::send_final(p, "你好世界");
    }));
    rig.state->is_command_mode.store(c.command);
    ASSERT_TRUE(rig.session->do_start_recording(true));
    auto stop = std::async(std::launch::async, [&]() -> std::string {
      try {
        auto r = rig.session->do_stop_and_process();
        return r ? *r : "error:" + r.error();
      } catch (const std::exception& e) {
        return std::string("threw: ") + e.what();
      }
    });
    ASSERT_TRUE(testing::eventually([&] { return rig.state->is_processing.get(); }));
    if (c.during) c.during(rig);
    held->open();
    EXPECT_EQ(stop.get(), c.outcome);
    EXPECT_FALSE(rig.state->is_processing.get());
    if (c.island_hidden) EXPECT_FALSE(rig.island_visible());
    rig.state->is_command_mode.store(false);
    EXPECT_TRUE(rig.session->do_start_recording(true));
  }
}

// A window menu or a screen locker holds the keyboard when the paste comes: the real paste sends
// no chord, the island shows the failure instead of "Inserted", and the text stays on the
// clipboard and in the history for the user to paste by hand. The same for a command's result.
TEST(SessionMends, AKeyboardHeldByAnotherClientEndsInTheFailureState) {
  SessionRig rig;
  auto keys = std::make_shared<testing::FakeKeySynth>();
  auto clipboard = std::make_shared<testing::FakeClipboard>();
  auto grab = std::make_shared<testing::FakeKeyboardGrab>();
  grab->held = true;
  clipboard->text = "the user's text";
  injection::set_backends({rig.tracker, keys, clipboard, grab});
  struct Reset {
    ~Reset() { injection::set_backends({}); }
  } reset;
  auto deps = rig.deps();
  deps.inject = nullptr;  // the real paste over the fakes above
  auto session = DictationSession::create(std::move(deps));

  ASSERT_TRUE(session->do_start_recording(true));
  rig.forget();
  auto r = session->do_stop_and_process();
  ASSERT_TRUE(r) << r.error();
  const auto events = rig.events();
  EXPECT_EQ(events.back(), R"(injection-done {"success":false,"message":"已生成文字，但未能插入当前输入框"})");
  EXPECT_EQ(std::count(events.begin(), events.end(), kPasted), 0);
  EXPECT_EQ(clipboard->current(), "我们明天开会。");
  EXPECT_EQ(rig.history_rows(), Strings{"你好世界|我们明天开会。|Code"});
  EXPECT_TRUE(keys->recorded().empty());
  EXPECT_TRUE(rig.logs.contains("Not pasting: another client holds the keyboard"));
  EXPECT_TRUE(rig.logs.contains(
      "Text generated but injection failed: Simulation error: the keyboard is held by another client"));

  rig.forget();
  rig.state->pending_result.set(std::string("Hello world"));
  ASSERT_TRUE(session->command_accept());
  EXPECT_EQ(rig.events(), Strings{R"(injection-done {"success":false,"message":"命令结果已生成，但未能插入当前输入框"})"});
  EXPECT_EQ(clipboard->current(), "Hello world");
  EXPECT_TRUE(keys->recorded().empty());
  EXPECT_TRUE(session->wait_idle(testing::kPatience));
}

}  // namespace
}  // namespace marlune
