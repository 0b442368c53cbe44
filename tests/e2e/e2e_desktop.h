#pragma once

// The real program on a desktop of its own, for end-to-end tests, the demo and benchmarks:
// Xvfb with openbox (and xcompmgr), a private PulseAudio whose default microphone is a pipe fed
// with espeak-ng speech, the fake speech service on 127.0.0.1 named in the program's settings,
// a target window that holds the focus and reports what it receives, and build/marlune with a
// fresh home.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fakes/fake_speech_server.h"
#include "settings/settings.h"

namespace marlune::testing {

class Child;
class XSession;
class PulseServer;
class TempDirs;
class BackgroundProcess;
class WebDriverSession;

// espeak-ng's output rate; the pipe microphone runs at it.
inline constexpr unsigned kSpeechRate = 22050;
// Right Alt, the default trigger key, on the X server's keymap.
inline constexpr unsigned kRightAlt = 108;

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
  const std::string& display() const;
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
  bool keys_reach_program(std::chrono::milliseconds timeout);
  // Waits until every recording the program started has ended: processed, failed or cancelled.
  bool wait_recordings_ended(std::chrono::milliseconds timeout) const;
  // Plays into the microphone pipe at the pace of real time; blocks for the sound's length.
  void play(const std::vector<std::int16_t>& samples);
  void play_silence(std::chrono::milliseconds length);
  // Removes the microphone's source from the sound server, as unplugging a headset does.
  bool unplug_microphone();
  // Loads the microphone's source again as the default one, as plugging the headset back does.
  bool plug_in_microphone();

  // Sends a command to the target and waits for its answer line (starting with `answer`).
  std::optional<std::string> ask_target(const std::string& command, const std::string& answer,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits until the target window is the active one.
  bool target_focused(std::chrono::milliseconds timeout);

  // Ends the program as a user's quit does and waits until its instance is gone; the desktop and
  // the program's home stay.
  bool stop_program(std::chrono::milliseconds timeout = std::chrono::seconds(20));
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
  int mic_fd_ = -1;
  std::unique_ptr<FakeSpeechServer> service_;
  std::unique_ptr<BackgroundProcess> program_;
  std::unique_ptr<WebDriverSession> driver_;
  std::string binary_;
  pid_t adopted_ = -1;
  std::unique_ptr<Child> target_;
  unsigned long target_xid_ = 0;
};

}  // namespace marlune::testing
