#include "platform/linux/x_display.h"

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

// For the per-connection error hook; it defines min and max as macros, so it comes last.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace marlune::platform::linux {
namespace {

struct Caught {
  bool any = false;
  int code = 0;
  int request = 0;
};

// Errors of our own connections, by connection. Xlib hands each error to the wire-to-error hook
// of its display before the process-wide handler; answering False swallows it there.
// Never destroyed: connections held by other statics close during exit.
std::mutex& caught_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::map<Display*, Caught>& caught() {
  static auto* m = new std::map<Display*, Caught>();
  return *m;
}

Bool catch_error(Display* d, XErrorEvent* e, xError* /*wire*/) noexcept {
  std::lock_guard lock(caught_mutex());
  auto it = caught().find(d);
  if (it != caught().end() && !it->second.any) it->second = {true, e->error_code, e->request_code};
  return False;
}

}  // namespace

std::unique_ptr<XConnection> XConnection::open(const std::optional<std::string>& name, std::string& error) {
  Display* d = XOpenDisplay(name && !name->empty() ? name->c_str() : nullptr);
  if (!d) {
    error = fmt::format("cannot open X display {}", name && !name->empty() ? *name : XDisplayName(nullptr));
    return nullptr;
  }
  std::unique_ptr<XConnection> c(new XConnection());
  c->display_.reset(d);
  {
    std::lock_guard lock(caught_mutex());
    caught()[d] = {};
  }
  for (int code = 1; code < 256; ++code) XESetWireToError(d, code, catch_error);
  return c;
}

XConnection::~XConnection() {
  std::lock_guard lock(caught_mutex());
  caught().erase(display_.get());
}

void XConnection::clear_error() {
  XSync(display_.get(), False);
  std::lock_guard lock(caught_mutex());
  caught()[display_.get()] = {};
}

std::optional<std::string> XConnection::sync_error() {
  XSync(display_.get(), False);
  Caught c;
  {
    std::lock_guard lock(caught_mutex());
    c = std::exchange(caught()[display_.get()], Caught{});
  }
  if (!c.any) return std::nullopt;
  char text[128] = {};
  XGetErrorText(display_.get(), c.code, text, sizeof text);
  return fmt::format("{} (request {})", text, c.request);
}

}  // namespace marlune::platform::linux
