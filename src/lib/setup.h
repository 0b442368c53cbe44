#pragma once

// The setup step: runs once on the main thread when the shell's loop has started.

#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "audio/visualizer.h"
#include "common/result.h"
#include "hotkey/hotkey_thread.h"
#include "lib/session/session.h"
#include "platform/key_listener.h"
#include "platform/key_synth.h"
#include "platform/keyboard_grab.h"
#include "shell/shell.h"

namespace marlune {

struct AppState;

struct SetupDeps {
  std::shared_ptr<shell::Shell> shell;
  std::shared_ptr<AppState> state;
  std::shared_ptr<DictationSession> session;
  platform::KeyListenerFactory make_listener;
  std::function<bool()> is_trusted;
  // For the hotkey thread's mask key and menu closing; null: neither.
  std::shared_ptr<platform::KeySynth> keys;
  std::shared_ptr<platform::KeyboardGrab> keyboard_grab;
};

// What the setup step starts; lives as long as the program.
struct Running {
  shell::Subscription deep_links;
  std::unique_ptr<hotkey::HotkeyThread> hotkey;
  std::unique_ptr<audio::VisualizerThread> visualizer;
  std::thread startup_session;
  // Cancels the start-up session's network waits at quit.
  std::stop_source startup_stop;
  // Stops and joins everything, newest first; the start-up session's requests are cancelled
  // rather than waited for. Main thread, after the loop ended.
  void stop();
  ~Running() { stop(); }
};

// Main thread. Places the island, checks the permission, starts the start-up session thread,
// listens for deep links, turns the dashboard's close into hide, builds the menu-bar icon and
// starts the hotkey and visualizer threads. An error stops the program.
Result<void, std::string> setup(const SetupDeps& deps, Running& running);

// Restores the sign-in (and prewarms a speech session), then shows the dashboard when no
// speech-service address is configured. Its own thread; blocks on the network.
void startup_session_thread(std::shared_ptr<shell::Shell> shell, std::shared_ptr<AppState> state);

}  // namespace marlune
