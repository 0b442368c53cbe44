/*
 * Checks the shell's two permission decisions against tables of inputs: whether a window may run
 * an operation, and whether a link may be handed to the opener. Each row goes straight to the
 * function under test, with no window or page involved, and a trace names the row that failed.
 */
#include "shell/permissions.h"

#include <gtest/gtest.h>

#include <string>

namespace marlune::shell {
namespace {

// The refused rows stay close to granted ones, so that each part of the key is shown to matter.
// "event.listen" from "dashboard" passes when Local, but fails when the origin is Remote, the
// label is "settings" or the family is empty.
TEST(Permissions, WindowLabelOperationAndOriginMatrix) {
  struct Case {
    std::string_view label;
    std::string_view family;
    std::string_view op;
    PageOrigin origin;
    bool allowed;
  };
  const Case cases[] = {
      {"island", "window", "set_size", PageOrigin::Local, true},
      {"island", "window", "start_dragging", PageOrigin::Local, true},
      {"dashboard", "window", "start_dragging", PageOrigin::Local, true},
      {"dashboard", "event", "listen", PageOrigin::Local, true},
      {"island", "event", "unlisten", PageOrigin::Local, true},
      {"island", "event", "listening", PageOrigin::Local, true},
      {"dashboard", "opener", "open_url", PageOrigin::Local, true},
      {"dashboard", "window", "set_position", PageOrigin::Local, true},
      {"dashboard", "window", "close", PageOrigin::Local, true},
      {"island", "deep_link", "get_current", PageOrigin::Local, true},
      {"island", "tray", "set_tooltip", PageOrigin::Local, true},
      // Not granted anywhere.
      {"dashboard", "webview", "create_webview_window", PageOrigin::Local, false},
      {"island", "window", "create", PageOrigin::Local, false},
      {"dashboard", "window", "set_fullscreen", PageOrigin::Local, false},
      {"dashboard", "window", "set_title", PageOrigin::Local, false},
      {"dashboard", "opener", "open_path", PageOrigin::Local, false},
      {"dashboard", "fs", "read_file", PageOrigin::Local, false},
      {"dashboard", "", "listen", PageOrigin::Local, false},
      // A third window, or a page from elsewhere, gets nothing.
      {"settings", "event", "listen", PageOrigin::Local, false},
      {"", "event", "listen", PageOrigin::Local, false},
      {"dashboard2", "window", "set_size", PageOrigin::Local, false},
      {"dashboard", "event", "listen", PageOrigin::Remote, false},
      {"island", "window", "set_size", PageOrigin::Remote, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.family) + "." + std::string(c.op));
    EXPECT_EQ(shell_operation_allowed(c.label, c.family, c.op, c.origin), c.allowed);
  }
  // Pins the total, so a grant added or dropped fails here even when no row above names it. A
  // deliberate change to the grants has to change this number too.
  EXPECT_EQ(granted_operation_count(), 101u);
}

TEST(Permissions, OpenerScope) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://marlune.app/terms", true},
      {"http://localhost:8080/x?y#z", true},
      {"mailto:someone@example.org", true},
      {"tel:+441234", true},
      {"https://", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"marlune://auth-success", false},
      {"ftp://example.org", false},
      {"/home/user", false},
      {" https://example.org", false},
      {"HTTPS://EXAMPLE.ORG", false},
      {"", false},
      {std::string_view("https://a\0.org", 14), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url));
    EXPECT_EQ(opener_allows(c.url), c.allowed);
  }
}

}  // namespace
}  // namespace marlune::shell
