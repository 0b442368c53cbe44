#pragma once

// Terminal emulators by WM_CLASS, and those the table does not name by their desktop entry. The
// category counts them as Code; the paste and the copy of the selection need their own keys, since
// a terminal reads Ctrl+V as the literal-next key and Ctrl+C as the interrupt of the program
// running in it. GNU Emacs and GVim, where Ctrl+V and Ctrl+C are commands of their own, have an
// entry here too.

#include <optional>
#include <span>
#include <string_view>

#include "platform/clipboard.h"
#include "platform/key_synth.h"

namespace marlune::context {

// How a window takes a paste and gives its selection.
struct PasteKeys {
  // Pastes the text of `paste_from`.
  std::span<const platform::Key> paste_chord;
  platform::Selection paste_from;
  // Copies the selection to CLIPBOARD. Empty where no key does (the xterm family): the
  // selection is on PRIMARY already.
  std::span<const platform::Key> copy_chord;
  // Deletes the selection before a result that replaces it is pasted, where the paste alone
  // inserts beside it (GNU Emacs). Empty: the paste replaces it, or goes in at the cursor.
  std::span<const platform::Key> delete_selection = {};
};

struct Terminal {
  std::string_view wm_class;  // lower-cased
  PasteKeys keys;
  // A terminal hands what is pasted to the program inside, which may run each line at once; an
  // editor with keys of its own (GNU Emacs, GVim) takes the text as it is.
  bool is_terminal = true;
};

// Any thread. The terminal emulator of a WM_CLASS class (any case); an unlisted class with
// "terminal" in it takes the Ctrl+Shift chords that all such terminals use. Any other application
// whose desktop entry (by the class, else by `executable`, its window's program) says
// TerminalEmulator takes the xterm family's keys: Shift+Insert pastes PRIMARY in every terminal
// measured, and no chord is sent to copy, which some write to the program inside as \x03.
std::optional<Terminal> find_terminal(std::string_view app_name, std::string_view executable = {});

// Every listed terminal emulator.
std::span<const Terminal> terminal_emulators();

}  // namespace marlune::context
