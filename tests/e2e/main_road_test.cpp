// The program end to end: hold Right Alt, speak into the microphone, release, and the polished
// text stands in the window in front.

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <iomanip>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "e2e/e2e_desktop.h"
#include "e2e/island_watch.h"
#include "history/history_db.h"
#include "injection/x_session.h"
#include "support/process.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;
using View = testing::IslandFrame::View;

const std::string kSpoken = "hello world this is a test";
const std::string kPolished = "Hello world, this is a test.";

std::unique_ptr<E2eDesktop> desktop(std::string& error) {
  return E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, {}, error);
}

// The key lines the target saw for the letter V.
std::vector<std::string> v_presses(testing::Child& target) {
  std::vector<std::string> out;
  for (const auto& l : target.lines())
    if (l.rfind("key ", 0) == 0 && l.size() >= 1 && l.back() == 'v') out.push_back(l);
  return out;
}

// "audio_chunk" messages since the `from`-th message.
std::vector<std::string> chunks_since(const testing::FakeSpeechServer& service, std::size_t from) {
  std::vector<std::string> out;
  auto all = service.ws_messages();
  for (std::size_t i = from; i < all.size(); ++i)
    if (all[i].find("\"audio_chunk\"") != std::string::npos) out.push_back(all[i]);
  return out;
}

// The time stamp of the first log line holding `text`.
std::optional<std::chrono::system_clock::time_point> logged_at(const std::string& log, std::string_view text) {
  const auto at = log.find(text);
  const auto start = at == std::string::npos ? at : log.rfind("\n[", at);
  if (at == std::string::npos) return std::nullopt;
  std::tm tm{};
  std::istringstream in(log.substr(start == std::string::npos ? 1 : start + 2, 23));
  int millis = 0;
  char dot = 0;
  in >> std::get_time(&tm, "%Y-%m-%d %H:%M:%S") >> dot >> millis;
  if (in.fail()) return std::nullopt;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) + std::chrono::milliseconds(millis);
}

// The views and heights the island went through, for a failure message.
std::string seen(const testing::IslandWatch& island) {
  std::string out;
  std::string last;
  for (const auto& f : island.frames()) {
    const char* names[] = {"hidden", "recording", "done", "other"};
    std::string now = std::string(names[static_cast<int>(f.view)]) + (f.height ? " " + std::to_string(f.height) : "");
    if (now != last) out += (out.empty() ? "" : ", ") + now;
    last = now;
  }
  return "the island went through: " + out;
}

auto showing(View view) {
  return [view](const testing::IslandFrame& f) { return f.view == view; };
}

TEST(MainRoad, HoldSpeakReleasePastesThePolishedText) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  auto d = desktop(error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"delta\",\"text\":\"Hello world, \"}\n",
                                  "data: {\"type\":\"delta\",\"text\":\"this is a test.\"}\n",
                                  "data: {\"type\":\"done\"}\n"});
  ASSERT_TRUE(d->ask_target("own earlier clipboard text", "owned"));

  // The first dictation finds no speech session: it bootstraps one and sends the whole recording.
  // It comes right after start-up, so the island shows its page's first view.
  testing::IslandWatch island(d->display());
  ASSERT_TRUE(d->press_trigger()) << d->log();
  const auto recording = island.wait(showing(View::Recording), 0, 20s);
  d->play(speech);
  d->play_silence(300ms);
  const auto spoken = island.frames().size();
  d->release_trigger();
  ASSERT_TRUE(d->target().wait_line("text " + kPolished, 60s)) << d->log();
  {
    // The island shows the recording with a spectrum that moves with the voice, then the pasted
    // text, and hides once the result has been on show for its two seconds.
    ASSERT_TRUE(recording) << "the island never showed the recording; " << seen(island) << d->log();
    std::set<std::vector<int>> spectra;
    const auto frames = island.frames();
    for (std::size_t i = *recording; i < spoken; ++i)
      if (frames[i].view == View::Recording && frames[i].tallest_bar >= 5) spectra.insert(frames[i].bars);
    EXPECT_GE(spectra.size(), 2u) << "the spectrum stood still";
    EXPECT_EQ(frames[*recording].height, 96) << "the live card";
    EXPECT_EQ(frames[*recording].x, (1024 - testing::kIslandWidth) / 2);
    EXPECT_EQ(frames[*recording].y, 6);
    const auto done = island.wait(showing(View::Done), *recording, 20s);
    ASSERT_TRUE(done) << "the island never showed the pasted text; " << seen(island);
    const auto hidden = island.wait(showing(View::Hidden), *done, 20s);
    ASSERT_TRUE(hidden) << "the island stayed on screen; " << seen(island);
    // A bound that only holds later on a loaded machine: the hide is scheduled after this line.
    const auto pasted = logged_at(d->log(), "Text injected successfully");
    ASSERT_TRUE(pasted);
    EXPECT_GE(island.frames()[*hidden].seen - *pasted, 2000ms);
    const auto shots = std::filesystem::path(MARLUNE_BUILD_DIR);
    EXPECT_TRUE(island.save(View::Recording, shots / "island-e2e-recording.png"));
    EXPECT_TRUE(island.save(View::Done, shots / "island-e2e-done.png"));
  }
  EXPECT_EQ(v_presses(d->target()), std::vector<std::string>{"key ctrl+v"});
  // The paste gives the clipboard back once the target has taken the text.
  ASSERT_TRUE(d->wait_log("Text injected successfully", 1, 10s));
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip earlier clipboard text");
  ASSERT_TRUE(d->wait_log("History entry saved (id=1)", 1, 10s));
  auto history = history::HistoryDb::open_at(d->app_config_dir());
  ASSERT_TRUE(history) << history.error();
  auto rows = (*history)->list(std::nullopt, -1, 0);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].raw_text, kSpoken);
  EXPECT_EQ((*rows)[0].polished_text, kPolished);
  EXPECT_EQ(d->service().requests().front().target, "/v1/bootstrap");

  // The second one streams while the key is held: the audio reaches the service before the
  // release, and it is the speech that was played.
  ASSERT_TRUE(d->ask_target("clear", "selected"));
  const auto before = d->service().ws_messages().size();
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  ASSERT_TRUE(testing::eventually([&] { return chunks_since(d->service(), before).size() >= 25; }, 30s))
      << d->log();
  d->release_trigger();
  const auto streamed = chunks_since(d->service(), before);
  EXPECT_GT(testing::audio_chunk_rms(streamed), 300.0);
  ASSERT_TRUE(d->target().wait_line("text " + kPolished, 60s)) << d->log();
  EXPECT_EQ(v_presses(d->target()), (std::vector<std::string>{"key ctrl+v", "key ctrl+v"}));
  EXPECT_TRUE(d->wait_log("[Pipeline] Using realtime transcript, skipping batch STT", 1, 10s));
  EXPECT_TRUE(d->wait_log("History entry saved (id=2)", 1, 10s));
}

// A window that never asks for the text did not get it, whatever the chord: the island says the
// insert failed, the text stays on the clipboard to paste by hand, and the history keeps it.
TEST(MainRoad, APasteTheWindowNeverAskedForFailsAndKeepsTheText) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  E2eDesktop::Options options;
  options.target_ignores_paste = true;
  auto d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Hello world, this is a test.\"}\n"});
  ASSERT_TRUE(d->ask_target("own earlier clipboard text", "owned"));

  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_TRUE(d->wait_log("Text generated but injection failed: Simulation error: the window in front did not take "
                          "the paste",
                          1, 60s))
      << d->log();
  EXPECT_TRUE(d->wait_log("Not pasted: PasteTarget did not ask for the text within 3000 ms", 1, 0ms));
  EXPECT_EQ(d->log_count("Text injected successfully"), 0u);
  EXPECT_EQ(v_presses(d->target()), std::vector<std::string>{"key ctrl+v"});
  EXPECT_EQ(d->ask_target("clip", "clip"), "clip " + kPolished);
  ASSERT_TRUE(d->wait_log("History entry saved (id=1)", 1, 10s));
  auto history = history::HistoryDb::open_at(d->app_config_dir());
  ASSERT_TRUE(history) << history.error();
  auto rows = (*history)->list(std::nullopt, -1, 0);
  ASSERT_TRUE(rows && rows->size() == 1u);
  EXPECT_EQ((*rows)[0].polished_text, kPolished);
}

// The service takes the rewrite and never answers: SIGTERM still ends the program and every
// process it started at once (the goal is a second; the bound leaves room for a loaded machine).
TEST(MainRoad, QuitWhileTheRewriteHangsEndsEveryProcessAtOnce) {
  std::string error;
  const auto speech = testing::speak(kSpoken, error);
  ASSERT_FALSE(speech.empty()) << error;
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false;
    bool open = false;
  };
  auto gate = std::make_shared<Gate>();
  auto d = desktop(error);
  ASSERT_TRUE(d) << error;
  d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
  d->service().on_rewrite([gate](const testing::RecordedRequest&, testing::HttpReply&) {
    std::unique_lock lock(gate->mu);
    gate->asked = true;
    gate->cv.notify_all();
    gate->cv.wait_for(lock, 120s, [&] { return gate->open; });
  });
  struct Opener {
    std::shared_ptr<Gate> gate;
    ~Opener() {
      std::lock_guard lock(gate->mu);
      gate->open = true;
      gate->cv.notify_all();
    }
  } opener{gate};

  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech);
  d->play_silence(300ms);
  d->release_trigger();
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, 60s, [&] { return gate->asked; })) << d->log();
  }
  const auto tree = testing::process_tree(d->program_pid());
  ASSERT_GT(tree.size(), 1u) << "no page processes";
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(d->program_pid(), SIGTERM), 0);
  ASSERT_TRUE(testing::eventually([&] { return !testing::process_alive(d->program_pid()); }, 10s)) << d->log();
  const auto main_ended = std::chrono::steady_clock::now() - signalled;
  ASSERT_TRUE(testing::eventually(
      [&] { return std::none_of(tree.begin(), tree.end(), [](int pid) { return testing::process_alive(pid); }); },
      10s));
  const auto all_ended = std::chrono::steady_clock::now() - signalled;
  EXPECT_LT(main_ended, 2s) << d->log();
  EXPECT_LT(all_ended, 2s);
  EXPECT_EQ(d->log_count("Text injected successfully"), 0u);
}

}  // namespace
}  // namespace marlune
