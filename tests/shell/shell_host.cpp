// A small program that starts the shell the way the product's start-up does, for the tests
// that need a second process: a second launch, and WebKitWebDriver's automation session.
//   shell_host [--test-pages] [--automation] [args...]
// Commands: "echo" replies its arguments, "fail" fails with a fixed message, "quit" ends with 0.

#include <iostream>

#include "platform/linux/gio_url_opener.h"
#include "shell/dashboard_window.h"
#include "shell/gtk_shell.h"
#include "shell/single_instance.h"

namespace marlune::shell {
const AssetTable& shell_test_assets();
}

namespace {

using namespace marlune::shell;

class HostHandler final : public CommandHandler {
 public:
  explicit HostHandler(Shell& shell) : shell_(shell) {}
  void invoke(std::string_view, const std::string& command, const nlohmann::json& args,
              std::function<void(CommandReply)> reply) override {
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

 private:
  Shell& shell_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto withheld = prepare_web_process_environment();
  acquire_main_context();
  std::vector<std::string> args(argv, argv + argc);
  GtkShellOptions options;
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
  HostHandler handler(s);
  return s.run(
      handler,
      [&]() -> marlune::Result<void, std::string> {
        (void)s.hide_on_close(kDashboard);
        return install_menu_bar_icon(s);
      },
      instance.get(), [&](std::vector<std::string>) { show_and_focus_dashboard(s); });
}
