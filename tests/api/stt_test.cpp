/*
 * Drives the speech calls against a scripted WebSocket server. Both the streaming call, fed by a
 * channel of frames, and the batch call, fed by one buffer, follow the same order: connect, send
 * start, wait for ready, send numbered audio chunks, send stop, then read results until done, an
 * error or a timeout. One table of server endings runs through both calls, since some endings give
 * different texts. Other tests cover address building, failures before ready, stalled sends and
 * the wait for results.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/marlune.h"
#include "api/stt_internal.h"
#include "common/base64.h"
#include "common/channel.h"
#include "fakes/fake_speech_server.h"
#include "support/log_capture.h"

namespace marlune::api::marlune {
namespace {

using namespace std::chrono_literals;
using testing::FakeSpeechServer;
using testing::WsPeer;
using nlohmann::json;

// Fills a frame with a pattern that wraps at 256: seed 1 gives 1, 8, 15 and so on, and 253 is
// followed by 4. Seeds 0 to 249 give different first bytes, so a swapped or repeated frame shows
// up in its payload.
Frame frame_of(std::size_t size, std::uint8_t seed) {
  Frame f(size);
  for (std::size_t i = 0; i < size; ++i) f[i] = static_cast<std::uint8_t>(seed + i * 7);
  return f;
}

// The values reappear in the start message that the ten-second test compares literally, so a
// change here has to be made there too.
SttContext sample_context() {
  return SttContext{"zh-CN", "code", "Code", "Visual Studio Code", "57a1c57e-e6f4-4eb5-82ef-b6898994dae2",
                    {{"MarLune", "company_product", {"coding", "office"}}, {"Kubernetes", "tech_term", {"general"}}}};
}

std::vector<json> parsed(const std::vector<std::string>& messages) {
  // A message that is not JSON makes parse throw, which the test framework reports as a failure.
  std::vector<json> out;
  for (const auto& m : messages) out.push_back(json::parse(m));
  return out;
}

// Checks "audio_chunk" messages [first, first + frames.size()) against the frames, then "stop".
void expect_chunks_then_stop(const std::vector<json>& got, std::size_t first, const std::vector<Frame>& frames,
                             const std::string& session_id) {
  // Checked first because the loop and back() below index into the list. With the start message at
  // 0 and 250 frames, the total is 1 + 250 + 1 = 252.
  ASSERT_EQ(got.size(), first + frames.size() + 1);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const auto& m = got[first + i];
    EXPECT_EQ(m["type"], "audio_chunk");
    // Sequence numbers start at 1, one ahead of the loop index.
    EXPECT_EQ(m["seq"], i + 1);
    EXPECT_EQ(m["speech_session_id"], session_id);
    EXPECT_EQ(m["payload_base64"], base64::encode(frames[i]));
  }
  // Compares the whole object, so an extra field in stop would fail.
  EXPECT_EQ(got.back(), (json{{"speech_session_id", session_id}, {"type", "stop"}}));
}

TEST(BuildWsUrl, DropsTokenPiecesAndAddsTheEncodedUserId) {
  struct Case {
    std::string_view name, url, user, expected;
  };
  // Pieces are split at & and dropped when their name is exactly token, in lower case. If none is
  // left the question mark goes too, but a bare one counts as a single empty piece and stays. For
  // a=1&&token=x the pieces are a=1, an empty one and token=x, leaving a=1&. Encoding the user id
  // keeps its & and = from starting a new parameter.
  const Case cases[] = {
      {"no query", "wss://h/s", "u1", "wss://h/s?user_id=u1"},
      {"no query, no user", "wss://h/s", "", "wss://h/s"},
      {"token then another", "wss://h/s?token=abc&lang=zh", "u1", "wss://h/s?lang=zh&user_id=u1"},
      {"only a token", "wss://h/s?token=abc", "u1", "wss://h/s?user_id=u1"},
      {"two tokens, no user", "wss://h/s?token=a&token=b", "", "wss://h/s"},
      {"bare question mark kept", "wss://h/s?", "u1", "wss://h/s?&user_id=u1"},
      {"capital T stays", "wss://h/s?Token=a", "", "wss://h/s?Token=a"},
      {"longer name stays", "wss://h/s?tokens=a&token=", "", "wss://h/s?tokens=a"},
      {"empty pieces kept", "wss://h/s?a=1&&token=x", "", "wss://h/s?a=1&"},
      {"user id encoded", "wss://h/s", "a b&token=x", "wss://h/s?user_id=a%20b%26token%3Dx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(build_ws_url(c.url, c.user), c.expected);
  }
}

TEST(TranscribeStream, StreamsATenSecondRecordingAndReturnsTheFinalText) {
  FakeSpeechServer server;
  server.on_ws(FakeSpeechServer::answering("今天的会议改到下午三点"));
  auto [sender, receiver] = make_channel<Frame>();
  std::vector<Frame> frames;
  // 1280 bytes are 640 samples of 16 bits, or 40 ms at 16000 Hz, so 250 frames make ten seconds.
  for (int i = 0; i < 250; ++i) frames.push_back(frame_of(1280, static_cast<std::uint8_t>(i)));
  // The capture keeps sending while the call connects and streams.
  std::thread capture([&, s = std::move(sender)]() mutable {
    // The lambda owns the sender, so the channel closes when the thread ends. That tells the call
    // that the recording is over and makes it send stop.
    for (const auto& f : frames) s.send(f);
  });
  std::vector<std::string> partials;
  testing::LogCapture logs;
  auto result = transcribe_stream(std::move(receiver), server.ws_url("/v1/stt?token=secret&mode=rt"), "user 1",
                                  sample_context(), 5s, [&](std::string p) { partials.push_back(std::move(p)); });
  // Has to come before the first ASSERT: a failed one returns, and destroying a thread that was
  // not joined terminates the program.
  capture.join();

  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (SttResult{"今天的会议改到下午三点", "neutral", std::nullopt}));
  ASSERT_EQ(server.ws_targets(), std::vector<std::string>{"/v1/stt?mode=rt&user_id=user%201"});
  auto got = parsed(server.ws_messages());
  ASSERT_FALSE(got.empty());
  std::string session_id = got[0]["speech_session_id"];
  EXPECT_EQ(session_id.size(), 36u);
  // Compares the raw text because parsing would lose the key order. The session id differs between
  // calls and is inserted from the parsed message.
  EXPECT_EQ(server.ws_messages()[0],
            R"({"asr_hints":{"boosting_table_id":"57a1c57e-e6f4-4eb5-82ef-b6898994dae2","hotwords":[)"
            R"({"category":"company_product","scenes":["coding","office"],"term":"MarLune"},)"
            R"({"category":"tech_term","scenes":["general"],"term":"Kubernetes"}]},)"
            R"("audio":{"channels":1,"codec":"pcm16","frame_ms":40,"locale":"zh-CN","sample_rate":16000},)"
            R"("context":{"host_app_name":"Visual Studio Code","host_app_package":"Code","scene_hint":"code"},)"
            R"("speech_session_id":")" +
                session_id + R"(","type":"start"})");
  expect_chunks_then_stop(got, 1, frames, session_id);
  ASSERT_EQ(partials.size(), 250u);
  EXPECT_EQ(partials.front(), "partial 1");
  EXPECT_EQ(partials.back(), "partial 250");
  EXPECT_TRUE(logs.contains("[MarLune Stream] 发送 stop (共 250 帧, "));
  // Counts characters: the final text has 11, though it takes 33 bytes in UTF-8.
  EXPECT_TRUE(logs.contains("[MarLune Stream] 完成: 11 字, 总耗时 "));
  EXPECT_FALSE(logs.contains("secret"));
}

TEST(TranscribeStream, SendsFramesQueuedBeforeReadyAfterItAndIgnoresEarlyResults) {
  FakeSpeechServer server;
  server.on_ws([](WsPeer& peer) {
    // The three messages sent before ready would each change the outcome if they were read as
    // results: a partial for the callback, a text to return, or an early end.
    peer.recv_until_type("start");
    peer.send(R"({"type":"partial","text":"early"})");
    peer.send(R"({"type":"final","text":"early final"})");
    peer.send(R"({"type":"closing","message":"ignored before ready"})");
    peer.send(R"({"type":"ready"})");
    peer.recv_until_type("stop");
    peer.send(R"({"type":"done"})");
    peer.recv();
  });
  auto [sender, receiver] = make_channel<Frame>();
  // More than the 16 frames the queue holds, all captured before the socket opens.
  std::vector<Frame> frames;
  for (int i = 0; i < 40; ++i) {
    frames.push_back(frame_of(1280, static_cast<std::uint8_t>(i)));
    // These sends run on the same thread that makes the call later, so the channel has to take 40
    // frames with nobody reading. A send that blocked would hang here.
    sender.send(frames.back());
  }
  { auto done = std::move(sender); }
  std::vector<std::string> partials;
  auto result = transcribe_stream(std::move(receiver), server.ws_url(), "", sample_context(), 5s,
                                  [&](std::string p) { partials.push_back(std::move(p)); });
  ASSERT_FALSE(result);
  // The early final was not kept, so done arrives with no text and counts as no speech.
  EXPECT_EQ(result.error(), "无语音输入");
  EXPECT_TRUE(partials.empty());
  auto got = parsed(server.ws_messages());
  ASSERT_FALSE(got.empty());
  expect_chunks_then_stop(got, 1, frames, got[0]["speech_session_id"]);
}

// What the service sends after "ready", and how each use of the protocol ends.
struct ResultCase {
  std::string_view name;
  std::function<void(WsPeer&)> after_ready;
  std::string_view stream_outcome;  // "ok:<text>" or the error
  std::string_view batch_outcome;
};

void send_all(WsPeer& p, std::initializer_list<std::string_view> messages) {
  for (auto m : messages) p.send(m);
}

// Shared by the streaming and batch tests. The two outcomes differ when the connection ends
// without a text: streaming tells a close from a read error, while batch has one text for both.
const std::vector<ResultCase>& result_cases() {
  static const std::vector<ResultCase> cases = {
      {"second final replaces the first",
       [](WsPeer& p) {
         // A later final replaces the earlier one as a whole: the emotion happy is gone rather
         // than carried over, and the gender becomes female.
         send_all(p, {R"({"type":"final","text":"one","emotion":"happy","gender":"male"})",
                      R"({"type":"final","text":"two","gender":"female"})", R"({"type":"done"})"});
       },
       "ok:two||female", "ok:two||female"},
      {"final without text then done",
       [](WsPeer& p) {
         // The second final has no text and still replaces the first, so done finds nothing to
         // return.
         send_all(p, {R"({"type":"final","text":"one"})", R"({"type":"final","emotion":"sad"})", R"({"type":"done"})"});
       },
       "无语音输入", "无语音输入"},
      {"error after a final succeeds",
       [](WsPeer& p) { send_all(p, {R"({"type":"final","text":"kept"})", R"({"type":"error","message":"late"})"}); },
       "ok:kept||", "ok:kept||"},
      {"closing without message",
       [](WsPeer& p) { send_all(p, {R"({"type":"closing"})"}); }, "STT 服务端关闭/错误: unknown",
       "STT 服务端关闭/错误: unknown"},
      {"error with message", [](WsPeer& p) { send_all(p, {R"({"type":"error","message":"quota"})"}); },
       "STT 服务端关闭/错误: quota", "STT 服务端关闭/错误: quota"},
      {"stream ends", [](WsPeer& p) { p.close(); }, "WS 连接关闭", "WS closed without result"},
      {"connection drops", [](WsPeer& p) { p.drop(); }, "WS 读取错误: ", "WS closed without result"},
      {"a message over 4 MiB",
       [](WsPeer& p) {
         // 5 MiB is 5242880 bytes, above the limit of 4194304, so the message ends the reading
         // instead of becoming a result.
         p.send(nlohmann::json{{"type", "final"}, {"text", std::string(5 * 1024 * 1024, 'a')}}.dump());
       },
       "WS 读取错误: message larger than 4194304 bytes", "WS closed without result"},
      {"final then the stream ends",
       [](WsPeer& p) {
         // A close after a final text counts as success even though done never came.
         p.send(R"({"type":"final","text":"got it"})");
         p.close();
       },
       "ok:got it||", "ok:got it||"},
      {"noise is ignored",
       [](WsPeer& p) {
         // None of these may end the call or change its result: a binary message, text that is not
         // JSON, a type in the wrong case or of the wrong kind, a second ready, and an empty
         // partial, which is not passed to the callback either.
         p.send_binary("\x01\x02");
         send_all(p, {"not json", R"({"type":"Final","text":"x"})", R"({"type":7})", R"({"type":"ready"})",
                      R"({"type":"partial","text":""})", R"({"type":"final","text":"ok","emotion":""})",
                      R"({"type":"done"})"});
       },
       "ok:ok||", "ok:ok||"},
  };
  return cases;
}

std::string outcome_of(const Result<SttResult, std::string>& r) {
  if (!r) return r.error();
  // Missing and empty fields look alike in this form, so a case cannot tell an absent emotion from
  // an empty one.
  return "ok:" + r->text + "|" + r->emotion.value_or("") + "|" + r->gender.value_or("");
}

void expect_outcome(const std::string& got, std::string_view expected) {
  if (expected.ends_with(": ")) EXPECT_TRUE(got.starts_with(expected)) << got;
  else EXPECT_EQ(got, expected);
}

TEST(TranscribeStream, EndsOnEveryServerOutcomeWhileFramesStillFlow) {
  for (const auto& c : result_cases()) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_ws([&](WsPeer& p) {
      p.recv_until_type("start");
      p.send(R"({"type":"ready"})");
      c.after_ready(p);
      // Keeps the connection open until the client leaves, so the outcome comes from the scripted
      // messages and not from the handler returning.
      while (p.recv()) {
      }
    });
    // The sender stays alive until the end of the case, so the channel is open and the call cannot
    // end because the recording did.
    auto [sender, receiver] = make_channel<Frame>();
    std::vector<std::string> partials;
    auto result = transcribe_stream(std::move(receiver), server.ws_url(), "", sample_context(), 5s,
                                    [&](std::string p) { partials.push_back(p); });
    expect_outcome(outcome_of(result), c.stream_outcome);
    EXPECT_TRUE(partials.empty());
    // The recording still runs: no "stop" went out, and later frames find nobody.
    for (const auto& m : parsed(server.ws_messages())) EXPECT_NE(m["type"], "stop");
    // The call took the receiver and destroyed it on return, which is why this send reports
    // failure.
    EXPECT_FALSE(sender.send(frame_of(1280, 0)));
  }
}

TEST(TranscribeAudioWs, EndsOnEveryServerOutcome) {
  for (const auto& c : result_cases()) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_ws([&](WsPeer& p) {
      p.recv_until_type("start");
      p.send(R"({"type":"ready"})");
      // The script runs after the upload is complete. The 3000 bytes go out as chunks of 1280,
      // 1280 and 440.
      p.recv_until_type("stop");
      c.after_ready(p);
      while (p.recv()) {
      }
    });
    auto result = transcribe_audio_ws(frame_of(3000, 1), server.ws_url(), "", sample_context(), 5s, {});
    expect_outcome(outcome_of(result), c.batch_outcome);
  }
}

TEST(TranscribeAudioWs, CutsTheRecordingInto1280ByteChunks) {
  struct Case {
    std::string_view name;
    std::size_t size;
    std::vector<std::size_t> chunks;
  };
  // The WAV case is 320044 bytes: 250 full chunks and a last one of 44. Its sizes are left empty,
  // which skips the size check, while the payloads are still compared.
  const Case cases[] = {
      {"exactly one chunk", 1280, {1280}},
      {"one byte over", 1281, {1280, 1}},
      {"ten seconds of WAV", 44 + 320000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_ws(FakeSpeechServer::answering("批量识别结果"));
    auto audio = frame_of(c.size, 9);
    // Makes the buffer start like a WAV file. The expected chunks begin at byte 0, so the header
    // has to be sent along and not stripped.
    std::copy_n("RIFF", 4, audio.begin());
    std::vector<std::string> partials;
    auto result = transcribe_audio_ws(audio, server.ws_url(), "u", sample_context(), 5s,
                                      [&](std::string p) { partials.push_back(p); });
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->text, "批量识别结果");

    std::vector<Frame> expected;
    for (std::size_t at = 0; at < audio.size(); at += 1280)
      expected.emplace_back(audio.begin() + at, audio.begin() + std::min(audio.size(), at + 1280));
    if (!c.chunks.empty()) {
      ASSERT_EQ(expected.size(), c.chunks.size());
      for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(expected[i].size(), c.chunks[i]);
    }
    auto got = parsed(server.ws_messages());
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0]["type"], "start");
    expect_chunks_then_stop(got, 1, expected, got[0]["speech_session_id"]);
    // The partials sent during the upload arrive after it, in order.
    ASSERT_EQ(partials.size(), expected.size());
    EXPECT_EQ(partials.back(), "partial " + std::to_string(expected.size()));
  }
}

TEST(TranscribeAudioWs, AFailedChunkSendFailsWithItsIndex) {
  FakeSpeechServer server;
  server.on_ws([](WsPeer& p) {
    p.recv_until_type("start");
    p.send(R"({"type":"ready"})");
    p.drop();
  });
  // Far more than the socket buffers hold, so a send meets the closed connection.
  auto audio = frame_of(24 * 1024 * 1024, 0);
  auto result = transcribe_audio_ws(audio, server.ws_url(), "", sample_context(), 5s, {});
  ASSERT_FALSE(result);
  const std::string prefix = "发送音频帧 ";
  ASSERT_TRUE(result.error().starts_with(prefix)) << result.error();
  // stoul reads the digits after the prefix and stops at the blank that follows them.
  auto index = std::stoul(result.error().substr(prefix.size()));
  // 24 MiB divided by 1280 is 19660 in whole chunks; a lower index shows that the upload broke off
  // on the way.
  EXPECT_LT(index, audio.size() / 1280);
  EXPECT_NE(result.error().find(" 失败: "), std::string::npos);
}

TEST(TranscribeAudioWs, AChunkSendToAServiceThatStoppedReadingFailsAfterTheTimeOut) {
  FakeSpeechServer server;
  std::promise<void> release;
  // Shared so that the handler can hold its own copy. It lets the test end the stall, with 30
  // seconds as the upper bound.
  std::shared_future<void> released = release.get_future().share();
  server.on_ws([released](WsPeer& p) {
    p.recv_until_type("start");
    p.send(R"({"type":"ready"})");
    // Reads nothing more and keeps the connection open, as a stuck service does.
    released.wait_for(30s);
  });
  // Runs on another thread so that this one can stop waiting after 30 seconds and let the server
  // go, even if the call hangs.
  auto call = std::async(std::launch::async, [&] {
    return transcribe_audio_ws(frame_of(16 * 1024 * 1024, 0), server.ws_url(), "", sample_context(), 1s, {});
  });
  call.wait_for(30s);
  // Releases the handler before get and the assertions, so neither a hanging call nor a failed
  // ASSERT leaves the server waiting.
  release.set_value();
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("发送音频帧 ")) << result.error();
  EXPECT_TRUE(result.error().ends_with(" 失败: The socket was closed due to a timeout")) << result.error();
}

// Failures before any result, alike for both uses.
TEST(SpeechSocket, FailsBeforeReadyWithTheProtocolTexts) {
  struct Case {
    std::string_view name;
    std::function<void(FakeSpeechServer&)> script;
    std::string_view error;
    bool refused = false;
  };
  // Connecting and waiting for ready have separate timeout texts, each showing the 1s passed in. A
  // message that is not a string, such as 3, is reported as unknown. A clean close and a dropped
  // connection share one text here, unlike after ready in the streaming call.
  const Case cases[] = {
      {"nothing listens", {}, "WS 连接失败: Connection refused", true},
      {"handshake never answered", [](FakeSpeechServer& s) { s.stall_ws_handshake(); }, "WS 连接超时 (1s)"},
      {"no ready", [](FakeSpeechServer& s) { s.on_ws([](WsPeer& p) { while (p.recv()) {} }); }, "等待 ready 超时 (1s)"},
      {"error before ready",
       [](FakeSpeechServer& s) {
         s.on_ws([](WsPeer& p) {
           p.recv();
           p.send(R"({"type":"error","message":"quota"})");
           while (p.recv()) {}
         });
       },
       "STT error before ready: quota"},
      {"error without message",
       [](FakeSpeechServer& s) {
         s.on_ws([](WsPeer& p) {
           p.recv();
           p.send(R"({"type":"error","message":3})");
           while (p.recv()) {}
         });
       },
       "STT error before ready: unknown"},
      {"closed before ready", [](FakeSpeechServer& s) { s.on_ws([](WsPeer& p) { p.recv(); p.close(); }); },
       "WS closed before ready"},
      {"dropped before ready", [](FakeSpeechServer& s) { s.on_ws([](WsPeer& p) { p.recv(); p.drop(); }); },
       "WS closed before ready"},
  };
  for (const auto& c : cases) {
    for (bool streaming : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (streaming ? " (stream)" : " (batch)"));
      FakeSpeechServer server;
      // The refused case has no script, and calling an empty std::function would throw.
      if (c.script) c.script(server);
      std::string url = c.refused ? "ws://127.0.0.1:" + std::to_string(testing::closed_port()) + "/s" : server.ws_url();
      Result<SttResult, std::string> result;
      if (streaming) {
        // The sender lives until the end of this block, so the channel stays open during the call
        // and the error cannot stem from a finished recording.
        auto [sender, receiver] = make_channel<Frame>();
        result = transcribe_stream(std::move(receiver), url, "", sample_context(), 1s, {});
      } else {
        result = transcribe_audio_ws(frame_of(100, 0), url, "", sample_context(), 1s, {});
      }
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), c.error);
    }
  }
}

TEST(SpeechSocket, RefusesAnAddressThatIsNotAWebSocket) {
  // The scheme is rejected first: the error names http rather than a refused connection.
  auto result = transcribe_audio_ws(frame_of(10, 0), "http://127.0.0.1:1/s", "", sample_context(), 1s, {});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "WS 连接失败: unsupported URL scheme http");
}

TEST(TranscribeStream, AwaitsResultsFromStopNotFromReady) {
  // Results are awaited T (+ a grace of 0 here) after "stop": a recording that runs past that
  // since "ready" still gets its answer; silence after "stop" ends it.
  struct Case {
    std::string_view name;
    bool answer;
    bool final_before_stop;
    std::string_view outcome;
  };
  // The third case has a text but no done. When the wait runs out, the streaming call returns that
  // text instead of the timeout error.
  const Case cases[] = {
      {"answered after a long recording", true, false, "ok:长录音||"},
      {"silence after stop", false, false, "等待识别结果超时 (1s)"},
      {"silence after a final", false, true, "ok:先到的||"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSpeechServer server;
    server.on_ws([&](WsPeer& p) {
      p.recv_until_type("start");
      p.send(R"({"type":"ready"})");
      if (c.final_before_stop) p.send(R"({"type":"final","text":"先到的"})");
      p.recv_until_type("stop");
      if (c.answer) send_all(p, {R"({"type":"final","text":"长录音"})", R"({"type":"done"})"});
      while (p.recv()) {
      }
    });
    auto [sender, receiver] = make_channel<Frame>();
    std::thread capture([&, s = std::move(sender)]() mutable {
      // Starts the clock after the server has received the start message, so time spent connecting
      // does not count as recording.
      ASSERT_TRUE(server.wait_for_ws_messages(1));
      // 1.6 s of audio at the capture's pace, longer than the wait.
      for (int i = 0; i < 40; ++i) {
        // 40 frames at 40 ms take 1.6 s against a wait of 1 s. If the wait ran from ready, the
        // first case would time out before stop was sent.
        s.send(frame_of(1280, 1));
        std::this_thread::sleep_for(40ms);
      }
    });
    // Calls the internal variant to set the extra grace to zero, so that silence ends after the
    // plain 1 s.
    auto result = detail::transcribe_stream_tuned(std::move(receiver), server.ws_url(), "", sample_context(), 1s,
                                                  {}, detail::StreamTuning{0s});
    capture.join();
    EXPECT_EQ(outcome_of(result), c.outcome);
  }
}

// The batch call needs done or another ending: with a final text in hand and nothing after it, it
// still reports the timeout, where the streaming call returns the text.
TEST(TranscribeAudioWs, TheResultWaitExpiresEvenWithAFinalText) {
  for (bool with_final : {false, true}) {
    SCOPED_TRACE(with_final);
    FakeSpeechServer server;
    server.on_ws([&](WsPeer& p) {
      p.recv_until_type("start");
      p.send(R"({"type":"ready"})");
      p.recv_until_type("stop");
      if (with_final) p.send(R"({"type":"final","text":"x"})");
      while (p.recv()) {
      }
    });
    auto result = transcribe_audio_ws(frame_of(2000, 0), server.ws_url(), "", sample_context(), 1s, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "等待识别结果超时 (1s)");
  }
}

}  // namespace
}  // namespace marlune::api::marlune
