// The shell on a real X server: pages, the bridge, windows, close-hides, the menu, second launch.

#include "shell/gtk_shell.h"

#include <glib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <set>
#include <map>
#include <mutex>
#include <thread>

#include "audio/visualizer.h"
#include "auth/records.h"
#include "context/context.h"
#include "history/history_db.h"
#include "hotkey/dispatcher.h"
#include "hotkey/shared_hotkey_config.h"
#include "inline_pages.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/commands/settings_commands.h"
#include "lib/commands/window_commands.h"
#include "lib/session/payloads.h"
#include "platform/url_opener.h"
#include "settings/settings.h"
#include "shell/dashboard_window.h"
#include "shell/single_instance.h"
#include "support/temp_dirs.h"
#include "support/process.h"
#include "support/webdriver.h"
#include "support/xvfb.h"

namespace marlune::shell {
// Declared outside the unnamed namespace: inside it the function would get internal linkage and
// would not match a definition in another source file.
const AssetTable& shell_test_assets();

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One X server and one set of temporary directories serve the whole test program. GoogleTest calls
// SetUp before the first test, and a fatal failure in it keeps the tests from running, so they can
// rely on a display being there.
class ShellEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    dirs = std::make_unique<testing::TempDirs>();
    xvfb = std::make_unique<testing::Xvfb>();
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
  }
  // Taken down in the reverse of the set-up order, so the X server ends while the directories
  // still exist.
  void TearDown() override {
    xvfb.reset();
    dirs.reset();
  }
  std::unique_ptr<testing::TempDirs> dirs;
  std::unique_ptr<testing::Xvfb> xvfb;
};
// Registered during static initialisation, before main runs the tests. GoogleTest takes ownership
// of the object, so it must not be deleted here.
ShellEnvironment* const env = static_cast<ShellEnvironment*>(::testing::AddGlobalTestEnvironment(new ShellEnvironment));

// Commands answered by per-test lambdas; "report" outcomes of the test page are collected.
class Handler final : public CommandHandler {
 public:
  using Fn = std::function<void(std::string_view label, const json& args, std::function<void(CommandReply)>)>;
  std::map<std::string, Fn> commands;
  // Keyed by the id the page sent. A later report with the same id replaces the earlier one, so a
  // test that needs each delivery has to collect them in on_report.
  std::map<std::string, json> reports;
  // Calls in order of arrival as "label:command", for example "dashboard:echo". Reports and
  // unknown commands are listed as well.
  std::vector<std::string> seen;
  std::function<void()> on_report;

  // The report is stored and answered before on_report runs, so that callback can already read it
  // and may end the shell. An unknown command gets an error reply instead of silence, which lets a
  // page's promise settle.
  void invoke(std::string_view label, const std::string& command, const json& args,
              std::function<void(CommandReply)> reply) override {
    seen.push_back(std::string(label) + ":" + command);
    if (command == "report") {
      reports[args.value("id", std::string())] = args;
      reply(json(nullptr));
      if (on_report) on_report();
      return;
    }
    auto it = commands.find(command);
    if (it == commands.end()) return reply(unexpected("unknown command: " + command));
    it->second(label, args, std::move(reply));
  }
};

// Both windows load the same page, which tells them apart by its label; that is why the actions
// sent to it name a "label".
GtkShellOptions test_page_options() {
  GtkShellOptions options;
  options.assets = &shell_test_assets();
  for (auto& w : options.windows) w.page = "/shell-test.html";
  return options;
}

// Records a failure and returns null if the shell can't be created, so each caller has to assert
// on the pointer before using it.
std::unique_ptr<GtkShell> make_shell(GtkShellOptions options) {
  auto shell = GtkShell::create(std::move(options));
  EXPECT_TRUE(shell.has_value()) << (shell ? "" : shell.error());
  return shell ? std::move(*shell) : nullptr;
}

// Runs the shell until it quits; a scenario that stalls ends after 60 s with status 99.
int run_guarded(GtkShell& shell, Handler& handler, GtkShell::SetupFn setup, SingleInstance* instance = nullptr,
                GtkShell::SecondLaunchFn on_launch = nullptr) {
  // The timer holds a bare pointer to the shell, so it must not outlive this call.
  const guint guard = g_timeout_add_seconds(
      60, [](gpointer p) -> gboolean {
        static_cast<GtkShell*>(p)->quit(99);
        return G_SOURCE_REMOVE;
      },
      &shell);
  const int code = shell.run(handler, std::move(setup), instance, std::move(on_launch));
  // Status 99 means the timer fired and has already removed itself; removing it again would make
  // GLib log a critical message. On a normal end it is still pending and would later call quit on
  // a shell that may be gone.
  if (code != 99) g_source_remove(guard);
  return code;
}

// Threads a test starts, joined when it ends: before the shell and the frame they use go away.
class TestThreads {
 public:
  // `before_join` tells them to finish.
  explicit TestThreads(std::function<void()> before_join = nullptr) : before_join_(std::move(before_join)) {}
  // The signal comes before the joins, or a thread that loops until told to stop would hold the
  // destructor up. Tests declare this object after the shell and the locals their threads use,
  // since locals are destroyed in reverse order.
  ~TestThreads() {
    if (before_join_) before_join_();
    for (auto& t : threads_) t.join();
  }
  TestThreads(const TestThreads&) = delete;
  TestThreads& operator=(const TestThreads&) = delete;
  // Main thread only.
  void spawn(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }

 private:
  std::function<void()> before_join_;
  std::vector<std::thread> threads_;
};

// Calls `check` on the main loop every 20 ms until it returns true (then `then` runs once).
void when(std::function<bool()> check, std::function<void()> then) {
  // Lives on the heap because the caller's frame is usually gone by the first check. The timer
  // owns it, and the destroy callback deletes it when the source goes away, which is after `then`
  // has returned.
  struct State {
    std::function<bool()> check;
    std::function<void()> then;
  };
  // The first check comes after 20 ms and not at once, even if the condition already holds. `then`
  // therefore never runs inside the call to `when`.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, 20,
      [](gpointer p) -> gboolean {
        auto* s = static_cast<State*>(p);
        if (!s->check()) return G_SOURCE_CONTINUE;
        s->then();
        return G_SOURCE_REMOVE;
      },
      new State{std::move(check), std::move(then)}, [](gpointer p) { delete static_cast<State*>(p); });
}

// Each page calls "ready"; once both have, a single "test-run" event hands out the actions, each
// with the label of the window that should perform it. Results come back as reports under the
// action's id, and the checks read them after the loop has ended.
TEST(GtkShell, CommandsAndEventsCrossTheBridge) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  // Characters that break careless embedding of text in a script: quotes, backslashes, a closing
  // script tag, and the separators U+2028 and U+2029. The same value travels as a command
  // argument, as a reply and as an event payload.
  const json tricky = {{"text", "quote \" backslash \\ </script><script>alert(1)</script> \u2028\u2029 中文 ✓"}};
  std::set<std::string> ready;
  h.commands["echo"] = [](std::string_view, const json& args, auto reply) { reply(args); };
  h.commands["fail"] = [](std::string_view, const json&, auto reply) { reply(unexpected(std::string("无法完成 \"x\""))); };
  // Answered later from another thread.
  h.commands["later"] = [](std::string_view, const json& args, auto reply) {
    // Arguments and reply are copied into the thread, because the lambda returns before the thread
    // has answered.
    std::thread([args, reply] { reply(json{{"later", args}}); }).detach();
  };
  // The reply is destroyed without being called. The page must still get an answer, and the check
  // below expects an error saying the command ended without one.
  h.commands["dropped"] = [](std::string_view, const json&, auto) {};
  h.commands["ready"] = [&](std::string_view label, const json&, auto reply) {
    reply(json(nullptr));
    // A set, so a page that reports ready twice does not pass for both pages. The actions go out
    // when the second label arrives.
    ready.insert(std::string(label));
    if (ready.size() != 2) return;
    shell->emit("test-run", json::array({
                                json{{"id", "echo"}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", "echo"}, {"args", tricky}},
                                json{{"id", "fail"}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", "fail"}},
                                json{{"id", "later"}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", "later"}, {"args", {{"n", 1}}}},
                                json{{"id", "dropped"}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", "dropped"}},
                                json{{"id", "unknown"}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", "nope"}},
                                json{{"id", "create"}, {"label", "dashboard"}, {"action", "call"}, {"family", "webview"},
                                     {"op", "create_webview_window"}},
                                json{{"id", "file"}, {"label", "dashboard"}, {"action", "open"}, {"url", "file:///etc/passwd"}},
                                json{{"id", "size"}, {"label", "island"}, {"action", "set_size"}, {"args", {{"width", 428}, {"height", 120}}}},
                                json{{"id", "unlisten"}, {"label", "island"}, {"action", "unlisten"}},
                            }));
  };
  h.on_report = [&] {
    // The event is sent only after the island has reported its "unlisten" action, so a delivery to
    // the island would be a real error. The "emitted" entry is put in by the test itself and stops
    // later reports from sending the event again.
    if (h.reports.count("unlisten") && !h.reports.count("event:dashboard") && !h.reports.count("emitted")) {
      h.reports["emitted"] = true;
      shell->emit("test-event", tricky);
    }
    // Eleven entries make the full set: nine actions, the "emitted" marker and the dashboard's
    // "event:dashboard" report.
    if (h.reports.size() >= 11) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";

  auto value = [&](const std::string& id) { return h.reports[id].value("value", json()); };
  auto error = [&](const std::string& id) { return h.reports[id].value("error", json()); };
  EXPECT_EQ(value("echo"), tricky);
  EXPECT_EQ(h.reports["fail"]["ok"], false);
  EXPECT_EQ(error("fail"), "无法完成 \"x\"");
  EXPECT_EQ(value("later"), (json{{"later", {{"n", 1}}}}));
  EXPECT_EQ(error("dropped"), "the command ended without an answer");
  EXPECT_EQ(error("unknown"), "unknown command: nope");
  EXPECT_EQ(error("create"), "not allowed: webview.create_webview_window");
  EXPECT_EQ(error("file"), "not allowed to open this address");
  EXPECT_EQ(h.reports["size"]["ok"], true);
  // The dashboard still listens; the island dropped its listener first.
  EXPECT_EQ(value("event:dashboard")["event"], "test-event");
  EXPECT_EQ(value("event:dashboard")["payload"], tricky);
  EXPECT_TRUE(value("event:dashboard")["id"].is_number());
  // The event reached the dashboard, so a missing island report means the dropped listener was
  // respected and not that the event was lost.
  EXPECT_EQ(h.reports.count("event:island"), 0u);
}

TEST(GtkShell, EventsEmittedBeforeTheIslandPageListensReachItInOrder) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  std::vector<json> heard;
  h.commands["ready"] = [](std::string_view, const json&, auto reply) { reply(json(nullptr)); };
  h.on_report = [&] {
    if (!h.reports.count("event:island")) return;
    const json d = h.reports["event:island"]["value"];
    // This callback runs for each report, including those of the other page, while the stored
    // island event stays the same. Adding a payload only when it differs from the last one keeps
    // repeats out, so events 1 and 2 give exactly {1, 2}.
    if (heard.empty() || heard.back() != d["payload"]) heard.push_back(d["payload"]);
    if (heard.size() == 2) shell->quit(0);
  };
  // The set-up step runs before either page has loaded.
  ASSERT_EQ(run_guarded(*shell, h,
                        [&] {
                          // Nobody listens yet at this point, so both events have to be held back
                          // and then delivered in the order they were sent.
                          shell->emit("test-event", 1);
                          shell->emit("test-event", 2);
                          return Result<void, std::string>{};
                        }),
            0)
      << "the island page never heard the events of its start";
  EXPECT_EQ(heard, (std::vector<json>{1, 2}));
}

// The island is hidden at start: its page waits until the dashboard's says it listens, so that
// its scripts do not run before the dashboard's first view in their one web process.
TEST(GtkShell, TheHiddenWindowsPageLoadsAfterTheShownOneListens) {
  // The page reports three stages as commands: its script started, it finished loading, and the
  // dashboard is about to say that it listens. The "listening" call itself is a bridge operation
  // and not a command, so it does not show up in the handler's list.
  const std::string page = R"(<!doctype html><meta charset="utf-8"><script>
const i = window.__MARLUNE_INTERNALS__;
i.invoke("started", {});
window.addEventListener("load", async () => {
  await i.invoke("loaded", {});
  if (i.label !== "dashboard") return;
  await i.invoke("listens", {});
  await i.call("event", "listening", {});
});
</script>)";
  InlinePages pages({{"/load.html", page}});
  auto shell = make_shell(pages.options("/load.html"));
  ASSERT_TRUE(shell);
  Handler h;
  // `name` is captured by value because the handlers run long after the loop variable is gone.
  for (std::string name : {"started", "loaded", "listens"})
    h.commands[name] = [&, name](std::string_view label, const json&, auto reply) {
      reply(json(nullptr));
      if (label == "island" && name == "loaded") shell->quit(0);
    };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "the island page never loaded";
  // The order is the point of the test: the island's first script runs only after the last of the
  // dashboard's three commands.
  EXPECT_EQ(h.seen, (std::vector<std::string>{"dashboard:started", "dashboard:loaded", "dashboard:listens", "island:started",
                                               "island:loaded"}));
}

// The rest of the program's start-up runs while the loop serves the windows: the dashboard's
// page loads and runs meanwhile, and a command it sent then is answered once run() has the
// handler.
TEST(GtkShell, PagesRunBesideTheStartUpAndTheirCommandsWaitForTheHandler) {
  // The dashboard sends "early" while no handler exists and passes the answer on as "answered".
  // Its resize to 900x600 needs no handler, so it can show from outside that the script ran.
  const std::string page = R"(<!doctype html><meta charset="utf-8"><script>
const i = window.__MARLUNE_INTERNALS__;
if (i.label === "dashboard") {
  i.invoke("early", {}).then((answer) => i.invoke("answered", { answer }));
  i.call("window", "set_size", { width: 900, height: 600 });
}
</script>)";
  InlinePages pages({{"/early.html", page}});
  auto shell = make_shell(pages.options("/early.html"));
  ASSERT_TRUE(shell);
  // Opens the windows ahead of run(), so the pages can start loading while the rest of the program
  // is still being set up.
  ASSERT_TRUE(shell->open_windows());
  bool ran = false;
  // The wait inside blocks for up to 30 s, so it can succeed only if the loop serves the windows
  // at the same time. Run on a loop that stood still, the page could not resize its window.
  shell->serve_while([&] {
    // The page's own resize shows that it ran.
    auto xid = shell->x11_window(kDashboard);
    ran = xid && testing::eventually([&] { return testing::x_window_state(*xid).width == 900; }, 30s);
  });
  EXPECT_TRUE(ran) << "the dashboard's page did not run beside the start-up";
  // Created only now, after the page has run, so the answer to "early" can't have come from
  // anywhere but run().
  Handler h;
  h.commands["early"] = [](std::string_view, const json&, auto reply) { reply(json("answered late")); };
  h.commands["answered"] = [&](std::string_view, const json& args, auto reply) {
    EXPECT_EQ(args.value("answer", std::string()), "answered late");
    reply(json(nullptr));
    shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "the early command got no answer";
  // Each command appears once: the waiting one was delivered, and it was not delivered twice.
  EXPECT_EQ(h.seen, (std::vector<std::string>{"dashboard:early", "dashboard:answered"}));
}

TEST(GtkShell, WindowsOpenAsConfiguredAndCloseHidesTheDashboard) {
  // What the test sees goes into `steps` as short texts, compared in one go at the end. A wrong
  // size or a step out of order then shows next to the ones that were right.
  auto shell = make_shell(GtkShellOptions{});  // the product's windows and pages
  ASSERT_TRUE(shell);
  Handler h;
  std::vector<std::string> steps;
  auto check = [&] {
    auto dash = shell->x11_window(kDashboard);
    auto island = shell->x11_window(kIsland);
    // The comma joins both calls into one return statement; both yield void. Status 1 then fails
    // the check on the exit code, and the recorded step tells why.
    if (!dash || !island) return steps.push_back("no X windows"), shell->quit(1);
    const auto d = testing::x_window_state(*dash);
    steps.push_back(fmt::format("dashboard {} {}x{}", d.mapped ? "mapped" : "unmapped", d.width, d.height));
    steps.push_back(fmt::format("island {}", testing::x_window_state(*island).mapped ? "mapped" : "unmapped"));
    steps.push_back("dashboard " + testing::size_hints(*dash));
    // An assertion inside a lambda leaves only the lambda. The loop goes on after such a failure
    // and ends with the 60 s guard.
    ASSERT_TRUE(shell->show_window(kIsland).has_value());
    // The window ids are copied into the callbacks because `check` has returned by the time they
    // run. The references go to locals of the test body, which outlive the loop.
    when([&, xid = *island] { return testing::x_window_state(xid).mapped; }, [&, xid = *island, dash = *dash] {
      // The page sizes the island to its content; the width stays 428 and the user can't change it.
      const std::string hints = testing::size_hints(xid);
      steps.push_back(hints.rfind("fixed 428x", 0) == 0 ? "island fixed at width 428" : "island " + hints);
      // A user time of 0 tells the window manager not to give the shown island the focus.
      EXPECT_EQ(testing::x_cardinal_property(xid, "_NET_WM_USER_TIME"), std::optional<long>(0));
      testing::send_delete_window(dash);
    });
    // Four steps are there once the island's hints have been noted, in the same callback that
    // sends the close request. Waiting for the count keeps a dashboard that is unmapped for
    // another reason, before the request, from passing as closed.
    when([&, xid = *dash] { return steps.size() == 4 && !testing::x_window_state(xid).mapped; }, [&, xid = *dash] {
      steps.push_back(fmt::format("after close: {}", shell->has_window(kDashboard) ? "still there" : "gone"));
      ASSERT_TRUE(shell->activate_menu_item("show"));
      // The window was unmapped a moment ago, so seeing it mapped again shows that the menu item
      // brought it back.
      when([&, xid] { return testing::x_window_state(xid).mapped; }, [&] {
        steps.push_back("shown again");
        ASSERT_TRUE(shell->activate_menu_item("quit"));
      });
    });
  };
  h.commands["unused"] = [](std::string_view, const json&, auto reply) { reply(json(nullptr)); };
  // Hiding on close and the menu are installed in the set-up step, before the checks send a close
  // request or choose a menu item.
  const int code = run_guarded(*shell, h, [&]() -> Result<void, std::string> {
    if (auto r = shell->hide_on_close(kDashboard); !r) return r;
    if (auto r = install_menu_bar_icon(*shell); !r) return r;
    auto dash = shell->x11_window(kDashboard);
    // A missing window becomes id 0, which the condition rejects before asking the X server about
    // it. The scenario then stalls into the guard's status 99.
    when([&, xid = dash.value_or(0)] { return xid && testing::x_window_state(xid).mapped; }, check);
    return {};
  });
  EXPECT_EQ(code, 0) << "quitting from the menu ends with status 0";
  EXPECT_EQ(steps, (std::vector<std::string>{"dashboard mapped 920x640", "island unmapped", "dashboard min 760x520 max -",
                                             "island fixed at width 428", "after close: still there",
                                             "shown again"}));
}

// Writes down the addresses it is asked to open and starts no browser. The lock covers both
// methods, so the shell may call open from one thread while a test reads the list from another.
class RecordingOpener final : public platform::UrlOpener {
 public:
  Result<void, std::string> open(std::string_view url) override {
    std::lock_guard lock(mu);
    urls.emplace_back(url);
    return {};
  }
  // Returns a copy made under the lock; a reference could be read while open() is adding to the
  // list.
  std::vector<std::string> opened() {
    std::lock_guard lock(mu);
    return urls;
  }

 private:
  std::mutex mu;
  std::vector<std::string> urls;
};

TEST(GtkShell, PagesNeverNavigateAwayAndClickedLinksOpenInTheBrowser) {
  GtkShellOptions options = test_page_options();
  auto opener = std::make_shared<RecordingOpener>();
  options.opener = opener;
  auto shell = make_shell(std::move(options));
  ASSERT_TRUE(shell);
  Handler h;
  std::vector<std::string> steps;
  TestThreads threads;
  // Two script navigations are tried in a row, one to a web address and one to a local file. That
  // the page can still report after each of them shows it was not replaced.
  h.commands["ready"] = [&](std::string_view label, const json&, auto reply) {
    reply(json(nullptr));
    if (label != kDashboard) return;
    // A script navigation is dropped; the page lives on and answers the next action.
    shell->emit("test-run", json::array({
                                json{{"id", "navigate"}, {"label", "dashboard"}, {"action", "navigate"}, {"url", "https://example.org/away"}},
                                json{{"id", "file"}, {"label", "dashboard"}, {"action", "navigate"}, {"url", "file:///etc/passwd"}},
                            }));
  };
  h.on_report = [&] {
    // The second navigation has been answered, so now the page is asked where it is. The
    // "location" marker makes sure that is asked once, although this callback runs on each report.
    if (h.reports.count("file") && !h.reports.count("location")) {
      h.reports["location"] = true;
      shell->emit("test-run", json::array({json{{"id", "where"}, {"label", "dashboard"}, {"action", "location"}}}));
    }
    // `steps` is empty only the first time through, so the click is sent once even though "where"
    // stays in the map.
    if (h.reports.count("where") && steps.empty()) {
      steps.push_back("script navigation stayed: " + h.reports["where"]["value"].get<std::string>());
      // Counted before the real click, so an opened address here could only come from the script
      // navigations.
      steps.push_back(fmt::format("opened after script navigation: {}", opener->opened().size()));
      // A real click on the page's link.
      const auto xid = shell->x11_window(kDashboard).value_or(0);
      // xdotool runs as a process that is waited for. On the main thread that wait would stop the
      // loop which has to handle the click.
      threads.spawn([xid] {
        (void)testing::run_process({"xdotool", "mousemove", "--window", std::to_string(xid), "50", "50", "click", "1"},
                                   std::chrono::seconds(10));
      });
      // Asking for the location again only after the opener was called makes the last check cover
      // the page as it is after the click.
      when([&] { return !opener->opened().empty(); }, [&] {
        shell->emit("test-run", json::array({json{{"id", "after-click"}, {"label", "dashboard"}, {"action", "location"}}}));
      });
    }
    if (h.reports.count("after-click")) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";
  EXPECT_EQ(steps, (std::vector<std::string>{"script navigation stayed: marlune-app://localhost/shell-test.html",
                                             "opened after script navigation: 0"}));
  // The link went to the opener once, query included, and neither script navigation added an
  // entry.
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{"https://example.org/terms?x=1"}));
  EXPECT_EQ(h.reports["after-click"]["value"], "marlune-app://localhost/shell-test.html");
}

TEST(GtkShell, AMovedWindowTellsItsOwnPage) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  std::set<std::string> ready;
  h.commands["ready"] = [&](std::string_view label, const json&, auto reply) {
    reply(json(nullptr));
    ready.insert(std::string(label));
    if (ready.size() != 2) return;
    // The island is hidden at start. It has to be mapped before the move, so the request waits
    // until the X server reports that it is.
    ASSERT_TRUE(shell->show_window(kIsland).has_value());
    const auto xid = shell->x11_window(kIsland).value_or(0);
    when([xid] { return testing::x_window_state(xid).mapped; }, [&] {
      ASSERT_TRUE(shell->set_window_position(kIsland, 100, 120).has_value());
    });
  };
  h.on_report = [&] {
    // Earlier moves (placement at show) may come first; the one asked for must arrive.
    if (h.reports.count("moved:island") && h.reports["moved:island"]["value"] == json{{"x", 100}, {"y", 120}}) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";
  EXPECT_EQ(h.reports["moved:island"]["value"], (json{{"x", 100}, {"y", 120}}));
  EXPECT_EQ(*shell->window_outer_position(kIsland), (PhysicalPosition{100, 120}));
  // Only the window that moved may hear of it, though both windows run the same page.
  EXPECT_EQ(h.reports.count("moved:dashboard"), 0u);
}

TEST(GtkShell, ADragStartedByThePageEndsWhenTheButtonComesUp) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  std::set<std::string> ready;
  bool ended_while_held = false, answered_while_held = false;
  // Read by the thread that moves the pointer and written on the main loop, so it has to be
  // atomic. It doubles as the mark that the button has been let go.
  std::atomic<bool> released{false};
  // The hand on the pointer stops when the test ends, however it ends.
  TestThreads threads([&] { released.store(true); });
  h.commands["ready"] = [&](std::string_view label, const json&, auto reply) {
    reply(json(nullptr));
    ready.insert(std::string(label));
    if (ready.size() != 2) return;
    ASSERT_TRUE(shell->show_window(kIsland).has_value());
    const auto xid = shell->x11_window(kIsland).value_or(0);
    when([xid] { return testing::x_window_state(xid).mapped; }, [&, xid] {
      // The page asks for the drag while the button is held, as after its own mouse-down; the
      // hand then moves on until the window follows.
      threads.spawn([&, xid] {
        (void)testing::run_process({"xdotool", "mousemove", "--window", std::to_string(xid), "60", "30", "mousedown", "1"},
                                   std::chrono::seconds(10));
        shell->emit("test-run", json::array({json{{"id", "drag"}, {"label", "island"}, {"action", "call"},
                                                  {"family", "window"}, {"op", "start_dragging"}}}));
        // Keeps pulling 4 right and 3 down until the window follows, since the drag may take a
        // while to begin. The limit of 200 steps with 100 ms pauses allows at least 20 s, after
        // which the guard ends the run.
        for (int i = 0; i < 200 && !released.load(); ++i) {
          (void)testing::run_process({"xdotool", "mousemove_relative", "--", "4", "3"}, std::chrono::seconds(10));
          std::this_thread::sleep_for(100ms);
        }
      });
    });
  };
  h.on_report = [&] {
    // The window followed the held button; only now is it let go.
    if (h.reports.count("moved:island") && !released.load()) {
      // Set first, so the pointer stops and this block is not entered again by the next report.
      released.store(true);
      // Both facts are noted before the button is let go. Read after the loop they would always be
      // true, because the test ends only when both reports are in.
      ended_while_held = h.reports.count("drag-ended:island") > 0;
      answered_while_held = h.reports.count("drag") > 0;
      threads.spawn([] { (void)testing::run_process({"xdotool", "mouseup", "1"}, std::chrono::seconds(10)); });
    }
    // Three things must hold: the page heard the end of the drag, its own call was answered, and
    // the button was released by the test. An end that came before the release is caught by the
    // two flags above.
    if (h.reports.count("drag-ended:island") && h.reports.count("drag") && released.load()) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";
  EXPECT_EQ(h.reports["drag"]["ok"], true);
  EXPECT_FALSE(ended_while_held);
  // The call returns when the drag is over, as a native drag does.
  EXPECT_FALSE(answered_while_held);
  // The other window runs the same page and must not be told of a drag that was not its own.
  EXPECT_EQ(h.reports.count("drag-ended:dashboard"), 0u);
}

TEST(GtkShell, PagesFromAnotherOriginAreRefused) {
  httplib::Server server;
  server.set_keep_alive_max_count(1);  // else stop() waits out the page's idle connection
  std::mutex mu;
  // One promise per case, filled by whichever server thread receives the page's report. It is
  // optional so that it can be dropped after use.
  std::optional<std::promise<std::string>> reported;
  server.Get("/foreign.html", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"(<!doctype html><script>
      const results = {};
      const attempt = async (name, fn) => { try { results[name] = { ok: await fn() }; } catch (e) { results[name] = { error: String(e) }; } };
      (async () => {
        const i = window.__MARLUNE_INTERNALS__;
        await attempt("invoke", () => i.invoke("echo", { x: 1 }));
        await attempt("op", () => i.call("window", "set_size", { width: 10, height: 10 }));
        await attempt("raw", () => window.webkit.messageHandlers.marlune.postMessage(
            JSON.stringify({ kind: "invoke", cmd: "echo", args: {} })).then((t) => JSON.parse(t).error));
        await fetch("/report", { method: "POST", body: JSON.stringify(results) });
      })();
    </script>)", "text/html");
  });
  server.Post("/report", [&](const httplib::Request& req, httplib::Response& res) {
    // The server answers requests on its own threads while the test body swaps in the next
    // promise, so both sides take the lock.
    std::lock_guard lock(mu);
    if (reported) reported->set_value(req.body);
    // Dropped after the first report: setting a value on the same promise twice throws.
    reported.reset();
    res.set_content("ok", "text/plain");
  });
  // Bound before the serving thread starts, so the port chosen by the system is known and
  // connections made from here on are queued.
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { server.listen_after_bind(); });
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);

  // The development server's origin is the program's own only in that mode, and only that one.
  struct Case {
    std::string_view name;
    std::optional<std::string> dev_server;
    std::string page;
    bool admitted;
  };
  // In the second case the page is a path, resolved against the development server, and its calls
  // are let through. The third case also has a development server set, but the page comes from
  // another port and so from another origin, and it is refused.
  const Case cases[] = {
      {"embedded pages", std::nullopt, origin + "/foreign.html", false},
      {"the development server", origin, "/foreign.html", true},
      {"another development server", "http://127.0.0.1:1", origin + "/foreign.html", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GtkShellOptions options = test_page_options();
    options.windows.erase(options.windows.begin());  // the dashboard alone
    // After the erase above, index 0 is the dashboard, the one window left.
    options.windows[0].page = c.page;
    options.dev_server = c.dev_server;
    auto shell = make_shell(std::move(options));
    ASSERT_TRUE(shell);
    Handler h;
    h.commands["echo"] = [](std::string_view, const json& args, std::function<void(CommandReply)> reply) {
      reply(args);
    };
    std::future<std::string> report;
    {
      std::lock_guard lock(mu);
      // The new promise is in place before the shell is created, so the page can't report before
      // there is something to receive it.
      reported.emplace();
      report = reported->get_future();
    }
    // Polled with a zero wait on the main loop. Blocking on the future here would keep the page
    // from loading at all.
    when([&] { return report.wait_for(0s) == std::future_status::ready; }, [&] { shell->quit(0); });
    EXPECT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0);
    // Confirms that the report is there, so the get() below returns at once and can't hang after a
    // stalled run.
    ASSERT_EQ(report.wait_for(0s), std::future_status::ready);
    const json results = json::parse(report.get());
    const std::string refusal = "calls are accepted only from the program's own pages";
    // A message without the bridge's secret is refused whatever the origin.
    EXPECT_EQ(results["raw"]["ok"], refusal);
    if (c.admitted) {
      EXPECT_EQ(results["invoke"]["ok"], (json{{"x", 1}})) << results.dump();
      // The check asks for the absence of an error, since the operation's own reply value does not
      // matter here.
      EXPECT_FALSE(results["op"].contains("error")) << results.dump();
      EXPECT_EQ(h.seen, std::vector<std::string>{"dashboard:echo"});
      continue;
    }
    EXPECT_EQ(results["invoke"]["error"], refusal);
    EXPECT_EQ(results["op"]["error"], refusal);
    EXPECT_TRUE(h.seen.empty()) << "no command reached the program";
  }
  // Makes listen_after_bind return, without which the join would wait for ever.
  server.stop();
  serving.join();
}

TEST(GtkShell, SecondLaunchForwardsItsArgumentsAndExitsZero) {
  auto dir = instance_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error();
  // This process takes the instance first, so the program started later finds it held and has to
  // forward its arguments.
  auto acquired = SingleInstance::acquire(*dir, {"marlune"});
  ASSERT_TRUE(acquired.has_value()) << acquired.error();
  std::unique_ptr<SingleInstance> instance = std::move(*acquired);

  GtkShellOptions options = test_page_options();
  // The shell's own start arguments hold one address and one flag. Only the address may come out
  // as a deep link, as the last check shows.
  options.launch_args = {"marlune", "marlune://first?code=SECRET", "--flag"};
  auto shell = make_shell(std::move(options));
  ASSERT_TRUE(shell);
  Handler h;
  std::vector<std::string> forwarded;
  std::string deep_links;
  std::future<int> second;
  Subscription deep_link_sub;
  // Three things have to happen in no fixed order: the forwarded arguments arrive, the deep link
  // is heard, and the second process ends. Each of them calls this, and whichever is last ends the
  // run.
  auto maybe_done = [&] {
    // valid() must come before wait_for: the future is empty until the set-up step assigns it, and
    // waiting on an empty future is undefined.
    if (!forwarded.empty() && !deep_links.empty() && second.valid() &&
        second.wait_for(0s) == std::future_status::ready)
      shell->quit(0);
  };
  const int code = run_guarded(
      *shell, h,
      [&]() -> Result<void, std::string> {
        // Subscribed in the set-up step, and the subscription is kept in a variable outside the
        // lambda, because dropping it would end the listening.
        deep_link_sub = shell->listen("deep-link://new-url", [&](const std::string& payload) {
          deep_links = payload;
          maybe_done();
        });
        // Starting the process and waiting for it blocks for up to 30 s, so it runs on another
        // thread and leaves this loop free to take the forwarded arguments.
        second = std::async(std::launch::async, [] {
          return testing::run_process({MARLUNE_SHELL_HOST, "marlune://x?token=abc"}, std::chrono::seconds(30)).exit_code;
        });
        // Nothing on the main loop announces the end of the process, so the future is polled until
        // it is ready.
        when([&] { return second.wait_for(0s) == std::future_status::ready; }, maybe_done);
        return {};
      },
      instance.get(),
      [&](std::vector<std::string> args) {
        forwarded = std::move(args);
        maybe_done();
      });
  ASSERT_EQ(code, 0);
  EXPECT_EQ(second.get(), 0) << "the second launch exits 0";
  // The arguments arrive whole, with the program's path first.
  EXPECT_EQ(forwarded, (std::vector<std::string>{MARLUNE_SHELL_HOST, "marlune://x?token=abc"}));
  EXPECT_EQ(json::parse(deep_links), json::array({"marlune://first?code=SECRET"}));
}

TEST(GtkShell, AsynchronousAnswersReachThePageOnceWhenTheyCome) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  using Reply = std::function<void(CommandReply)>;
  // A worker that answers (or not) and drops its copy of the reply, done before invoke returns.
  auto at_once = [](std::function<void(Reply&)> answer) {
    // Joining inside the command makes the worker finish before invoke returns. That also keeps
    // the reference captures valid. Moving the reply into `mine` means its last copy is destroyed
    // on the worker and not on the main thread.
    return [answer](std::string_view, const json&, Reply reply) {
      std::thread([&] {
        Reply mine = std::move(reply);
        answer(mine);
      }).join();
    };
  };
  h.commands["at once"] = at_once([](Reply& r) { r(json{{"at", "once"}}); });
  // The first answer counts and the second is ignored, so the page's promise settles once.
  h.commands["twice"] = at_once([](Reply& r) {
    r(json("first"));
    r(json("second"));
  });
  h.commands["worker dropped"] = at_once([](Reply&) {});
  h.commands["late"] = [&](std::string_view, const json&, Reply reply) {
    // Answered from a worker once the call has long returned to the page's loop.
    when([] { return true; }, [reply = std::move(reply)]() mutable {
      // By now the command has returned without an answer, and the page must still be waiting. The
      // reply therefore has to stay usable after invoke has ended.
      std::thread([reply = std::move(reply)] { reply(json{{"late", true}}); }).join();
    });
  };
  // Keeps one reply past the end of the run, so it can be used after the shell has been destroyed.
  Reply gone;
  h.commands["gone"] = [&](std::string_view, const json&, Reply reply) { gone = std::move(reply); };
  h.commands["ready"] = [&](std::string_view label, const json&, Reply reply) {
    reply(json(nullptr));
    if (label != kDashboard) return;
    json run = json::array();
    for (const char* cmd : {"at once", "twice", "worker dropped", "late", "gone"})
      run.push_back({{"id", cmd}, {"label", "dashboard"}, {"action", "invoke"}, {"cmd", cmd}});
    shell->emit("test-run", run);
  };
  bool ending = false;
  h.on_report = [&] {
    // std::exchange returns the old value and sets the flag, so the wait below is started once.
    // The order of the two tests matters: the flag stays false until "late" has been reported.
    if (!h.reports.count("late") || std::exchange(ending, true)) return;
    // The "gone" command may reach the handler after "late" has been reported, so the run goes on
    // until its reply has been stored.
    when([&] { return gone != nullptr; }, [&] { shell->quit(0); });
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";
  EXPECT_EQ(h.reports["at once"]["value"], (json{{"at", "once"}}));
  EXPECT_EQ(h.reports["twice"]["value"], "first");
  EXPECT_EQ(h.reports["worker dropped"]["error"], "the command ended without an answer");
  EXPECT_EQ(h.reports["late"]["value"], (json{{"late", true}}));

  // The page is gone when its answer comes.
  shell.reset();
  // Both the answer and the drop of the last copy happen on another thread with no shell left.
  // Either one would crash if the reply still pointed at it.
  std::thread([&] {
    gone(json("too late"));
    gone = nullptr;
  }).join();
  // Runs whatever the worker left on the default main context, since a late callback would do its
  // harm here. It does not block, stops when nothing is ready, and is capped at 100 rounds.
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Runs in a nested frame: it finds the message handler the shell registered and posts to it
// directly, as a foreign frame would, then tells the top page what it got.
constexpr std::string_view kFrameProbe = R"JS(
(async () => {
  const out = { origin: self.origin, internals: typeof window.__MARLUNE_INTERNALS__ };
  const port = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.marlune;
  out.handler = typeof port;
  const attempt = async (m) => {
    try { return JSON.parse(await port.postMessage(JSON.stringify(m))); } catch (e) { return { thrown: String(e) }; }
  };
  if (port) {
    out.get_settings = await attempt({ kind: "invoke", cmd: "get_settings", args: {} });
    out.save_settings = await attempt({ kind: "invoke", cmd: "save_settings", args: { newSettings: { analytics_enabled: false } } });
    out.open_url = await attempt({ kind: "op", family: "opener", op: "open_url", args: { url: "https://example.org/" } });
    out.guessed_secret = await attempt({ kind: "invoke", cmd: "get_settings", args: {}, secret: "" });
  }
  parent.postMessage({ frame: window.name, out: JSON.stringify(out) }, "*");
})();
)JS";

TEST(GtkShell, OnlyTheTopFrameOfTheProgramsPageReachesCommands) {
  // The top page builds four frames, with and without a sandbox and from inline text or an
  // address, and reports once all four have posted their results. The probe script is put in as a
  // JSON string, which is also a valid JavaScript literal, and the closing script tag is split so
  // that it does not end the outer script.
  const std::string frames_page = R"(<!doctype html><meta charset="utf-8"><body><script>
(() => {
  const i = window.__MARLUNE_INTERNALS__;
  if (!i || i.label !== "dashboard") return;
  const probe = )" + json(std::string(kFrameProbe)).dump() + R"(;
  const frames = [
    { name: "sandboxed srcdoc", sandbox: "allow-scripts", srcdoc: true },
    { name: "srcdoc", srcdoc: true },
    { name: "sandboxed page", sandbox: "allow-scripts", src: "/probe.html" },
    { name: "page", src: "/probe.html" },
  ];
  const results = {};
  window.addEventListener("message", (e) => {
    results[e.data.frame] = JSON.parse(e.data.out);
    if (Object.keys(results).length === frames.length) i.invoke("report", { id: "frames", value: results });
  });
  for (const f of frames) {
    const el = document.createElement("iframe");
    el.name = f.name;
    if (f.sandbox) el.setAttribute("sandbox", f.sandbox);
    if (f.srcdoc) el.setAttribute("srcdoc", "<script>" + probe + "</scr" + "ipt>");
    else el.src = f.src;
    document.body.appendChild(el);
  }
  i.invoke("get_settings", {}).then((v) => i.invoke("report", { id: "top", value: v }),
                                    (e) => i.invoke("report", { id: "top", error: e }));
})();
</script>)";
  // The probe also exists as a page of its own, so the frames loaded by address run exactly the
  // same script as the inline ones.
  InlinePages pages({{"/frames.html", frames_page},
                     {"/probe.html", "<!doctype html><meta charset=\"utf-8\"><script>" + std::string(kFrameProbe) + "</script>"}});
  GtkShellOptions options = pages.options("/frames.html");
  auto opener = std::make_shared<RecordingOpener>();
  options.opener = opener;
  auto shell = make_shell(std::move(options));
  ASSERT_TRUE(shell);
  Handler h;
  // The handlers would answer both commands, so a refusal seen by a frame must come from the
  // bridge and not from an unknown command.
  h.commands["get_settings"] = [](std::string_view, const json&, auto reply) { reply(json{{"analytics_enabled", true}}); };
  h.commands["save_settings"] = [](std::string_view, const json&, auto reply) { reply(json(nullptr)); };
  h.on_report = [&] {
    // One report holds the results of the four frames, the other the top page's own call. They may
    // come in either order.
    if (h.reports.count("frames") && h.reports.count("top")) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";

  EXPECT_EQ(h.reports["top"]["value"], (json{{"analytics_enabled", true}})) << "the page itself is served";
  EXPECT_EQ(std::count(h.seen.begin(), h.seen.end(), "dashboard:get_settings"), 1) << "only the top frame's call";
  EXPECT_EQ(std::count(h.seen.begin(), h.seen.end(), "dashboard:save_settings"), 0);
  EXPECT_TRUE(opener->opened().empty());
  struct Case {
    std::string_view frame;
    std::string_view origin;
  };
  // A sandbox that allows scripts but not the same origin gives the frame an opaque origin, shown
  // as "null". The two plain frames have the program's own origin, so refusing them shows that the
  // origin alone does not open the bridge.
  const Case cases[] = {
      {"sandboxed srcdoc", "null"},
      {"srcdoc", "marlune-app://localhost"},
      {"sandboxed page", "null"},
      {"page", "marlune-app://localhost"},
  };
  // Compared as a whole object, so a reply that carried a value beside the error would fail too.
  const json refused = {{"ok", false}, {"error", "calls are accepted only from the program's own pages"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.frame));
    const json& got = h.reports["frames"]["value"][std::string(c.frame)];
    EXPECT_EQ(got["origin"], c.origin);
    EXPECT_EQ(got["internals"], "undefined") << "the bridge is injected into the top frame only";
    for (const char* attempt : {"get_settings", "save_settings", "open_url", "guessed_secret"})
      EXPECT_EQ(got[attempt], refused) << attempt;
  }
}

TEST(GtkShell, RepliesKeepTheOrderTheCommandGaveThem) {
  // Key lists are sent back as arrays, taken with Object.keys in the page. The handler's arguments
  // are plain json, which sorts object keys, so an object sent back would have lost the order
  // under test.
  const std::string page = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const i = window.__MARLUNE_INTERNALS__;
  if (i.label !== "dashboard") return;
  const s = await i.invoke("get_settings", {});
  const l = await i.invoke("get_island_layout", {});
  await i.invoke("report", { id: "order", value: {
    settings: Object.keys(s), nested: Object.keys(s.island_layout), layout: Object.keys(l) } });
})();
</script>)";
  InlinePages pages({{"/order.html", page}});
  auto shell = make_shell(pages.options("/order.html"));
  ASSERT_TRUE(shell);
  // The program's own command bodies behind the real dispatcher.
  settings::Settings s;
  // Gives the island layout a position, so the compared record is not made of defaults alone.
  s.island_layout.freeform_position = settings::IslandFreeformPosition{12, 34};
  auto state = std::make_shared<AppState>(s, hotkey::SharedHotkeyConfig::from_settings(s), nullptr, nullptr);
  // The two commands run through the real dispatcher, since a hand-written reply would say nothing
  // about the order the program produces.
  CommandDispatcher dispatcher(CommandContext{state, nullptr},
                               {{"get_settings", CommandMode::Sync, commands::get_settings},
                                {"get_island_layout", CommandMode::Sync, commands::get_island_layout}});
  Handler h;
  for (std::string name : {"get_settings", "get_island_layout"})
    h.commands[name] = [&, name](std::string_view label, const json& args, auto reply) {
      dispatcher.invoke(label, name, args, std::move(reply));
    };
  h.on_report = [&] { shell->quit(0); };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";

  // Reads the keys in stored order; the parameter has to stay ordered_json, because a conversion
  // to plain json would sort them.
  auto keys = [](const nlohmann::ordered_json& record) {
    std::vector<std::string> out;
    for (const auto& item : record.items()) out.push_back(item.key());
    return out;
  };
  const json& got = h.reports["order"]["value"];
  // The expected order is taken from the program's own writer, so a field added to the settings
  // needs no change here. What is tested is that the way to the page keeps that order.
  EXPECT_EQ(got["settings"].get<std::vector<std::string>>(), keys(settings::to_json(s)));
  EXPECT_EQ(got["nested"].get<std::vector<std::string>>(), keys(settings::to_json(s.island_layout)));
  EXPECT_EQ(got["layout"].get<std::vector<std::string>>(), keys(settings::to_json(s.island_layout)));
}

// Each structured payload reaches a listening page with its keys in the order its record
// declares, built by the program's own writers and carried by the real bridge.
TEST(GtkShell, StructuredPayloadsReachThePageInTheirDeclaredKeyOrder) {
  // Marks the first band and index 23 with values a float holds exactly, so a shifted or shortened
  // spectrum shows up in the text.
  audio::Spectrum bands{};
  bands[0] = 0.5F;
  bands[23] = 0.25F;
  struct Case {
    std::string event;
    nlohmann::ordered_json payload;
    std::string text;  // as the page's listener receives it, written out again
  };
  // Some payloads come both filled and in their default form, so the text shows that an absent
  // value is written as null and its key is kept. In the visualizer case 0.1F must arrive as 0.1;
  // widened to a double as it is, it would read 0.10000000149011612.
  const std::vector<Case> cases = {
      {"injection-done", session::to_json(session::InjectionResultPayload{}), R"({"success":true,"message":null})"},
      {"injection-done", session::to_json(session::InjectionResultPayload::failure("未能插入")),
       R"({"success":false,"message":"未能插入"})"},
      {"command-result", session::to_json(session::CommandResultPayload{"Hello", "翻译", "translate", "selected_text"}),
       R"({"result_text":"Hello","raw_command":"翻译","intent":"translate","target_type":"selected_text"})"},
      {"command-mode-started", hotkey::to_json(hotkey::CommandModeStartPayload{true, "hi", "selected_text"}),
       R"({"has_target_text":true,"target_text_preview":"hi","target_source":"selected_text"})"},
      {"command-mode-started", hotkey::to_json(hotkey::CommandModeStartPayload{}),
       R"({"has_target_text":false,"target_text_preview":null,"target_source":""})"},
      {"history-added", history::to_json(history::HistoryEntry{7, "2026-01-05 09:03:07", "原文", "Polished", "Code"}),
       R"({"id":7,"created_at":"2026-01-05 09:03:07","raw_text":"原文","polished_text":"Polished","context":"Code"})"},
      {"context-detected",
       context::to_json(context::AppContext{{"Code", "main.rs - Code"}, context::AppCategory::Code}),
       R"({"window_info":{"process_name":"Code","window_title":"main.rs - Code"},"category":"Code"})"},
      {"auth-user-ready", auth::to_json(auth::UserInfo{"u1", "", std::nullopt, "https://a/b.png"}),
       R"({"id":"u1","email":"","display_name":null,"avatar_url":"https://a/b.png","account_state":"registered"})"},
      {"audio-visualizer-update", audio::visualizer_payload(0.1F, bands),
       R"({"rms":0.1,"spectrum":[0.5,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0.25]})"},
  };
  // The n-th delivery of an event is reported as "<event>#<n>".
  std::vector<std::string> keys;
  std::set<std::string> names;
  std::map<std::string, int> seen;
  for (const auto& c : cases) {
    // The count goes up before it is used, so the two "injection-done" cases become
    // "injection-done#1" and "injection-done#2". `keys` has the same index as `cases`, which the
    // final loop relies on.
    keys.push_back(c.event + "#" + std::to_string(++seen[c.event]));
    // A set, because two listeners for a repeated event would report each delivery twice and upset
    // the numbering.
    names.insert(c.event);
  }
  // Each payload is turned into text in the page, which fixes the key order before the report
  // passes through plain json. The listeners are registered, and each registration awaited, before
  // the page calls "ready".
  const std::string page = R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const i = window.__MARLUNE_INTERNALS__;
  if (i.label !== "dashboard") return;
  const count = {};
  for (const event of )" + json(names).dump() + R"() {
    const handler = i.registerCallback((d) => {
      count[d.event] = (count[d.event] || 0) + 1;
      i.invoke("report", { id: d.event + "#" + count[d.event], value: JSON.stringify(d.payload) });
    });
    await i.call("event", "listen", { event, target: { kind: "Any" }, handler });
  }
  await i.call("event", "listening", {});
  await i.invoke("ready", {});
})();
</script>)";
  InlinePages pages({{"/payloads.html", page}});
  auto shell = make_shell(pages.options("/payloads.html"));
  ASSERT_TRUE(shell);
  Handler h;
  h.commands["ready"] = [&](std::string_view, const json&, auto reply) {
    reply(json(nullptr));
    // Sent in the order of the cases. The page numbers repeats as they come in, so a swapped
    // delivery would put the wrong text under a key.
    for (const auto& c : cases) shell->emit(c.event, c.payload);
  };
  h.on_report = [&] {
    // Each delivery has its own id, so the nine cases end the run when nine different reports are
    // in.
    if (h.reports.size() == cases.size()) shell->quit(0);
  };
  ASSERT_EQ(run_guarded(*shell, h, [] { return Result<void, std::string>{}; }), 0) << "scenario stalled";
  for (std::size_t n = 0; n < cases.size(); ++n) {
    SCOPED_TRACE(keys[n]);
    EXPECT_EQ(h.reports[keys[n]].value("value", std::string()), cases[n].text);
  }
}

// Overwrites the stack below the caller, as later calls of a thread do.
[[gnu::noinline]] void clobber_stack() {
  // Volatile, so the writes below are not dropped as useless. The function is never inlined, so
  // its 64 KiB land where the frames of earlier calls were.
  volatile unsigned char junk[64 * 1024];
  for (auto& b : junk) b = 0;
}

TEST(GtkShell, AWindowRequestThatTimedOutKeepsItsArgumentsAndNeverOutlivesTheShell) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  std::string hints;
  const int code = run_guarded(*shell, h, [&]() -> Result<void, std::string> {
    // The main thread is busy until the worker has given up waiting and moved on.
    std::thread worker([&] {
      // The request needs the main thread, which is blocked in the join below, so it can only time
      // out. It stays queued all the same.
      EXPECT_FALSE(shell->set_window_size(kIsland, 300, 150).has_value());
      // If the queued request still pointed into the worker's stack, it would now find zeros in
      // place of "island", 300 and 150.
      clobber_stack();
    });
    worker.join();
    if (auto r = shell->show_window(kIsland); !r) return r;  // size hints reach X once it is mapped
    const auto xid = shell->x11_window(kIsland).value_or(0);
    // The loop is free now, so the late request runs, and the size 300x150 shows that its
    // arguments survived. Each check stores the hints it read, so the message below can show the
    // last value after a stall.
    when([&, xid] { return (hints = testing::size_hints(xid)) == "fixed 300x150"; }, [&] { shell->quit(0); });
    return {};
  });
  EXPECT_EQ(code, 0) << "the late request applied " << hints;

  // Asked once the loop has ended: it times out, and must not run on the shell destroyed after.
  std::thread([&] { EXPECT_FALSE(shell->hide_window(kIsland).has_value()); }).join();
  // The request that timed out above may still be queued when the shell goes. The rounds that
  // follow would run it, and it must do nothing by then.
  shell.reset();
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

// Once the loop has ended nothing would run what a worker hands it (a paste at quit): the
// worker's wait for the main thread ends at once rather than after its time-out, and what it
// posts is dropped.
TEST(GtkShell, AWorkersWaitForTheMainThreadEndsWithTheLoop) {
  auto shell = make_shell(test_page_options());
  ASSERT_TRUE(shell);
  Handler h;
  EXPECT_EQ(run_guarded(*shell, h, [&]() -> Result<void, std::string> {
              // Asked to quit from the set-up step, so the shell is still alive below but its loop
              // has ended.
              shell->quit(0);
              return {};
            }),
            0);

  std::atomic<int> ran{0};
  // The limit of one hour is far above the 20 s allowed below, so a return in time can't be the
  // time-out. It has to be the ended loop that releases the worker.
  auto waited = std::async(std::launch::async, [&] { return shell->run_on_main([&] { ++ran; }, 1h); });
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready) << "the wait outlived the loop";
  // False tells the worker that its function was not run.
  EXPECT_FALSE(waited.get());
  std::thread([&] { shell->post([&] { ++ran; }); }).join();
  for (int i = 0; i < 100 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  // Both functions would have added to the counter. After the rounds above gave them a chance to
  // run, zero shows that they were dropped and not just late.
  EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace marlune::shell

namespace marlune::shell {
namespace {

TEST(GtkShell, WebDriverDrivesTheDashboardThroughTheBridge) {
  // The session starts the host program as a separate process with automation switched on, so this
  // test talks to it over WebDriver and has no shell object of its own.
  testing::WebDriverSession driver(MARLUNE_SHELL_HOST, {"--automation"});
  ASSERT_TRUE(driver.ok()) << driver.created().dump();
  EXPECT_EQ(driver.created()["value"]["capabilities"]["browserName"], "Marlune");
  auto get = [&](const std::string& path) { return driver.get(path); };
  auto post = [&](const std::string& path, const json& body) { return driver.post(path, body); };
  auto call = [&](const std::string& command, const json& args) { return driver.call(command, args); };

  // The dashboard's page; signed out, it soon moves on to "#/login".
  EXPECT_EQ(get("/url").get<std::string>().rfind("marlune-app://localhost/index.html", 0), 0u);
  // The driver wraps the outcome of a call as "ok" or "error", so a failing command comes back as
  // a value to compare.
  EXPECT_EQ(call("echo", {{"text", "中文 \" </script>"}}), (json{{"ok", {{"text", "中文 \" </script>"}}}}));
  EXPECT_EQ(call("fail", json::object()), (json{{"error", "host failure"}}));
  // The product dashboard, signed out here, renders its sign-in page once its start-up checks answered.
  post("/timeouts", {{"implicit", 20000}});
  // The implicit wait of 20000 ms set just above makes this lookup retry until the sign-in page
  // has been drawn; without it the lookup would fail on a page still starting up.
  const json logo = post("/element", {{"using", "css selector"}, {"value", ".login-logo img"}});
  // WebDriver describes an element as an object with a single key whose value is the element's id.
  // The size check makes sure of that shape before the id is read below through begin().
  ASSERT_TRUE(logo.is_object() && logo.size() == 1 && !logo.contains("error")) << logo.dump();
  EXPECT_EQ(get("/element/" + logo.begin().value().get<std::string>() + "/attribute/alt"), "Marlune");
  EXPECT_EQ(post("/execute/sync", {{"script", "return window.__MARLUNE_INTERNALS__.label;"}, {"args", json::array()}}),
            "dashboard");
}

}  // namespace
}  // namespace marlune::shell

namespace marlune::shell {
namespace {

// JavaScriptCore's garbage-collector stress option turns a reply value that does not belong to
// the message's context into a crash within seconds, where a session would take minutes. Each
// case is a process of its own: JavaScriptCore reads its options once per process.
TEST(GtkShell, ThousandsOfPageCallsAreAnsweredWhileJavaScriptCoreCollectsContinuously) {
  struct Case {
    std::string_view name;
    std::vector<std::string> environment;  // beside what the program's start-up sets
  };
  const Case cases[] = {
      {"the program's own settings", {"JSC_collectContinuously=1"}},
      {"an interpreter the user chose", {"JSC_collectContinuously=1", "JSC_useJIT=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // The `env` program sets the variables for the child alone, so the options do not leak into
    // this process. The command becomes: env JSC_collectContinuously=1, the host, --page-calls,
    // 12000.
    std::vector<std::string> argv = {"env"};
    argv.insert(argv.end(), c.environment.begin(), c.environment.end());
    argv.insert(argv.end(), {MARLUNE_SHELL_HOST, "--page-calls", "12000"});
    const auto r = testing::run_process(argv, std::chrono::seconds(120));
    // On failure only the last 4000 bytes of the error output are shown: for 10000 bytes the text
    // starts at 6000, and a shorter one is shown whole.
    EXPECT_EQ(r.exit_code, 0) << r.err.substr(r.err.size() > 4000 ? r.err.size() - 4000 : 0);
    // The exit status alone would not show a lost answer; this line accounts for each of the 12000
    // calls and also rules out wrong values.
    EXPECT_NE(r.out.find("answered 12000 of 12000 page calls, 0 wrong, 0 failed"), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace marlune::shell
