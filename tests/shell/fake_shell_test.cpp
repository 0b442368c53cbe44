#include "fakes/fake_shell.h"

#include <gtest/gtest.h>

namespace marlune::testing {
namespace {

// Core tests lean on these behaviours of the fake: order of emits, posts run only when asked,
// subscriptions end when dropped.
TEST(FakeShell, RecordsEmitsInOrderAndRunsPostsOnRequest) {
  FakeShell shell;
  std::vector<int> ran;
  shell.post([&] {
    ran.push_back(1);
    shell.post([&] { ran.push_back(2); });
  });
  shell.emit("recording-started", nullptr);
  shell.emit("polish-done", "text");
  nlohmann::ordered_json ordered;
  ordered["success"] = true;
  ordered["message"] = nullptr;
  shell.emit("injection-done", ordered);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(shell.run_posted(), 2);
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
    // The text as sent: a payload's keys keep the order they were written in.
  EXPECT_EQ(shell.emitted(), (std::vector<FakeShell::Emitted>{{"recording-started", "null"},
                                                              {"polish-done", R"("text")"},
                                                              {"injection-done", R"({"success":true,"message":null})"}}));

  int heard = 0;
  {
    auto sub = shell.listen("deep-link://new-url", [&](const std::string& p) { heard += p == "[\"marlune://x\"]"; });
    shell.fire("deep-link://new-url", "[\"marlune://x\"]");
  }
  shell.fire("deep-link://new-url", "[\"marlune://x\"]");
  EXPECT_EQ(heard, 1);

  EXPECT_FALSE(shell.hide_window("nowhere").has_value());
  ASSERT_TRUE(shell.show_window(shell::kIsland).has_value());
  EXPECT_TRUE(*shell.is_window_visible(shell::kIsland));
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide nowhere", "show island"}));
}

}  // namespace
}  // namespace marlune::testing
