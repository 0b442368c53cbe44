/*
 * Decides which shell operations a page may call and which URLs the opener accepts, using constant
 * tables compiled into the program. An operation has to pass three checks in turn: the page's
 * origin, the exact family and operation pair, and the label of its window. A URL is matched
 * against a short list of scheme patterns. Whatever no table lists is refused. Nothing here
 * changes at run time, so the calls need no lock and no particular order.
 */
#include "shell/permissions.h"

#include <fnmatch.h>

#include <array>
#include <string>

namespace marlune::shell {
namespace {

// One permitted call. Both parts have to match the same entry: {"app", "version"} grants nothing
// to "version" in another family. The views point at string literals, which live as long as the
// program.
struct Grant {
  std::string_view family;
  std::string_view operation;
};

// The resolved grant: the default sets of the granted families plus the extra window operations.
constexpr std::array<Grant, 101> kGranted{{
    {"app", "bundle_type"}, {"app", "identifier"}, {"app", "name"}, {"app", "register_listener"},
    {"app", "remove_listener"}, {"app", "shell_version"}, {"app", "version"},
    {"deep_link", "get_current"},
    {"event", "emit"}, {"event", "emit_to"}, {"event", "listen"}, {"event", "listening"}, {"event", "unlisten"},
    {"image", "from_bytes"}, {"image", "from_path"}, {"image", "new"}, {"image", "rgba"}, {"image", "size"},
    {"menu", "append"}, {"menu", "create_default"}, {"menu", "get"}, {"menu", "insert"}, {"menu", "is_checked"},
    {"menu", "is_enabled"}, {"menu", "items"}, {"menu", "new"}, {"menu", "popup"}, {"menu", "prepend"},
    {"menu", "remove"}, {"menu", "remove_at"}, {"menu", "set_accelerator"}, {"menu", "set_as_app_menu"},
    {"menu", "set_as_help_menu_for_nsapp"}, {"menu", "set_as_window_menu"}, {"menu", "set_as_windows_menu_for_nsapp"},
    {"menu", "set_checked"}, {"menu", "set_enabled"}, {"menu", "set_icon"}, {"menu", "set_text"}, {"menu", "text"},
    {"opener", "open_url"}, {"opener", "reveal_item_in_dir"},
    {"path", "basename"}, {"path", "dirname"}, {"path", "extname"}, {"path", "is_absolute"}, {"path", "join"},
    {"path", "normalize"}, {"path", "resolve"}, {"path", "resolve_directory"},
    {"resources", "close"},
    {"tray", "get_by_id"}, {"tray", "new"}, {"tray", "remove_by_id"}, {"tray", "set_icon"},
    {"tray", "set_icon_as_template"}, {"tray", "set_menu"}, {"tray", "set_show_menu_on_left_click"},
    {"tray", "set_temp_dir_path"}, {"tray", "set_title"}, {"tray", "set_tooltip"}, {"tray", "set_visible"},
    {"webview", "get_all_webviews"}, {"webview", "internal_toggle_devtools"}, {"webview", "webview_position"},
    {"webview", "webview_size"},
    {"window", "available_monitors"}, {"window", "center"}, {"window", "close"}, {"window", "current_monitor"},
    {"window", "cursor_position"}, {"window", "get_all_windows"}, {"window", "hide"}, {"window", "inner_position"},
    {"window", "inner_size"}, {"window", "internal_toggle_maximize"}, {"window", "is_always_on_top"},
    {"window", "is_closable"}, {"window", "is_decorated"}, {"window", "is_enabled"}, {"window", "is_focused"},
    {"window", "is_fullscreen"}, {"window", "is_maximizable"}, {"window", "is_maximized"},
    {"window", "is_minimizable"}, {"window", "is_minimized"}, {"window", "is_resizable"}, {"window", "is_visible"},
    {"window", "monitor_from_point"}, {"window", "outer_position"}, {"window", "outer_size"},
    {"window", "primary_monitor"}, {"window", "scale_factor"}, {"window", "set_always_on_top"},
    {"window", "set_focus"}, {"window", "set_position"}, {"window", "set_size"}, {"window", "show"},
    {"window", "start_dragging"}, {"window", "theme"}, {"window", "title"},
}};

// Without wildcards these match only the exact labels, so a page in a window with another label
// gets no shell operation, whatever the table above grants.
constexpr std::array<std::string_view, 2> kWindowPatterns{"dashboard", "island"};
// Each pattern is anchored at the start and case-sensitive: "file:" matches none of them, and
// neither does a scheme in capitals.
constexpr std::array<std::string_view, 4> kOpenerScope{"mailto:*", "tel:*", "http://*", "https://*"};

// Copies both views because fnmatch needs NUL-terminated strings. With flags 0 a `*` also matches
// slashes, so a URL's whole path is covered. An fnmatch error counts as no match.
bool glob(std::string_view pattern, std::string_view text) {
  return fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

}  // namespace

bool shell_operation_allowed(std::string_view label, std::string_view family, std::string_view operation,
                             PageOrigin origin) {
  // Comes first, so a remote page is refused even for a granted operation in the dashboard.
  if (origin != PageOrigin::Local) return false;
  bool granted = false;
  // Once a pair has matched, `granted` stays true for the rest of the loop. A local page in
  // "island" asking for "window"/"hide" passes here and then the label check.
  for (const auto& g : kGranted) granted = granted || (g.family == family && g.operation == operation);
  if (!granted) return false;
  for (auto pattern : kWindowPatterns)
    if (glob(pattern, label)) return true;
  return false;
}

bool opener_allows(std::string_view url) {
  // A NUL would end the C string early and let fnmatch see only a prefix.
  if (url.find('\0') != std::string_view::npos) return false;
  for (auto pattern : kOpenerScope)
    if (glob(pattern, url)) return true;
  return false;
}

// This is the array's declared length, which has to change along with the entries: one too many
// does not compile, one too few leaves an empty pair that is still counted.
size_t granted_operation_count() { return kGranted.size(); }

}  // namespace marlune::shell
