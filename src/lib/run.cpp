#include "lib/run.h"

#include <malloc.h>
#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "analytics/analytics.h"
#include "audio/capture.h"
#include "auth/auth_manager.h"
#include "common/build_config.h"
#include "common/http.h"
#include "common/live_threads.h"
#include "common/log.h"
#include "common/utf8.h"
#include "common/uuid.h"
#include "context/context.h"
#include "history/history_db.h"
#include "hotkey/shared_hotkey_config.h"
#include "injection/injection.h"
#include "lib/app_state.h"
#include "lib/commands/commands.h"
#include "lib/sign_in/deep_link.h"
#include "lib/fatal.h"
#include "lib/logging.h"
#include "lib/session/session.h"
#include "lib/sign_in/session_restore.h"
#include "lib/setup.h"
#include "platform/accessibility.h"
#include "platform/display.h"
#include "platform/linux/ewmh_window_tracker.h"
#include "platform/linux/gio_desktop_entries.h"
#include "platform/linux/gio_url_opener.h"
#include "platform/linux/gtk_clipboard.h"
#include "platform/linux/xdg_scheme_handler.h"
#include "platform/linux/x11_keyboard_grab.h"
#include "platform/linux/xi2_key_listener.h"
#include "platform/linux/xtest_key_synth.h"
#include "settings/settings.h"
#include "shell/gtk_shell.h"
#include "shell/single_instance.h"

namespace marlune {
namespace {

// $LANG when set and valid text, else "unknown"; an empty value stays empty.
std::string launch_locale() {
  const char* v = std::getenv("LANG");
  if (v == nullptr) return "unknown";
  std::string s(v);
  return utf8::valid(s) ? s : "unknown";
}

// Builds the shell's configuration on a thread of its own with an 8 MiB stack.
shell::GtkShellOptions build_app_configuration(const std::vector<std::string>& args,
                                               const std::vector<std::string>& withheld) {
  struct Job {
    const std::vector<std::string>* args;
    const std::vector<std::string>* withheld;
    shell::GtkShellOptions options;
    bool ok = false;
  } job{&args, &withheld, {}, false};
  auto body = [](void* p) noexcept -> void* {
    auto* j = static_cast<Job*>(p);
    try {
      LiveThreadScope live("App configuration");
      j->options.windows = shell::app_windows();
      j->options.automation = shell::automation_requested(*j->args);
      if (shell::dev_server_requested()) j->options.dev_server = std::string(shell::kDevServerOrigin);
      j->options.launch_args = *j->args;
      j->options.opener = std::make_shared<platform::GioUrlOpener>(*j->withheld);
      j->ok = true;
    } catch (const std::exception&) {
      j->ok = false;
    }
    return nullptr;
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, body, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (!job.ok) fatal("the generated application context failed during creation");
  return std::move(job.options);
}

// Milliseconds since `start`, for the start-up's marks in the log.
long long ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

int run_program(int argc, char** argv) {
  const auto started = std::chrono::steady_clock::now();
  const auto withheld = shell::prepare_web_process_environment();
  // Without a display nothing below can work: say so before anything is written or opened.
  if (auto problem = platform::display_problem()) {
    std::fprintf(stderr, "%s\n", problem->c_str());
    return 1;
  }
  // Before any thread exists: posts from workers must run on this thread's loop.
  shell::acquire_main_context();
  const std::vector<std::string> args(argv, argv + argc);

  init_logger(log_dir());

  // A second launch hands its arguments to the running instance and leaves before touching
  // the microphone, the database or analytics. A run under automation is an instance like any
  // other, so that a second launch's sign-in return reaches the page a test drives.
  std::unique_ptr<shell::SingleInstance> instance;
  {
    auto acquired = shell::claim_single_instance(args);
    if (!acquired) {
      std::fprintf(stderr, "%s\n", acquired.error().c_str());
      return 1;
    }
    if ((*acquired)->role() == shell::SingleInstance::Role::Forwarded) return 0;
    instance = std::move(*acquired);
  }
  // The windows first: WebKit's processes start and the dashboard's page loads and paints while
  // the settings, the microphone and the history open.
  auto options = build_app_configuration(args, withheld);
  auto created = shell::GtkShell::create(std::move(options));
  if (!created) fatal(fmt::format("error while running the application: {}", created.error()));
  std::shared_ptr<shell::GtkShell> gtk_shell = std::move(*created);
  std::shared_ptr<shell::Shell> shell = gtk_shell;
  gtk_shell->open_windows();
  log::app().debug("start-up: windows open {} ms after the start", ms_since(started));

  // The rest of the start-up runs beside the loop, which meanwhile maps the windows and serves
  // their pages (their commands wait for the dispatcher below).
  settings::Settings settings;
  std::shared_ptr<hotkey::SharedHotkeyConfig> hotkey_config;
  std::unique_ptr<audio::AudioManager> audio_manager;
  std::optional<decltype(history::HistoryDb::open())> history;
  decltype(auth::AuthManager::create()) auth;
  gtk_shell->serve_while([&] {
    // The browser's sign-in return comes back through the desktop's handler of the scheme. Here,
    // not before the windows: the desktop's applications are read (and on a first start their
    // cache is rebuilt), which the first page need not wait for.
    {
      std::error_code ec;
      const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
      platform::XdgSchemeHandler handler("marlune.desktop");
      if (!ec) register_deep_link_handler(handler, program);
    }

    auto loaded = settings::Settings::load();
    if (loaded) {
      settings = std::move(*loaded);
    } else {
      settings::keep_unreadable_aside(loaded.error());
    }

    hotkey_config = hotkey::SharedHotkeyConfig::from_settings(settings);

    if (auto m = audio::AudioManager::create(settings.selected_microphone)) {
      log::app().info("Audio device prewarmed successfully");
      audio_manager = std::move(*m);
    } else {
      log::app().warn("Failed to prewarm audio device (will retry on first recording): {}", m.error().message());
    }

    history.emplace(history::HistoryDb::open());
    if (!*history) return;

    auth = auth::AuthManager::create();

    const bool first_launch = !settings.device_id.has_value();
    if (first_launch) {
      auto id = new_uuid_v4();
      log::app().info("[Analytics] Generated new device_id: {}", id.substr(0, 8));
      settings.device_id = id;
      (void)settings.save();
    }

    analytics::init(build::configured("MARLUNE_ANALYTICS_KEY", build::kAnalyticsKey),
                    build::configured("MARLUNE_ANALYTICS_HOST", build::kAnalyticsHost), *settings.device_id, "linux",
                    build::kAppVersion, launch_locale());
    if (!settings.analytics_enabled) analytics::set_enabled(false);
    analytics::track("app_opened", {{"is_first_launch", first_launch}});
  });
  if (!*history) fatal(fmt::format("Failed to open history database: {}", history->error()));
  log::app().debug("start-up: settings, microphone, history and account ready {} ms after the start", ms_since(started));

  auto state = std::make_shared<AppState>(std::move(settings), hotkey_config, std::move(**history), auth);
  state->audio_manager.set(std::move(audio_manager));

  // The desktop backends need GTK up; they serve the dispatcher and the dictation.
  auto tracker = platform::linux::EwmhWindowTracker::create();
  context::set_window_tracker(tracker);
  context::set_desktop_entries(platform::linux::GioDesktopEntries::create());
  std::weak_ptr<shell::Shell> weak_shell = shell;
  auto keys = platform::linux::XTestKeySynth::create();
  auto keyboard_grab = platform::linux::X11KeyboardGrab::create();
  injection::set_backends({tracker, keys,
                           platform::linux::GtkClipboard::create([weak_shell](std::function<void()> fn) {
                             if (auto s = weak_shell.lock()) s->post(std::move(fn));
                           }),
                           keyboard_grab});

  SessionDeps session_deps;
  session_deps.state = state;
  session_deps.shell = shell;
  auto session = DictationSession::create(std::move(session_deps));
  CommandDispatcher dispatcher(CommandContext{state, shell, session}, command_table());
  Running running;
  SetupDeps deps{shell, state, session, platform::Xi2KeyListener::factory({}),
                 [] { return platform::accessibility_trusted(); }, keys, keyboard_grab};
  const int code = gtk_shell->run(
      dispatcher, [&]() { return setup(deps, running); }, instance.get(),
      [weak_shell, weak_state = std::weak_ptr<AppState>(state)](std::vector<std::string> launch) {
        auto s = weak_shell.lock();
        auto st = weak_state.lock();
        if (s && st) single_instance_callback(s, st, launch);
      });
  // Until the lock goes a relaunch hands over to this instance, so the trigger key stops
  // reaching this one first: never two instances answering it.
  running.hotkey.reset();
  // A launch from now on becomes the primary instead of handing its arguments to a program
  // that is going away.
  instance.reset();
  // No flush at exit: a send under way is cancelled.
  analytics::shut_down();
  // Nothing that waits on the network keeps the quit waiting: the start-up restore, the page
  // commands and the dictations are cancelled, not waited for.
  session->cancel_work();
  state->microphone_reopener.shut_down();
  running.startup_stop.request_stop();
  cancel_follow_ups();
  dispatcher.shut_down();
  // Threads first, then the desktop backends, while the display connections are still good.
  running.stop();
  // A recording still running ends here (its bridge with it).
  session->do_cancel_recording();
  const bool dictations_ended = session->wait_idle(std::chrono::seconds(3));
  if (!dictations_ended) log::app().warn("A dictation was still processing at exit");
  const bool follow_ups_ended = wait_follow_ups_ended(std::chrono::seconds(6));
  // A hide that is due now would hold the shell while it goes.
  state->island_hides.cancel_all();
  injection::set_backends({});
  context::set_window_tracker(nullptr);
  // The capture thread tears the stream down on its own; let it finish before statics go.
  state->audio_manager.set(nullptr);
  audio::wait_audio_threads_ended(std::chrono::seconds(2));
  if (!dictations_ended || !follow_ups_ended) {
    // Work past its wait may still use these: they stay until the process ends rather than go
    // under it, or go on its thread when it lets go of them.
    (void)new std::vector<std::shared_ptr<void>>{session, state, shell};
  }
  // Otherwise the session, the state and the shell go here, on the main thread: no worker owns
  // any of them.
  return code;
}

}  // namespace

int run(int argc, char** argv) {
  // Every thread that allocates would otherwise keep a malloc arena of its own for good (the
  // audio, listener and pool threads, each dictation's workers): two serve this program.
  mallopt(M_ARENA_MAX, 2);
  // Before any thread exists: curl's global set-up is not thread-safe.
  http::global_init();
  const int code = run_program(argc, argv);
  // Each of these would go on while the exit handlers tear down what it uses.
  if (const auto alive = live_threads(); !alive.empty())
    log::app().error("Threads still running at exit: {}", fmt::join(alive, ", "));
  return code;
}

}  // namespace marlune
