/*
 * Runs the program on an X display and a sound server of its own, with a fake speech service and a
 * window to paste into, and plays the person who presses keys and speaks. start() brings these up
 * in order of need and hands out a desktop only when the program has logged its start and seen a
 * key and the target has the focus. Keys go in through XTest and speech through the microphone
 * pipe. What the program did is read from its log, so an action notes a line's count first and
 * then waits for a higher one.
 */
#include "e2e/e2e_desktop.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/pulse_proxy.h"
#include "audio/pulse_server.h"
#include "common/base64.h"
#include "injection/x_session.h"
#include "support/process.h"
#include "support/temp_dirs.h"
#include "support/webdriver.h"

// Last: Xlib's macros clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace marlune::testing {
namespace {

using namespace std::chrono_literals;

// These are looked for as parts of the program's log, so a change of wording there makes the waits
// run out. None of the dispatch texts is part of another, so a command start is not counted as a
// plain one.
constexpr std::string_view kStarted = "Recording started successfully";
constexpr std::string_view kDispatchedStart = "[hotkey-dispatch] event=StartRecording";
constexpr std::string_view kDispatchedCommand = "[hotkey-dispatch] event=StartCommandRecording";
constexpr std::string_view kDispatchedCommandStop = "[hotkey-dispatch] event=StopCommandRecording";
constexpr std::string_view kEscape = "Hotkey: EscapeCancel (global ESC)";
// The lines that end a recording: its stop and processing, or its cancel.
constexpr std::string_view kRecordingEnds[] = {
    "Hotkey stop: processed successfully", "Failed to stop/process from hotkey",
    "Command stop: processed successfully", "Failed to stop/process command recording",
    "Recording cancelled, audio data discarded"};

// Counts occurrences that do not overlap. The line must not be empty, as the search would then
// never move on.
std::size_t count_of(const std::string& text, std::string_view line) {
  std::size_t n = 0;
  for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + line.size())) ++n;
  return n;
}

}  // namespace

// The samples are passed on unconverted, so the voice has to speak at the rate and in the format
// of the pipe source: 22050 Hz, mono, 16 bits. On failure the result is empty and error is set.
std::vector<std::int16_t> speak(const std::string& text, std::string& error) {
  auto r = run_process({"espeak-ng", "-v", "en-us", "-s", "160", "--stdout", text}, 30s);
  if (r.exit_code != 0) {
    error = "espeak-ng failed: " + r.err;
    return {};
  }
  const auto at = r.out.find("data");
  if (r.out.compare(0, 4, "RIFF") != 0 || at == std::string::npos || at + 8 > r.out.size()) {
    error = "espeak-ng gave no WAV data";
    return {};
  }
  // Skips the four letters of the chunk's name and its four length bytes, then takes all the rest.
  // With "data" at 36 in 1044 bytes of output, that is (1044 - 36 - 8) / 2 = 500 samples.
  std::vector<std::int16_t> samples((r.out.size() - at - 8) / 2);
  std::memcpy(samples.data(), r.out.data() + at + 8, samples.size() * 2);
  return samples;
}

// The loudness of all audio chunks together, as a root mean square: samples 3 and -4 give the root
// of 12.5, about 3.54. Messages of other types or that do not parse are passed over; no samples at
// all give 0, as silence does.
double audio_chunk_rms(const std::vector<std::string>& ws_messages) {
  double sum = 0;
  std::size_t n = 0;
  for (const auto& m : ws_messages) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    if (!j.is_object() || j.value("type", "") != "audio_chunk") continue;
    const auto bytes = base64::decode(j.value("payload_base64", ""));
    if (!bytes) continue;
    // Stops before an odd last byte, which would be half a sample.
    for (std::size_t i = 0; i + 1 < bytes->size(); i += 2) {
      std::int16_t s = 0;
      std::memcpy(&s, bytes->data() + i, 2);
      sum += static_cast<double>(s) * s;
      ++n;
    }
  }
  return n == 0 ? 0.0 : std::sqrt(sum / static_cast<double>(n));
}

E2eDesktop::E2eDesktop() = default;

std::unique_ptr<E2eDesktop> E2eDesktop::start_automated(std::string& error) {
  Options options;
  options.automation = true;
  return start({MARLUNE_BINARY, PASTE_TARGET}, options, error);
}

// On an early return the half-built desktop is destroyed, so the destructor has to cope with parts
// that were never made.
std::unique_ptr<E2eDesktop> E2eDesktop::start(const Programs& programs, const Options& options, std::string& error) {
  std::unique_ptr<E2eDesktop> d(new E2eDesktop());
  d->binary_ = programs.marlune;
  d->dirs_ = std::make_unique<TempDirs>();
  d->x_ = XSession::start(error, options.visible ? XSession::Server::Visible : XSession::Server::Hidden,
                          options.window_manager);
  if (!d->x_) return nullptr;
  // A compositor that takes the screen before mutter does holds mutter's start-up for good: mutter
  // waits for it to give the screen up, which xcompmgr never does.
  if (options.compositor && !d->x_->composites()) d->compositor_ = Child::spawn({"xcompmgr"}, false);

  // Made the default source, so that a program recording from the default hears the pipe. The rate
  // has to agree with the one play() keeps time by.
  d->pulse_ = PulseServer::start({"load-module module-pipe-source source_name=speech file={dir}/mic format=s16le "
                                  "rate=22050 channels=1",
                                  "set-default-source speech"},
                                 error);
  if (!d->pulse_) return nullptr;
  // The server keeps its end open, so this neither blocks nor ever sees the pipe close.
  d->mic_fd_ = ::open((d->pulse_->dir() / "mic").c_str(), O_WRONLY | O_CLOEXEC);
  if (d->mic_fd_ < 0) return error = "cannot open the microphone pipe", nullptr;
  if (options.sound_server_proxy) {
    d->pulse_proxy_ = PulseProxy::start(d->pulse_->dir() / "run" / "native", d->pulse_->dir() / "proxy", error);
    if (!d->pulse_proxy_) return nullptr;
    // The program's clients; the harness's own calls name the server itself.
    ::setenv("PULSE_SERVER", d->pulse_proxy_->address().c_str(), 1);
  }

  d->service_ = std::make_unique<FakeSpeechServer>();
  settings::Settings s;
  s.marlune_server_url = d->service_->base_url();
  s.device_id = "e2e-device";
  // Runs after the defaults, so a test can override them, and before the save, so the program
  // finds the result when it starts.
  if (options.settings) options.settings(s);
  if (auto saved = s.save(); !saved) return error = "cannot write the settings: " + saved.error().message(), nullptr;

  ::setenv("MARLUNE_ANALYTICS_KEY", "", 1);
  // Here the driver starts the program and program_ stays empty, so program_pid() and
  // terminate_program() answer -1.
  if (options.automation) {
    d->driver_ = std::make_unique<WebDriverSession>(programs.marlune, std::vector<std::string>{"--automation"});
    if (!d->driver_->ok()) return error = "cannot drive " + programs.marlune + ": " + d->driver_->created().dump(), nullptr;
  } else {
    d->program_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{programs.marlune},
                                                      (d->dirs_->root() / "output.txt").string());
    if (!d->program_->started()) return error = "cannot start " + programs.marlune, nullptr;
  }
  for (auto line : {"Hotkey listener started", "Audio stream started"}) {
    if (!d->wait_log(line, 1, 60s)) {
      error = std::string("the program never logged \"") + line + "\"; its output:\n" +
              read_file(d->dirs_->root() / "output.txt");
      return nullptr;
    }
  }

  // The log line alone does not prove that keys arrive, so real ones are sent until the program
  // reports one.
  if (!d->keys_reach_program(20s)) return error = "the program's key listener never saw a key", nullptr;

  // Last, so it takes the focus from whatever the program showed.
  std::vector<std::string> target_args = {programs.paste_target, "--class", "PasteTarget", "--title", "notes"};
  // The window is still needed beside a real application, because copied_text() sets and reads the
  // clipboard through it.
  if (options.application) target_args.push_back("--hidden");
  if (options.target_ignores_paste) target_args.push_back("--no-paste");
  d->target_ = Child::spawn(target_args);
  if (!d->target_) return error = "cannot start the target window", nullptr;
  auto ready = d->target_->wait_line("ready ", 60s);
  if (!ready) return error = "the target window did not map", nullptr;
  if (options.application) return d->start_application(*options.application, error) ? std::move(d) : nullptr;
  // The line carries the window id in decimal: "ready 4194305" gives 4194305.
  d->target_xid_ = std::stoul(ready->substr(6));
  if (!d->target_focused(20s)) return error = "the target window did not get the focus", nullptr;
  return d;
}

// The program goes first, while its display, sound server and service still answer, so that it can
// shut down in good order. The display goes last, since the others may be connected to it.
E2eDesktop::~E2eDesktop() {
  if (program_) program_->terminate(10s);
  // An adopted program is not a child of this process and cannot be waited for, so its end is read
  // from its folder in /proc going away. After 10 s it is killed.
  if (adopted_ > 0 && ::kill(adopted_, SIGTERM) == 0) {
    if (!eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(adopted_)); }, 10s))
      ::kill(adopted_, SIGKILL);
  }
  application_.reset();
  target_.reset();
  if (mic_fd_ >= 0) ::close(mic_fd_);
  program_.reset();
  driver_.reset();
  service_.reset();
  pulse_proxy_.reset();
  pulse_.reset();
  compositor_.reset();
  x_.reset();
}

// Waits for the instance lock as well as the process, which also covers a program that the driver
// started. True means that a new instance can take the lock.
bool E2eDesktop::stop_program(std::chrono::milliseconds timeout) {
  if (program_) program_->terminate(timeout);
  program_.reset();
  driver_.reset();
  const auto lock = dirs_->runtime() / "marlune" / "instance.lock";
  return eventually(
      [&] {
        const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        // With no lock file to open, nobody is taken to hold it.
        if (fd < 0) return true;
        // Tries without blocking; a lock won here is dropped again by the close that follows.
        const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        ::close(fd);
        return free;
      },
      timeout);
}

int E2eDesktop::terminate_program(std::chrono::milliseconds timeout) {
  return program_ ? program_->terminate(timeout) : -1;
}

// Has an effect only on a desktop started with the sound_server_proxy option.
void E2eDesktop::slow_down_sound_server(std::chrono::milliseconds delay) {
  if (pulse_proxy_) pulse_proxy_->slow_down(delay);
}

// Finds a program that the harness did not start itself and keeps its pid for the destructor to
// end. The desktop's own program has to be gone first, as it would match too.
pid_t E2eDesktop::adopt_started_program(std::chrono::milliseconds timeout) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // The exe link in /proc holds the resolved path, so the binary's path has to be resolved before
  // the two are compared.
  const fs::path binary = fs::canonical(binary_, ec);
  const std::string runtime = "XDG_RUNTIME_DIR=" + dirs_->runtime().string();
  auto ours = [&](const fs::path& proc) {
    std::error_code e;
    if (fs::read_symlink(proc / "exe", e) != binary || e) return false;
    // One of this desktop's: its environment names this home's runtime folder.
    const std::string env = read_file(proc / "environ");
    // The entries end in a zero byte and are compared whole, so a runtime folder /tmp/a/run does
    // not match /tmp/a/run2.
    std::size_t start = 0;
    for (auto end = env.find('\0'); end != std::string::npos; start = end + 1, end = env.find('\0', start))
      if (env.compare(start, end - start, runtime) == 0) return true;
    return false;
  };
  eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
          const std::string name = entry.path().filename();
          // Only names made of digits are processes; "self" and "meminfo" are passed over.
          if (name.find_first_not_of("0123456789") != std::string::npos || !ours(entry.path())) continue;
          adopted_ = std::stoi(name);
          return true;
        }
        return false;
      },
      timeout);
  return adopted_;
}

const std::string& E2eDesktop::display() const { return x_->display(); }

std::string E2eDesktop::home() const { return dirs_->home().string(); }

std::string E2eDesktop::app_config_dir() const { return dirs_->app_config().string(); }
pid_t E2eDesktop::program_pid() const { return program_ ? program_->pid() : -1; }

std::size_t E2eDesktop::program_rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(program_pid()) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The line reads like "VmRSS:   123456 kB"; stoul skips the blanks and stops at the unit.
    // Without a process of our own there is no such file and the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

std::string E2eDesktop::log() const { return read_file(dirs_->data() / "marlune" / "logs" / "marlune.log"); }

std::size_t E2eDesktop::log_count(std::string_view line) const { return count_of(log(), line); }

// The count is over the whole log, not from the time of the call, so to wait for something new a
// caller takes log_count() beforehand and asks for one more.
bool E2eDesktop::wait_log(std::string_view line, std::size_t count, std::chrono::milliseconds timeout) const {
  return eventually([&] { return log_count(line) >= count; }, timeout);
}

void E2eDesktop::key(unsigned keycode, bool down) {
  Display* d = XOpenDisplay(x_->display().c_str());
  if (!d) return;
  XTestFakeKeyEvent(d, keycode, down ? True : False, CurrentTime);
  // Waits until the server has handled the event, so that keys sent over separate connections keep
  // their order.
  XSync(d, False);
  XCloseDisplay(d);
}

// On true the trigger is still held down and the recording runs until release_trigger().
bool E2eDesktop::press_trigger() {
  const auto started = log_count(kStarted);
  for (int attempt = 0; attempt < 5; ++attempt) {
    // Counted anew for each attempt, so that a late report of the last press is not taken for this
    // one.
    const auto dispatched = log_count(kDispatchedStart);
    key(kRightAlt, true);
    // Until its listener listens, the program sees nothing of the press.
    if (wait_log(kDispatchedStart, dispatched + 1, 5s)) return wait_log(kStarted, started + 1, 30s);
    key(kRightAlt, false);
    std::this_thread::sleep_for(500ms);
  }
  return false;
}

// On true the keys are up and the command recording goes on until stop_command().
bool E2eDesktop::double_tap_command() {
  const auto started = log_count(kStarted);
  const auto commands = log_count(kDispatchedCommand);
  // A tap is under 150 ms, and the second press comes within 350 ms of its release: both with
  // room to spare for a loaded machine.
  key(kRightAlt, true);
  std::this_thread::sleep_for(40ms);
  key(kRightAlt, false);
  std::this_thread::sleep_for(100ms);
  key(kRightAlt, true);
  // The first tap starts a recording too, which its release cancels.
  if (!wait_log(kDispatchedCommand, commands + 1, 10s) || !wait_log(kStarted, started + 2, 30s)) return false;
  // Keys within 500 ms of the program's own copy chord count as its own and are ignored.
  std::this_thread::sleep_for(800ms);
  key(kRightAlt, false);
  return true;
}

// One more press ends the recording. Only the dispatch of the stop is awaited, not the processing
// after it, and the key is released either way.
bool E2eDesktop::stop_command() {
  const auto stops = log_count(kDispatchedCommandStop);
  key(kRightAlt, true);
  const bool seen = wait_log(kDispatchedCommandStop, stops + 1, 10s);
  key(kRightAlt, false);
  return seen;
}

// Presses Escape about once a second until the program logs one. The presses are added to escapes,
// when given, because a caller may need to know how many were sent.
bool E2eDesktop::keys_reach_program(std::chrono::milliseconds timeout, int* escapes) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const auto seen = log_count(kEscape);
  while (std::chrono::steady_clock::now() < deadline) {
    key(kEscapeKey, true);
    key(kEscapeKey, false);
    if (escapes) ++*escapes;
    if (wait_log(kEscape, seen + 1, 1s)) return true;
  }
  return false;
}

bool E2eDesktop::wait_recordings_ended(std::chrono::milliseconds timeout) const {
  return eventually(
      [&] {
        // Read once for both counts, so that a line written in between cannot upset the
        // comparison. After a double tap there are two starts, matched by one cancel and one
        // command stop; with no start at all the wait ends at once.
        const auto text = log();
        std::size_t ended = 0;
        for (auto line : kRecordingEnds) ended += count_of(text, line);
        return ended >= count_of(text, kStarted);
      },
      timeout);
}

// Feeds the pipe at the speed of real speech. At 22050 Hz a piece is 441 samples, which last
// 20,000 microseconds.
void E2eDesktop::play(const std::vector<std::int16_t>& samples) {
  constexpr std::size_t kPiece = kSpeechRate / 50;  // 20 ms
  auto next = std::chrono::steady_clock::now();
  for (std::size_t at = 0; at < samples.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, samples.size() - at);
    // A failed write, as after unplug_microphone(), drops the rest of the speech without a word.
    if (::write(mic_fd_, samples.data() + at, n * 2) < 0) return;
    // Each deadline builds on the last one rather than on the present time, so that late wake-ups
    // do not add up.
    next += std::chrono::microseconds(n * 1'000'000 / kSpeechRate);
    std::this_thread::sleep_until(next);
  }
}

void E2eDesktop::play_silence(std::chrono::milliseconds length) {
  // Silence is sent as real zero samples and takes its full length: 300 ms at 22050 Hz are 6615 of
  // them.
  play(std::vector<std::int16_t>(static_cast<std::size_t>(length.count()) * kSpeechRate / 1000, 0));
}

bool E2eDesktop::unplug_microphone() {
  if (pulse_->pactl("unload-module module-pipe-source") != 0) return false;
  // The server removed its pipe with the source.
  if (mic_fd_ >= 0) ::close(mic_fd_);
  // Marks the pipe as closed, so that the destructor does not close the same number again.
  mic_fd_ = -1;
  return true;
}

bool E2eDesktop::plug_in_microphone() {
  const auto pipe = pulse_->dir() / "mic";
  if (pulse_->pactl("load-module module-pipe-source source_name=speech file=" + pipe.string() +
                    " format=s16le rate=22050 channels=1") != 0 ||
      pulse_->pactl("set-default-source speech") != 0)
    return false;
  // Opened only after the module is loaded, because loading it makes the pipe anew.
  mic_fd_ = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  return mic_fd_ >= 0;
}

// The line comes back with its leading word, which the caller cuts off.
std::optional<std::string> E2eDesktop::ask_target(const std::string& command, const std::string& answer,
                                                  std::chrono::milliseconds timeout) {
  target_->send_line(command);
  return target_->wait_line(answer, timeout);
}

// Compares with target_xid_, which has to be set before this is asked.
bool E2eDesktop::target_focused(std::chrono::milliseconds timeout) {
  return eventually([&] { return active_window(x_->display()) == target_xid_; }, timeout);
}

}  // namespace marlune::testing
