#include "platform/linux/x11_keyboard_grab.h"

#include <mutex>

#include <fmt/format.h>

#include "platform/linux/x_display.h"

namespace marlune::platform::linux {

struct X11KeyboardGrab::Impl {
  std::optional<std::string> display_name;
  std::mutex mutex;
  std::unique_ptr<XConnection> x;

  Result<Display*, std::string> connect() {
    if (x) return x->get();
    std::string error;
    auto c = XConnection::open(display_name, error);
    if (!c) return unexpected(error);
    x = std::move(c);
    return x->get();
  }
};

std::shared_ptr<X11KeyboardGrab> X11KeyboardGrab::create(std::optional<std::string> display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display_name = std::move(display_name);
  return std::shared_ptr<X11KeyboardGrab>(new X11KeyboardGrab(std::move(impl)));
}

X11KeyboardGrab::X11KeyboardGrab(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11KeyboardGrab::~X11KeyboardGrab() = default;

Result<bool, std::string> X11KeyboardGrab::held_by_another_client() {
  std::lock_guard lock(impl_->mutex);
  auto d = impl_->connect();
  if (!d) return unexpected(d.error());
  impl_->x->clear_error();
  // X has no query for a grab; an attempt of our own answers it. Ours is let go at once, so
  // the keys that arrive meanwhile are at most those of one round trip.
  const int status = XGrabKeyboard(*d, DefaultRootWindow(*d), False, GrabModeAsync, GrabModeAsync, CurrentTime);
  if (status == GrabSuccess) {
    XUngrabKeyboard(*d, CurrentTime);
    if (auto error = impl_->x->sync_error()) {
      impl_->x.reset();  // a connection in doubt is opened afresh next time
      return unexpected(*error);
    }
    return false;
  }
  if (status == AlreadyGrabbed || status == GrabFrozen) return true;
  return unexpected(fmt::format("the keyboard grab check failed ({})", status));
}

}  // namespace marlune::platform::linux
