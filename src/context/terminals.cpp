#include "context/terminals.h"

#include <algorithm>
#include <array>
#include <string>

#include "context/context.h"

namespace marlune::context {
namespace {

using platform::Key;
using platform::Selection;

constexpr std::array kCtrlShiftV = {Key::ControlLeft, Key::ShiftLeft, Key::V};
constexpr std::array kCtrlShiftC = {Key::ControlLeft, Key::ShiftLeft, Key::C};
// xterm's default bindings paste PRIMARY with Shift+Insert and have no key that pastes
// CLIPBOARD or copies to it; rxvt-unicode's are the same.
constexpr std::array kShiftInsert = {Key::ShiftLeft, Key::Insert};
constexpr std::array kBackSpace = {Key::BackSpace};

constexpr Terminal ctrl_shift(std::string_view wm_class) {
  return {wm_class, {kCtrlShiftV, Selection::Clipboard, kCtrlShiftC}};
}
constexpr Terminal xterm_family(std::string_view wm_class) {
  return {wm_class, {kShiftInsert, Selection::Primary, {}}};
}

constexpr std::array kTerminals = {
    xterm_family("xterm"),
    xterm_family("uxterm"),
    xterm_family("urxvt"),
    ctrl_shift("gnome-terminal-server"),
    ctrl_shift("gnome-terminal"),
    ctrl_shift("org.gnome.terminal"),
    ctrl_shift("kgx"),
    ctrl_shift("org.gnome.console"),
    ctrl_shift("ptyxis"),
    ctrl_shift("org.gnome.ptyxis"),
    ctrl_shift("konsole"),
    ctrl_shift("org.kde.konsole"),
    ctrl_shift("xfce4-terminal"),
    ctrl_shift("mate-terminal"),
    ctrl_shift("lxterminal"),
    ctrl_shift("qterminal"),
    ctrl_shift("terminator"),
    ctrl_shift("tilix"),
    ctrl_shift("com.gexperts.tilix"),
    ctrl_shift("kitty"),
    ctrl_shift("alacritty"),
    ctrl_shift("foot"),
    ctrl_shift("wezterm"),
    ctrl_shift("wezterm-gui"),
    ctrl_shift("org.wezfurlong.wezterm"),
    ctrl_shift("hyper"),
    ctrl_shift("terminology"),
    ctrl_shift("guake"),
    ctrl_shift("tilda"),
    ctrl_shift("sakura"),
    ctrl_shift("cool-retro-term"),
    ctrl_shift("st"),
    ctrl_shift("st-256color"),
    ctrl_shift("deepin-terminal"),
    ctrl_shift("io.elementary.terminal"),
    // GNU Emacs: Ctrl+V scrolls and Ctrl+C starts a key sequence. Shift+Insert yanks CLIPBOARD,
    // the active region is on PRIMARY, and a yank inserts before the region instead of over it
    // (BackSpace deletes an active region).
    Terminal{"emacs", {kShiftInsert, Selection::Clipboard, {}, kBackSpace}, false},
    // GVim: Ctrl+V inserts the next key literally or starts a block selection. Shift+Insert pastes
    // PRIMARY in both modes; a visual selection is on PRIMARY. Its mode is unknown, so the result
    // goes in at the cursor.
    Terminal{"gvim", xterm_family("gvim").keys, false},
};

}  // namespace

std::optional<Terminal> find_terminal(std::string_view app_name, std::string_view executable) {
  const std::string lower = to_lower(app_name);
  const auto* it = std::find_if(kTerminals.begin(), kTerminals.end(),
                                [&](const Terminal& t) { return t.wm_class == lower; });
  if (it != kTerminals.end()) return *it;
  if (lower.find("terminal") != std::string::npos) return ctrl_shift("terminal");
  const auto categories = desktop_categories(app_name, executable);
  if (std::find(categories.begin(), categories.end(), "TerminalEmulator") != categories.end())
    return xterm_family("");
  return std::nullopt;
}

std::span<const Terminal> terminal_emulators() { return kTerminals; }

}  // namespace marlune::context
