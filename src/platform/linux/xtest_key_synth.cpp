#include "platform/linux/xtest_key_synth.h"

#include "platform/own_input.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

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
  }
  return NoSymbol;
}

struct CloseModmap {
  void operator()(XModifierKeymap* m) const noexcept { XFreeModifiermap(m); }
};

}  // namespace

struct XTestKeySynth::Impl {
  std::optional<std::string> display_name;
  std::mutex mutex;
  std::unique_ptr<XConnection> x;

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
    mark_own_synthesized_input();
    if (!XTestFakeKeyEvent(d, code, press ? True : False, CurrentTime)) return unexpected(std::string("XTest refused"));
    auto error = x->sync_error();
    mark_own_synthesized_input();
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
  const KeyCode code = XKeysymToKeycode(*d, keysym_of(key));
  if (code == 0) return unexpected(fmt::format("the keyboard map has no key for {}", key_name(key)));
  return impl_->post(*d, code, action == KeyAction::Press);
}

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
    if (code == 0 || !(keys[code / 8] & (1 << (code % 8)))) continue;
    if (auto r = impl_->post(*d, code, false); !r) return unexpected(r.error());
    keys[code / 8] &= static_cast<char>(~(1 << (code % 8)));  // a key may sit under two modifiers
    const char* name = XKeysymToString(XkbKeycodeToKeysym(*d, code, 0, 0));
    released.emplace_back(name ? name : fmt::format("keycode {}", code));
  }
  return released;
}

}  // namespace marlune::platform::linux
