// A small program that starts the shell the way the product's start-up does, for the tests
// that need a second process: a second launch, WebKitWebDriver's automation session, and a
// process whose JavaScriptCore options a test chooses.
//   shell_host [--test-pages | --page-calls <n>] [--automation] [args...]
// Commands: "echo" replies its arguments, "fail" fails with a fixed message, "quit" ends with 0.
// With --page-calls the dashboard's page makes n calls, a batch at a time, half answered inline
// on the main thread and half from the dispatcher's workers; the program then prints
// "answered <a> of <n> page calls, <w> wrong, <f> failed" and ends with 0.

#include <fmt/format.h>

#include <iostream>
#include <optional>

#include "inline_pages.h"
#include "lib/commands/commands.h"
#include "platform/linux/gio_url_opener.h"
#include "shell/dashboard_window.h"
#include "shell/gtk_shell.h"
#include "shell/single_instance.h"

namespace marlune::shell {
const AssetTable& shell_test_assets();
}

namespace {

using namespace marlune::shell;

constexpr int kCallsInFlight = 32;

std::string page_calls_page(int calls) {
  return R"(<!doctype html><meta charset="utf-8"><script>
(async () => {
  const i = window.__MARLUNE_INTERNALS__;
  if (i.label !== "dashboard") return;
  const calls = )" + std::to_string(calls) + ", batch = " + std::to_string(kCallsInFlight) + R"(;
  const counts = { answered: 0, wrong: 0, failed: 0 };
  for (let start = 0; start < calls; start += batch) {
    const pending = [];
    for (let n = start; n < Math.min(calls, start + batch); ++n) {
      const args = { n, text: "reply " + n + " 中文" };
      pending.push(i.invoke(n % 2 ? "from_worker" : "inline", args).then(
          (v) => (v && v.n === n && v.text === args.text ? ++counts.answered : ++counts.wrong),
          () => ++counts.failed));
    }
    await Promise.all(pending);
  }
  await i.invoke("page_calls_done", counts);
})();
</script>)";
}

marlune::CommandResult echo(const marlune::CommandContext&, const marlune::CommandArgs& args) {
  return nlohmann::json{{"n", args.raw("n")}, {"text", args.raw("text")}};
}

class HostHandler final : public CommandHandler {
 public:
  HostHandler(Shell& shell, std::optional<int> page_calls) : shell_(shell), page_calls_(page_calls) {}
  void invoke(std::string_view label, const std::string& command, const nlohmann::json& args,
              std::function<void(CommandReply)> reply) override {
    if (command == "inline" || command == "from_worker") return dispatcher_.invoke(label, command, args, std::move(reply));
    if (command == "page_calls_done") {
      std::cout << fmt::format("answered {} of {} page calls, {} wrong, {} failed", args.value("answered", 0),
                               page_calls_.value_or(0), args.value("wrong", 0), args.value("failed", 0))
                << std::endl;
      shell_.quit(0);
      return reply(nlohmann::json(nullptr));
    }
    if (command == "echo") return reply(args);
    if (command == "fail") return reply(marlune::unexpected(std::string("host failure")));
    if (command == "quit") {
      shell_.quit(0);
      return reply(nlohmann::json(nullptr));
    }
    if (command == "show_dashboard") return reply(show_dashboard(shell_));
    if (command == "hide_dashboard") return reply(hide_dashboard(shell_));
    reply(marlune::unexpected("unknown command: " + command));
  }
  // Main thread, when the loop has ended.
  void shut_down() { dispatcher_.shut_down(); }

 private:
  Shell& shell_;
  std::optional<int> page_calls_;
  marlune::CommandDispatcher dispatcher_{marlune::CommandContext{nullptr, nullptr},
                                         {{"inline", marlune::CommandMode::Sync, echo},
                                          {"from_worker", marlune::CommandMode::Async, echo}}};
};

}  // namespace

int main(int argc, char** argv) {
  const auto withheld = prepare_web_process_environment();
  acquire_main_context();
  std::vector<std::string> args(argv, argv + argc);
  std::optional<int> page_calls;
  for (std::size_t i = 1; i + 1 < args.size(); ++i)
    if (args[i] == "--page-calls") page_calls = std::stoi(args[i + 1]);
  const InlinePages pages({{"/calls.html", page_calls_page(page_calls.value_or(0))}});
  GtkShellOptions options = page_calls ? pages.options("/calls.html") : GtkShellOptions{};
  options.automation = automation_requested(args);
  options.launch_args = args;
  options.opener = std::make_shared<marlune::platform::GioUrlOpener>(withheld);
  for (const auto& a : args)
    if (a == "--test-pages") options.assets = &shell_test_assets();

  // The driver starts its own copy; it must not hand itself to a running instance.
  std::unique_ptr<SingleInstance> instance;
  if (!options.automation) {
    auto acquired = claim_single_instance(args);
    if (!acquired) {
      std::cerr << acquired.error() << "\n";
      return 1;
    }
    if ((*acquired)->role() == SingleInstance::Role::Forwarded) return 0;
    instance = std::move(*acquired);
  }

  auto shell = GtkShell::create(std::move(options));
  if (!shell) {
    std::cerr << shell.error() << "\n";
    return 101;
  }
  GtkShell& s = **shell;
  HostHandler handler(s, page_calls);
  const int code = s.run(
      handler,
      [&]() -> marlune::Result<void, std::string> {
        (void)s.hide_on_close(kDashboard);
        return install_menu_bar_icon(s);
      },
      instance.get(), [&](std::vector<std::string>) { show_and_focus_dashboard(s); });
  handler.shut_down();
  return code;
}
