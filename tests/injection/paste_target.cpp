// A window for the X11 tests that holds a text view and reports on standard output what it
// receives: "ready <xid>", "key ctrl+v", "release v", "text <content>", "clip <text>" / "clip-none",
// "primary <text>" / "primary-none". Commands on standard input: "select <text>", "clear",
// "own <text>", "own-primary <text>", "own-image", "clip", "primary", "freeze <ms>" (stops
// answering anything for that long). Newlines and backslashes in texts travel escaped as \n
// and \\.
//
// With --xterm-keys it takes keys as xterm does by default: Shift+Insert pastes PRIMARY (and it
// reports "clip-at-paste <text>", what CLIPBOARD held then), and Ctrl+V and Ctrl+Shift+V paste
// nothing. With --no-paste it takes no paste key at all, and never asks for a selection.
//
// With --manager fetch it also plays a clipboard manager: it reads every new CLIPBOARD at once
// and again 300 ms later ("fetched <text>" each time); with --manager keep it reads it and takes
// the clipboard over with that text ("kept <text>").
//
//   paste_target [--class NAME] [--title TITLE] [--hidden] [--xterm-keys] [--no-paste]
//                [--manager fetch|keep]

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "line_escape.h"

namespace {

GtkTextBuffer* buffer = nullptr;
bool xterm_keys = false;
bool no_paste = false;
std::string manager;  // "", "fetch" or "keep"
std::string kept;     // what the keeping manager holds

using marlune::testing::escape;
using marlune::testing::unescape;

void say(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
}

void on_changed(GtkTextBuffer* b, gpointer) {
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(b, &start, &end);
  gchar* text = gtk_text_buffer_get_text(b, &start, &end, FALSE);
  say("text " + escape(text));
  g_free(text);
}

// A key without a symbol comes as its key code.
std::string key_text(GdkEventKey* e) {
  const gchar* name = gdk_keyval_name(gdk_keyval_to_lower(e->keyval));
  if (name != nullptr && e->keyval != 0 && e->keyval != GDK_KEY_VoidSymbol) return name;
  return "keycode-" + std::to_string(e->hardware_keycode);
}

gboolean on_key(GtkWidget*, GdkEventKey* e, gpointer) {
  std::string mods;
  if (e->state & GDK_CONTROL_MASK) mods += "ctrl+";
  if (e->state & GDK_SHIFT_MASK) mods += "shift+";
  if (e->state & GDK_MOD1_MASK) mods += "alt+";
  if (e->state & GDK_MOD5_MASK) mods += "altgr+";
  say("key " + mods + key_text(e));
  const bool shift = e->state & GDK_SHIFT_MASK, ctrl = e->state & GDK_CONTROL_MASK;
  const guint key = gdk_keyval_to_lower(e->keyval);
  if (no_paste) return (key == GDK_KEY_Insert && (shift || ctrl)) || (key == GDK_KEY_v && ctrl);
  if (!xterm_keys) return FALSE;
  if (key == GDK_KEY_Insert && shift && !ctrl) {
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_PRIMARY),
        [](GtkClipboard*, const gchar* text, gpointer) {
          if (text) gtk_text_buffer_insert_at_cursor(buffer, text, -1);
        },
        nullptr);
    // What CLIPBOARD holds at that moment, for the tests.
    gtk_clipboard_request_text(
        gtk_clipboard_get(GDK_SELECTION_CLIPBOARD),
        [](GtkClipboard*, const gchar* text, gpointer) { say("clip-at-paste " + escape(text ? text : "")); },
        nullptr);
    return TRUE;
  }
  // GTK's other paste keys paste nothing in xterm.
  return (key == GDK_KEY_Insert && ctrl) || (key == GDK_KEY_v && ctrl);
}

gboolean on_key_release(GtkWidget*, GdkEventKey* e, gpointer) {
  say("release " + key_text(e));
  return FALSE;
}

gboolean on_map(GtkWidget* w, GdkEvent*, gpointer) {
  say("ready " + std::to_string(GDK_WINDOW_XID(gtk_widget_get_window(w))));
  return FALSE;
}

void on_clip(GtkClipboard*, const gchar* text, gpointer) { say(text ? "clip " + escape(text) : "clip-none"); }
void on_primary(GtkClipboard*, const gchar* text, gpointer) {
  say(text ? "primary " + escape(text) : "primary-none");
}

void on_manager_read(GtkClipboard* cb, const gchar* text, gpointer) {
  if (!text) return;
  if (manager == "fetch") {
    say("fetched " + escape(text));
  } else if (kept != text) {
    kept = text;  // its own ownership change comes back with the same text
    gtk_clipboard_set_text(cb, text, -1);
    say("kept " + escape(text));
  }
}

void on_owner_change(GtkClipboard* cb, GdkEvent*, gpointer) {
  gtk_clipboard_request_text(cb, on_manager_read, nullptr);
  if (manager != "fetch") return;
  g_timeout_add(300, [](gpointer) -> gboolean {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_manager_read, nullptr);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

gboolean on_stdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  gchar* raw = nullptr;
  gsize len = 0;
  if (g_io_channel_read_line(ch, &raw, &len, nullptr, nullptr) != G_IO_STATUS_NORMAL) {
    gtk_main_quit();
    return FALSE;
  }
  std::string line(raw, len);
  g_free(raw);
  while (!line.empty() && line.back() == '\n') line.pop_back();
  const auto space = line.find(' ');
  const std::string cmd = line.substr(0, space);
  const std::string arg = space == std::string::npos ? "" : unescape(line.substr(space + 1));
  GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (cmd == "select" || cmd == "clear") {
    g_signal_handlers_block_by_func(buffer, reinterpret_cast<gpointer>(on_changed), nullptr);
    gtk_text_buffer_set_text(buffer, arg.c_str(), -1);
    g_signal_handlers_unblock_by_func(buffer, reinterpret_cast<gpointer>(on_changed), nullptr);
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gtk_text_buffer_select_range(buffer, &start, &end);
    say("selected");
  } else if (cmd == "own") {
    gtk_clipboard_set_text(cb, arg.c_str(), -1);
    say("owned");
  } else if (cmd == "own-primary") {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), arg.c_str(), -1);
    say("owned");
  } else if (cmd == "own-image") {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
    gdk_pixbuf_fill(pixbuf, 0x336699ff);
    gtk_clipboard_set_image(cb, pixbuf);
    g_object_unref(pixbuf);
    say("owned");
  } else if (cmd == "freeze") {
    say("frozen");
    g_usleep(static_cast<gulong>(std::stoul(arg)) * 1000);
  } else if (cmd == "clip") {
    gtk_clipboard_request_text(cb, on_clip, nullptr);
  } else if (cmd == "primary") {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_PRIMARY), on_primary, nullptr);
  }
  return (cond & G_IO_HUP) ? FALSE : TRUE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* cls = "PasteTarget";
  const char* title = "paste target";
  bool hidden = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--class") && i + 1 < argc) cls = argv[++i];
    else if (!std::strcmp(argv[i], "--title") && i + 1 < argc) title = argv[++i];
    else if (!std::strcmp(argv[i], "--hidden")) hidden = true;
    else if (!std::strcmp(argv[i], "--xterm-keys")) xterm_keys = true;
    else if (!std::strcmp(argv[i], "--no-paste")) no_paste = true;
    else if (!std::strcmp(argv[i], "--manager") && i + 1 < argc) manager = argv[++i];
  }
  gdk_set_program_class(cls);
  gtk_init(&argc, &argv);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 200);
  GtkWidget* view = gtk_text_view_new();
  buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(buffer, "changed", G_CALLBACK(on_changed), nullptr);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key_release), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(on_map), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);

  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  if (!manager.empty()) {
    g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(on_owner_change), nullptr);
    gdk_display_sync(gdk_display_get_default());  // it hears changes from now on
  }
  if (hidden) {
    say("ready 0");
  } else {
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(view);
  }
  gtk_main();
  return 0;
}
