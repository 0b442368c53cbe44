#pragma once

// The real program on a desktop of its own, for end-to-end tests, the demo and benchmarks:
// Xvfb with a window manager on its default bindings (and xcompmgr), a private PulseAudio whose
// default microphone is a pipe fed with espeak-ng speech, the fake speech service on 127.0.0.1
// named in the program's settings, a target window that holds the focus and reports what it
// receives (or a real application in front), and build/marlune with a fresh home.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fakes/fake_speech_server.h"
#include "injection/x_session.h"
#include "settings/settings.h"

namespace marlune::testing {

class PulseServer;
class PulseProxy;
class TempDirs;
class BackgroundProcess;
class WebDriverSession;

// espeak-ng's output rate; the pipe microphone runs at it.
inline constexpr unsigned kSpeechRate = 22050;
// Keycodes on the X server's keymap: Right Alt is the default trigger key.
inline constexpr unsigned kRightAlt = 108;
inline constexpr unsigned kLeftAlt = 64;
inline constexpr unsigned kLeftControl = 37;
inline constexpr unsigned kSpace = 65;
inline constexpr unsigned kEscapeKey = 9;
inline constexpr unsigned kKeyA = 38;
inline constexpr unsigned kKeyC = 54;
inline constexpr unsigned kKeyE = 26;
inline constexpr unsigned kKeyV = 55;

// 16-bit mono samples of `text` as espeak-ng speaks it; empty with `error` set on failure.
std::vector<std::int16_t> speak(const std::string& text, std::string& error);

// RMS of the 16-bit samples carried Base64-encoded in the service's "audio_chunk" messages.
double audio_chunk_rms(const std::vector<std::string>& ws_messages);

class E2eDesktop {
 public:
  struct Options {
    // Adjusts the settings written before the program starts.
    std::function<void(settings::Settings&)> settings;
    bool compositor = true;
    // On a window of the present display when there is one (the demo), else on Xvfb.
    bool visible = false;
    // Started by WebKitWebDriver with `--automation`, so the test can drive the dashboard.
    bool automation = false;
    XSession::WindowManager window_manager = XSession::WindowManager::Openbox;
    // The target window takes no paste key and never asks for the clipboard.
    bool target_ignores_paste = false;
    // The program reaches the sound server through a proxy that slow_down_sound_server() slows.
    bool sound_server_proxy = false;
    // A real application in front instead of the target window; the target window then stays
    // unmapped and serves only its clipboard commands ("own", "clip").
    struct Application {
      // "{home}" in the arguments, the environment and the files stands for the desktop's home.
      std::vector<std::string> argv;
      // The WM_CLASS class of its main window (any case), which must come up and take the focus.
      std::string wm_class;
      // A part of its title to wait for too (a page loaded, a file opened); empty: any title.
      std::string title;
      // "NAME=value", for the application only.
      std::vector<std::string> env;
      // Written under the home before it starts: its profile, a page, a script.
      std::vector<std::pair<std::string, std::string>> files;
    };
    std::optional<Application> application;
  };

  // Paths of the program and the target window.
  struct Programs {
    std::string marlune;
    std::string paste_target;
  };

  // Null with `error` set when a part cannot start here.
  static std::unique_ptr<E2eDesktop> start(const Programs& programs, const Options& options, std::string& error);
  // The built program and target window, with the dashboard driven through WebDriver.
  static std::unique_ptr<E2eDesktop> start_automated(std::string& error);
  ~E2eDesktop();
  E2eDesktop(const E2eDesktop&) = delete;
  E2eDesktop& operator=(const E2eDesktop&) = delete;

  FakeSpeechServer& service() { return *service_; }
  // The dashboard's driver; only with Options::automation.
  WebDriverSession& driver() { return *driver_; }
  // The target window's reports and commands (tests/injection/paste_target.cpp).
  Child& target() { return *target_; }
  // The X window of the target (or of the application in front).
  unsigned long target_window() const { return target_xid_; }
  const std::string& display() const;
  // The home folder of the program and the application.
  std::string home() const;
  // <config>/marlune of the program's home.
  std::string app_config_dir() const;
  pid_t program_pid() const;
  // The program's resident memory, in KiB (0 when it is gone).
  std::size_t program_rss_kib() const;

  std::string log() const;
  std::size_t log_count(std::string_view line) const;
  // Waits until `line` has appeared `count` times in the program's log.
  bool wait_log(std::string_view line, std::size_t count, std::chrono::milliseconds timeout) const;

  // Presses or releases a key by keycode through XTest.
  void key(unsigned keycode, bool down);
  // Holds the trigger until the program reports a started recording, trying again while its
  // key listener is not listening yet. False when no recording started.
  bool press_trigger();
  void release_trigger() { key(kRightAlt, false); }
  // A double tap of the trigger: command mode with the island shown. Returns once the command
  // recording runs and the trigger is up again (toggle: the next press stops it).
  bool double_tap_command();
  // The press that stops a command recording started by a double tap, and its release.
  bool stop_command();
  // Presses Escape (nothing while idle) until the program's key listener reports it: it
  // listens, and the test's keys no longer fall in the grace after the program's own paste or
  // copy chord, which hides them as the program's own.
  // `escapes`, when given, counts the presses.
  bool keys_reach_program(std::chrono::milliseconds timeout, int* escapes = nullptr);
  // Waits until every recording the program started has ended: processed, failed or cancelled.
  bool wait_recordings_ended(std::chrono::milliseconds timeout) const;
  // Plays into the microphone pipe at the pace of real time; blocks for the sound's length.
  void play(const std::vector<std::int16_t>& samples);
  void play_silence(std::chrono::milliseconds length);
  // Removes the microphone's source from the sound server, as unplugging a headset does.
  bool unplug_microphone();
  // Loads the microphone's source again as the default one, as plugging the headset back does.
  bool plug_in_microphone();
  // With Options::sound_server_proxy: the program's connections to the sound server made from
  // now on get every reply `delay` late, as from a server that is slow to open a device.
  void slow_down_sound_server(std::chrono::milliseconds delay);

  // Sends a command to the target and waits for its answer line (starting with `answer`).
  std::optional<std::string> ask_target(const std::string& command, const std::string& answer,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the target window (or the application's) is the active one.
  bool target_focused(std::chrono::milliseconds timeout);

  // Presses the keys in order and releases them in reverse, through XTest.
  void chord(std::initializer_list<unsigned> keycodes);
  // Clicks button 1 `count` times at a point of the application's window.
  void click(int x, int y, int count);
  // Select-all and copy in the window in front, then its text as the clipboard holds it (the
  // clipboard changes); nothing when no copy came within `timeout`.
  std::optional<std::string> copied_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether no other client holds the keyboard (an open menu grabs it): a grab of our own succeeds.
  bool keyboard_free();
  // A harmless event for the application's window (a property change). Zutty's drawing thread
  // shares its X connection and can read a key off it; the key then waits in the queue until
  // the next event comes, which this provides.
  void wake_application();
  // The application's title (_NET_WM_NAME), for a failure message.
  std::string application_title();

  // Ends the program as a user's quit does and waits until its instance is gone; the desktop and
  // the program's home stay.
  bool stop_program(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // SIGTERM to the program (not under automation), as the end of a desktop session sends it;
  // its exit status, or -1 when it did not end within `timeout`.
  int terminate_program(std::chrono::milliseconds timeout);
  // Waits for a copy of the program that the desktop started on its own (a link opened with
  // `gio open`), under this desktop's home, and takes it over: it is ended with the desktop.
  // Its process id, or -1 when none came.
  pid_t adopt_started_program(std::chrono::milliseconds timeout);

 private:
  E2eDesktop();
  std::unique_ptr<TempDirs> dirs_;
  std::unique_ptr<XSession> x_;
  std::unique_ptr<Child> compositor_;
  std::unique_ptr<PulseServer> pulse_;
  std::unique_ptr<PulseProxy> pulse_proxy_;
  int mic_fd_ = -1;
  std::unique_ptr<FakeSpeechServer> service_;
  std::unique_ptr<BackgroundProcess> program_;
  std::unique_ptr<WebDriverSession> driver_;
  std::string binary_;
  pid_t adopted_ = -1;
  std::unique_ptr<Child> target_;
  unsigned long target_xid_ = 0;
  std::unique_ptr<Child> application_;
  bool start_application(const Options::Application& app, std::string& error);
};

}  // namespace marlune::testing
