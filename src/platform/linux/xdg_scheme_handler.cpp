#include "platform/linux/xdg_scheme_handler.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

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

bool handles(GKeyFile* kf, const std::string& mime) {
  if (g_key_file_get_boolean(kf, kGroup, "Hidden", nullptr)) return false;
  Strv types(g_key_file_get_string_list(kf, kGroup, "MimeType", nullptr, nullptr));
  for (char** t = types.get(); t && *t; ++t)
    if (mime == *t) return true;
  return false;
}

// The program the entry starts, resolved through PATH; none when it is not there to run.
std::optional<fs::path> runnable_program(GKeyFile* kf) {
  GCharPtr exec(g_key_file_get_string(kf, kGroup, "Exec", nullptr));
  if (!exec) return std::nullopt;
  const std::string program = XdgSchemeHandler::exec_program(exec.get());
  if (program.empty()) return std::nullopt;
  fs::path found(program);
  if (!found.is_absolute()) {
    GCharPtr in_path(g_find_program_in_path(program.c_str()));
    if (!in_path) return std::nullopt;
    found = in_path.get();
  }
  std::error_code ec;
  if (!fs::is_regular_file(found, ec) || ::access(found.c_str(), X_OK) != 0) return std::nullopt;
  return found;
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

std::vector<fs::path> system_data_dirs() {
  const char* v = std::getenv("XDG_DATA_DIRS");
  const std::string dirs = v && *v ? v : "/usr/local/share/:/usr/share/";
  std::vector<fs::path> out;
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = std::min(dirs.find(':', start), dirs.size());
    const fs::path dir(dirs.substr(start, end - start));
    if (dir.is_absolute()) out.push_back(dir);
    start = end + 1;
  }
  return out;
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

bool XdgSchemeHandler::needs_entry(const std::string& desktop_id, const std::string& scheme, const fs::path& program,
                                   const fs::path& user_data, const std::vector<fs::path>& system_data) {
  const std::string mime = mime_type(scheme);
  // The user's own entry shadows every other of its name: it decides when it handles the scheme.
  if (auto own = load_entry(user_data / "applications" / desktop_id); own && handles(own.get(), mime)) {
    auto runs = runnable_program(own.get());
    if (!runs) return true;
    return in_build_tree(*runs) && !same_file(*runs, program);
  }
  std::vector<fs::path> dirs{user_data};
  dirs.insert(dirs.end(), system_data.begin(), system_data.end());
  for (const auto& dir : dirs) {
    std::error_code ec;
    for (fs::directory_iterator it(dir / "applications", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".desktop") continue;
      if (auto kf = load_entry(it->path()); kf && handles(kf.get(), mime) && runnable_program(kf.get())) return false;
    }
  }
  return true;
}

Result<std::string, std::string> XdgSchemeHandler::entry_text(const std::string& scheme, const fs::path& program) {
  const std::string path = program.string();
  if (!program.is_absolute() || !utf8::valid(path) || path.find_first_of("\n\r") != std::string::npos)
    return unexpected("the program's path cannot be named in a desktop entry: " + utf8::lossy(path));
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
  gsize length = 0;
  GCharPtr data(g_key_file_to_data(kf.get(), &length, nullptr));
  return std::string(data.get(), length);
}

Result<SchemeRegistration, std::string> XdgSchemeHandler::ensure(const std::string& scheme, const fs::path& program) {
  auto data = paths::data_dir();
  if (!data) return unexpected(std::string("no data folder to hold a desktop entry"));
  SchemeRegistration out;
  if (!needs_entry(desktop_id_, scheme, program, *data, system_data_dirs())) return out;

  auto text = entry_text(scheme, program);
  if (!text) return unexpected(text.error());
  const fs::path apps = *data / "applications";
  std::error_code ec;
  fs::create_directories(apps, ec);
  if (ec) return unexpected("cannot create " + apps.string() + ": " + ec.message());
  out.entry = apps / desktop_id_;
  if (auto written = write_file_atomic(out.entry, *text, 0644); !written)
    return unexpected("cannot write " + out.entry.string() + ": " + written.error().message());

  // As `gio mime` does: the user's mimeapps.list names the entry for this one type.
  GDesktopAppInfo* info = g_desktop_app_info_new(desktop_id_.c_str());
  if (!info) return unexpected("the desktop does not find the entry " + desktop_id_);
  GError* error = nullptr;
  const bool made_default = g_app_info_set_as_default_for_type(G_APP_INFO(info), mime_type(scheme).c_str(), &error);
  g_object_unref(info);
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
