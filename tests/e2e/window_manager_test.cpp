// The program under the window managers users have, on their default key bindings: both bind
// Alt+Space to the window menu, and the default long-record gesture is Right Alt (on Mod1) held
// with Space. A long recording must still paste its text once and leave no menu open, and a
// paste while a menu holds the keyboard must not report success.

#include <gtest/gtest.h>

#include "e2e/e2e_desktop.h"
#include "support/process.h"

namespace marlune {
namespace {

using namespace std::chrono_literals;
using testing::E2eDesktop;
using testing::XSession;

const std::string kSpoken = "hello world this is a test";
const std::string kPolished = "Hello world, this is a test.";

struct WmCase {
  std::string name;
  XSession::WindowManager wm;
};

void PrintTo(const WmCase& c, std::ostream* os) { *os << c.name; }

class WindowManagers : public ::testing::TestWithParam<WmCase> {
 protected:
  void SetUp() override {
    std::string error;
    speech_ = testing::speak(kSpoken, error);
    ASSERT_FALSE(speech_.empty()) << error;
    E2eDesktop::Options options;
    options.window_manager = GetParam().wm;
    d = E2eDesktop::start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
    ASSERT_TRUE(d) << error;
    d->service().on_ws(testing::FakeSpeechServer::answering(kSpoken));
    d->service().on_rewrite_events({"data: {\"type\":\"final\",\"text\":\"Hello world, this is a test.\"}\n"});
  }

  // The texts the target window held, oldest first.
  std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const auto& l : d->target().lines())
      if (l.rfind("text ", 0) == 0) out.push_back(l.substr(5));
    return out;
  }

  std::unique_ptr<E2eDesktop> d;
  std::vector<std::int16_t> speech_;
};

TEST_P(WindowManagers, LongRecordingPastesOnceAndLeavesNoMenuOpen) {
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->chord({testing::kSpace});
  ASSERT_TRUE(d->wait_log("upgrading to long-record mode", 1, 10s)) << d->log();
  d->release_trigger();
  d->play(speech_);
  d->play_silence(300ms);
  // The press that ends a long recording.
  d->key(testing::kRightAlt, true);
  d->key(testing::kRightAlt, false);
  ASSERT_TRUE(d->wait_recordings_ended(60s)) << d->log();
  EXPECT_EQ(d->log_count("injection failed"), 0u) << d->log();
  EXPECT_TRUE(d->target().wait_line("text " + kPolished, 20s)) << "the text never arrived; " << d->log();
  EXPECT_TRUE(d->keyboard_free()) << "a menu holds the keyboard";
  EXPECT_TRUE(d->target_focused(10s)) << "the target lost the focus";
  d->chord({testing::kKeyE});
  EXPECT_TRUE(d->target().wait_line("text " + kPolished + "e", 20s)) << "the next key went elsewhere";
  EXPECT_EQ(texts(), (std::vector<std::string>{kPolished, kPolished + "e"}));
}

TEST_P(WindowManagers, PasteWhileAMenuHoldsTheKeyboardIsAFailure) {
  // The window menu, as Alt+Space opens it by the default bindings.
  d->chord({testing::kLeftAlt, testing::kSpace});
  ASSERT_TRUE(testing::eventually([&] { return !d->keyboard_free(); }, 10s)) << "no menu took the keyboard";
  ASSERT_TRUE(d->press_trigger()) << d->log();
  d->play(speech_);
  d->play_silence(300ms);
  d->release_trigger();
  ASSERT_TRUE(d->wait_recordings_ended(60s)) << d->log();
  const auto ended = [&] {
    return d->log_count("Text generated but injection failed") + d->log_count("Text injected successfully") > 0;
  };
  ASSERT_TRUE(testing::eventually(ended, 20s)) << d->log();
  if (d->log_count("Text injected successfully") > 0) {
    // Some window managers close their menu when the program activates the target again before
    // the paste; then the keyboard was free and the text must be there, once.
    EXPECT_TRUE(d->target().wait_line("text " + kPolished, 20s)) << "reported inserted, but lost; " << d->log();
    EXPECT_EQ(texts(), std::vector<std::string>{kPolished});
  } else {
    EXPECT_TRUE(texts().empty());
  }
  // The text stays where the user can find it.
  EXPECT_TRUE(d->wait_log("History entry saved (id=1)", 1, 10s));
  d->chord({testing::kEscapeKey});
}

INSTANTIATE_TEST_SUITE_P(DefaultBindings, WindowManagers,
                         ::testing::Values(WmCase{"openbox", XSession::WindowManager::Openbox},
                                           WmCase{"xfwm4", XSession::WindowManager::Xfwm4}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace marlune
