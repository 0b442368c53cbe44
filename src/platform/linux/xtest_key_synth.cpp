/*
 * Synthesizes key presses and releases through XTest on one Xlib connection, opened on first use
 * and then kept. A send takes the lock, connects if needed, turns the key into a key code of the
 * current keyboard map and posts it; releasing held modifiers posts a release in the same way for
 * each modifier key that is down. The lock covers the connection and the cached mask code, so the
 * helpers in Impl rely on their caller holding it.
 */
#include "platform/linux/xtest_key_synth.h"

#include "platform/own_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstddef>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/x_display.h"

namespace marlune::platform::linux {
namespace {

KeySym keysym_of(Key key) {
  switch (key) {
    case Key::ControlLeft: return XK_Control_L;
    case Key::ShiftLeft: return XK_Shift_L;
    case Key::V: return XK_v;
    case Key::C: return XK_c;
    case Key::Insert: return XK_Insert;
    case Key::BackSpace: return XK_BackSpace;
    case Key::Escape: return XK_Escape;
    // Has no symbol to look up; send() picks a spare key code for it instead.
    case Key::Mask: return NoSymbol;
  }
  return NoSymbol;
}

struct CloseModmap {
  void operator()(XModifierKeymap* m) const noexcept { XFreeModifiermap(m); }
};

struct FreeKeysyms {
  void operator()(KeySym* k) const noexcept { XFree(k); }
};

// Tests one code without fetching the whole map. A failed query answers false, which makes send()
// search for a new code.
bool has_no_symbol(Display* d, KeyCode code) {
  int per = 0;
  std::unique_ptr<KeySym, FreeKeysyms> syms(XGetKeyboardMapping(d, code, 1, &per));
  if (!syms) return false;
  for (int i = 0; i < per; ++i)
    if (syms.get()[i] != NoSymbol) return false;
  return true;
}

bool is_modifier(Display* d, KeyCode code) {
  std::unique_ptr<XModifierKeymap, CloseModmap> map(XGetModifierMapping(d));
  if (!map) return false;
  // The map has eight rows, one for each modifier, of max_keypermod codes.
  for (int i = 0; i < 8 * map->max_keypermod; ++i)
    if (map->modifiermap[i] == code) return true;
  return false;
}

// The highest key code that the keyboard map leaves without any symbol and without a modifier:
// applications get a key press they have no meaning for, nothing is typed, and the press still
// counts as "another key" for the lone-modifier logic of menu bars and desktops. 0 when none.
KeyCode spare_keycode(Display* d) {
  int min = 0, max = 0;
  XDisplayKeycodes(d, &min, &max);
  int per = 0;
  std::unique_ptr<KeySym, FreeKeysyms> syms(XGetKeyboardMapping(d, static_cast<KeyCode>(min), max - min + 1, &per));
  if (!syms) return 0;
  for (int code = max; code >= min; --code) {
    // Each code owns per symbols in a row, counted from min: with min 8 and per 7, code 10 starts
    // at index 14.
    const KeySym* row = syms.get() + static_cast<std::ptrdiff_t>(code - min) * per;
    bool empty = true;
    for (int i = 0; i < per && empty; ++i) empty = row[i] == NoSymbol;
    // The modifier map costs a round trip to the server, so it is asked for only once a code has
    // proved empty.
    if (empty && !is_modifier(d, static_cast<KeyCode>(code))) return static_cast<KeyCode>(code);
  }
  return 0;
}

}  // namespace

struct XTestKeySynth::Impl {
  std::optional<std::string> display_name;
  std::mutex mutex;
  std::unique_ptr<XConnection> x;
  KeyCode mask_code = 0;  // checked again at every use: the keyboard map may have changed

  // The connection is stored only after XTEST was found, so a failure at either step leaves x null
  // and the next call tries again.
  Result<Display*, std::string> connect() {
    if (x) return x->get();
    std::string error;
    auto c = XConnection::open(display_name, error);
    if (!c) return unexpected(error);
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(c->get(), &event_base, &error_base, &major, &minor))
      return unexpected(std::string("the X display offers no XTEST extension"));
    x = std::move(c);
    return x->get();
  }

  Result<void, std::string> post(Display* d, KeyCode code, bool press) {
    x->clear_error();
    // Before and after: the listener must see the whole chord as ours.
    mark_own_synthesized_input(code);
    if (!XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime)) return unexpected(std::string("XTest refused"));
    // Xlib queues requests, so a server error for this one can surface only after the call above
    // has returned; it is collected before success is reported.
    auto error = x->sync_error();
    mark_own_synthesized_input(code);
    if (error) return unexpected(*error);
    return {};
  }
};

std::shared_ptr<XTestKeySynth> XTestKeySynth::create(std::optional<std::string> display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = std::move(display_name);
  return std::shared_ptr<XTestKeySynth>(new XTestKeySynth(std::move(impl)));
}

XTestKeySynth::XTestKeySynth(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XTestKeySynth::~XTestKeySynth() = default;

Result<void, std::string> XTestKeySynth::send(Key key, KeyAction action) {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->connect();
  if (!d) return unexpected(d.error());
  KeyCode code = 0;
  if (key == Key::Mask) {
    // The cached code is kept while the map leaves it blank, which takes one small query instead
    // of a full scan.
    if (impl_->mask_code == 0 || !has_no_symbol(*d, impl_->mask_code)) impl_->mask_code = spare_keycode(*d);
    code = impl_->mask_code;
  } else {
    code = XKeysymToKeycode(*d, keysym_of(key));
  }
  // 0 is no valid key code: XKeysymToKeycode gives it for an unmapped symbol, spare_keycode() when
  // no code is free.
  if (code == 0) return unexpected(fmt::format("the keyboard map has no key for {}", key_name(key)));
  return impl_->post(*d, code, action == KeyAction::Press);
}

// Works from one snapshot of the pressed keys. The first failed release ends the loop with an
// error; keys released before it stay released, but their names are not returned.
Result<std::vector<std::string>, std::string> XTestKeySynth::release_held_modifiers() {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->connect();
  if (!d) return unexpected(d.error());
  char keys[32] = {};
  XQueryKeymap(*d, keys);
  std::unique_ptr<XModifierKeymap, CloseModmap> map(XGetModifierMapping(*d));
  std::vector<std::string> released;
  if (!map) return released;
  for (int i = 0; i < 8 * map->max_keypermod; ++i) {
    const KeyCode code = map->modifiermap[i];
    // One bit for each key code: code 50 is bit 2 of byte 6. A 0 in the modifier map is an unused
    // place.
    if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
    if (auto r = impl_->post(*d, code, false); !r) return unexpected(r.error());
    keys[code / 8] &= static_cast<char>(~(1 << (code % 8)));  // a key may sit under two modifiers
    // XKeysymToString gives null for a symbol without a name, so the key code number takes its
    // place.
    const char* name = XKeysymToString(XkbKeycodeToKeysym(*d, code, 0, 0));
    released.emplace_back(name ? name : fmt::format("keycode {}", code));
  }
  return released;
}

}  // namespace marlune::platform::linux
