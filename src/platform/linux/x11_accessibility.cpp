/*
 * Reports whether the X server named by $DISPLAY offers what input listening and synthesis need:
 * XInput 2.1 or later and the XTest extension; a display that cannot be opened counts as no.
 */
#include "platform/accessibility.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <memory>

namespace marlune::platform {
namespace {
struct CloseDisplay {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, CloseDisplay>;
}  // namespace

bool accessibility_trusted() {
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) return false;
  int opcode = 0, event = 0, error = 0;
  if (!XQueryExtension(display.get(), "XInputExtension", &opcode, &event, &error)) return false;
  int major = 2, minor = 1;
  if (XIQueryVersion(display.get(), &major, &minor) != Success) return false;
  // The server's answer has replaced the requested 2.1: a server limited to 2.0 leaves minor at 0
  // and fails here.
  if (major < 2 || (major == 2 && minor < 1)) return false;
  int tmajor = 0, tminor = 0;
  return XTestQueryExtension(display.get(), &event, &error, &tmajor, &tminor) != 0;
}

}  // namespace marlune::platform
