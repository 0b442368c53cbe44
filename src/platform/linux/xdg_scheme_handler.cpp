#include "platform/linux/xdg_scheme_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include <fmt/format.h>

#include "common/file_read.h"
#include "common/file_write.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace marlune::platform {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFilePtr = std::unique_ptr<GKeyFile, KeyFileFree>;
struct GFree {
  void operator()(void* p) const { g_free(p); }
};
using GCharPtr = std::unique_ptr<char, GFree>;
struct StrvFree {
  void operator()(char** v) const { g_strfreev(v); }
};
using Strv = std::unique_ptr<char*, StrvFree>;

std::string mime_type(const std::string& scheme) { return "x-scheme-handler/" + scheme; }

// The entry, read through the safe reader (a FIFO named *.desktop cannot stall start-up).
KeyFilePtr load_entry(const fs::path& file) {
  auto text = read_regular_file(file);
  if (!text) return nullptr;
  KeyFilePtr kf(g_key_file_new());
  if (!g_key_file_load_from_data(kf.get(), text->data(), text->size(), G_KEY_FILE_NONE, nullptr)) return nullptr;
  return kf;
}

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
using DesktopAppInfoPtr = std::unique_ptr<GDesktopAppInfo, ObjectUnref>;
using AppInfoPtr = std::unique_ptr<GAppInfo, ObjectUnref>;

// The entry as GIO takes it, or null when GIO would pass it over (its Exec's first word, before
// field codes are expanded, names no program that is there). Only a regular file is read: a
// FIFO named *.desktop cannot stall start-up.
DesktopAppInfoPtr gio_entry(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return nullptr;
  return DesktopAppInfoPtr(g_desktop_app_info_new_from_filename(file.c_str()));
}

// The program a command line starts once launched ("%%" read as "%"), resolved through PATH.
std::optional<fs::path> launched_program(const char* exec) {
  if (!exec) return std::nullopt;
  const std::string program = XdgSchemeHandler::exec_program(exec);
  if (program.empty()) return std::nullopt;
  GCharPtr found(g_find_program_in_path(program.c_str()));
  if (!found) return std::nullopt;
  return fs::path(found.get());
}

// A program of a build tree (CMake's cache beside it) is one developer's copy among others.
bool in_build_tree(const fs::path& program) {
  std::error_code ec;
  return fs::exists(program.parent_path() / "CMakeCache.txt", ec);
}

bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

// An argument of Exec as desktop entries quote it; `%` doubled, as field codes need.
std::string exec_argument(const std::string& arg) {
  constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  std::string out;
  if (arg.find_first_of(reserved) == std::string::npos) {
    out = arg;
  } else {
    out = "\"";
    for (char ch : arg) {
      if (ch == '"' || ch == '`' || ch == '$' || ch == '\\') out += '\\';
      out += ch;
    }
    out += "\"";
  }
  std::string escaped;
  for (char ch : out) escaped += ch == '%' ? std::string("%%") : std::string(1, ch);
  return escaped;
}

// The desktop file of the scheme's default handler, as GIO finds it for a browser.
std::optional<fs::path> default_handler_entry(const std::string& scheme) {
  AppInfoPtr info(g_app_info_get_default_for_uri_scheme(scheme.c_str()));
  if (!info || !G_IS_DESKTOP_APP_INFO(info.get())) return std::nullopt;
  const char* file = g_desktop_app_info_get_filename(G_DESKTOP_APP_INFO(info.get()));
  if (!file) return std::nullopt;
  return fs::path(file);
}

std::string gerror_text(GError* e, std::string_view fallback) {
  std::string text = e && e->message ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return text;
}

}  // namespace

XdgSchemeHandler::XdgSchemeHandler(std::string desktop_id) : desktop_id_(std::move(desktop_id)) {}

std::string XdgSchemeHandler::exec_program(const std::string& exec) {
  // Parsed, never run: the argument rules of entries are those of the shell's words.
  int argc = 0;
  char** argv = nullptr;
  if (!g_shell_parse_argv(exec.c_str(), &argc, &argv, nullptr)) return {};
  Strv owned(argv);
  if (argc == 0) return {};
  std::string program;
  for (const char* c = argv[0]; *c; ++c) {
    program += *c;
    if (c[0] == '%' && c[1] == '%') ++c;  // "%%" stands for one "%"
  }
  return program;
}

bool XdgSchemeHandler::runs_program(const fs::path& entry, const fs::path& program) {
  auto info = gio_entry(entry);
  if (!info || g_desktop_app_info_get_is_hidden(info.get())) return false;
  auto runs = launched_program(g_app_info_get_commandline(G_APP_INFO(info.get())));
  if (!runs) return false;
  std::error_code ec;
  if (!fs::is_regular_file(*runs, ec) || ::access(runs->c_str(), X_OK) != 0) return false;
  if (same_file(*runs, program)) return true;
  // Another build tree's program is one developer's copy among others; an installed one serves.
  return runs->filename() == program.filename() && !in_build_tree(*runs);
}

XdgSchemeHandler::Verdict XdgSchemeHandler::judge(const fs::path& program, const std::optional<fs::path>& default_entry,
                                                  const fs::path& own_entry) {
  // Whatever else the desktop holds, only the default receives the browser's return.
  if (default_entry && runs_program(*default_entry, program)) return Verdict::InPlace;
  if (auto own = load_entry(own_entry); own && g_key_file_get_boolean(own.get(), kGroup, "Hidden", nullptr))
    return Verdict::HiddenByUser;
  return Verdict::Write;
}

Result<std::string, std::string> XdgSchemeHandler::entry_text(const std::string& scheme, const fs::path& program) {
  const std::string path = program.string();
  const auto refused = [&](std::string_view why) {
    return unexpected(fmt::format("no desktop entry can start {}: {}", utf8::lossy(path), why));
  };
  if (!program.is_absolute()) return refused("its path is not absolute");
  if (!utf8::valid(path)) return refused("its path is not UTF-8");
  if (path.find_first_of("\n\r") != std::string::npos) return refused("its path holds a line break");
  // Exec must write "%" as "%%", and GIO looks for the program under the doubled name before it
  // expands field codes, so it passes such an entry over.
  if (path.find('%') != std::string::npos) return refused("its path holds \"%\", which GIO does not accept there");
  KeyFilePtr kf(g_key_file_new());
  g_key_file_set_string(kf.get(), kGroup, "Type", "Application");
  g_key_file_set_string(kf.get(), kGroup, "Name", "Marlune");
  g_key_file_set_string(kf.get(), kGroup, "Comment", "AI Voice Input Tool - Transform speech to polished text");
  g_key_file_set_string(kf.get(), kGroup, "Exec", (exec_argument(path) + " %u").c_str());
  g_key_file_set_string(kf.get(), kGroup, "Icon", "marlune");
  g_key_file_set_boolean(kf.get(), kGroup, "Terminal", FALSE);
  g_key_file_set_string(kf.get(), kGroup, "Categories", "Utility;Accessibility;");
  g_key_file_set_string(kf.get(), kGroup, "MimeType", (mime_type(scheme) + ";").c_str());
  g_key_file_set_string(kf.get(), kGroup, "StartupWMClass", "Marlune");
  // The last word is GIO's: the entry must be one it takes, naming exactly this program.
  DesktopAppInfoPtr info(g_desktop_app_info_new_from_keyfile(kf.get()));
  if (!info) return refused("GIO does not accept an entry that names it");
  auto runs = launched_program(g_app_info_get_commandline(G_APP_INFO(info.get())));
  if (!runs || !same_file(*runs, program)) return refused("GIO reads the entry as naming another program");
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(kf.get(), &length, nullptr));
  return std::string(data.get(), length);
}

Result<SchemeRegistration, std::string> XdgSchemeHandler::ensure(const std::string& scheme, const fs::path& program) {
  auto data = paths::data_dir();
  if (!data) return unexpected(std::string("no data folder to hold a desktop entry"));
  SchemeRegistration out;
  const fs::path apps = *data / "applications";
  switch (judge(program, default_handler_entry(scheme), apps / desktop_id_)) {
    case Verdict::InPlace:
      return out;
    case Verdict::HiddenByUser:
      out.hidden_by_user = true;
      out.entry = apps / desktop_id_;
      return out;
    case Verdict::Write:
      break;
  }

  auto text = entry_text(scheme, program);
  if (!text) return unexpected(text.error());
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return unexpected("cannot create " + apps.string() + ": " + ec.message());
  out.entry = apps / desktop_id_;
  if (auto written = write_file_atomic(out.entry, *text, 0644); !written)
    return unexpected("cannot write " + out.entry.string() + ": " + written.error().message());

  // As `gio mime` does: the user's mimeapps.list names the entry for this one type. Read from
  // its file: GIO's list of the folder's entries predates the write.
  auto info = gio_entry(out.entry);
  if (!info) return unexpected("GIO does not take the entry " + out.entry.string());
  GError* error = nullptr;
  const bool made_default =
      g_app_info_set_as_default_for_type(G_APP_INFO(info.get()), mime_type(scheme).c_str(), &error);
  if (!made_default) return unexpected("cannot make it the default: " + gerror_text(error, "unknown error"));
  out.registered = true;

  // The cache of MimeType lines, for desktops that read only it.
  if (GCharPtr tool{g_find_program_in_path("update-desktop-database")}) {
    const std::string dir = apps.string();
    char* argv[] = {tool.get(), const_cast<char*>(dir.c_str()), nullptr};
    gint status = 0;
    error = nullptr;
    const auto flags = static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL);
    if (!g_spawn_sync(nullptr, argv, nullptr, flags, nullptr, nullptr, nullptr, nullptr, &status, &error)) {
      out.problem = "update-desktop-database did not run: " + gerror_text(error, "unknown error");
    } else if (!g_spawn_check_wait_status(status, nullptr)) {
      out.problem = "update-desktop-database failed";
    }
  }
  return out;
}

}  // namespace marlune::platform
