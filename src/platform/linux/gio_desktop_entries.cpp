/*
 * Finds the desktop entry that belongs to a window, from its WM_CLASS or its executable. The
 * installed entries are read into a cache of lower-cased names and program file names, and lookups
 * search that cache. A change signal only sets a flag under the shared mutex; the next lookup does
 * the reading, holding the same mutex throughout.
 */
#include "platform/linux/gio_desktop_entries.h"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <algorithm>
#include <filesystem>
#include <mutex>

#include "common/log.h"

namespace marlune::platform::linux {
namespace {

// Changes ASCII letters only, independent of the locale, so the bytes of multi-byte UTF-8
// characters stay intact.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return out;
}

std::string file_name(std::string_view path) { return std::filesystem::path(path).filename().string(); }

struct Known {
  DesktopEntry entry;
  std::string wm_class;               // StartupWMClass, lower-cased
  std::string stem;                   // the id without ".desktop", lower-cased
  std::vector<std::string> programs;  // file names of TryExec, Exec's program and its target
};

std::vector<std::string> split_categories(const char* list) {
  std::vector<std::string> out;
  std::string_view rest = list ? list : "";
  while (!rest.empty()) {
    const auto end = rest.find(';');
    if (end != 0) out.emplace_back(rest.substr(0, end));
    // Needed for a list without a final ';': npos + 1 wraps to 0, nothing would be removed and the
    // loop would never end. "A;;B" gives A and B, as empty parts are skipped.
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return out;
}

void add_program(std::vector<std::string>& programs, const char* program) {
  if (!program || !*program) return;
  // The name as written is kept beside the resolved one, so a command `vi` that links to
  // `vim.basic` matches under either name.
  programs.push_back(file_name(program));
  // x-terminal-emulator and other alternatives: the program they lead to.
  std::unique_ptr<char, decltype(&g_free)> found(g_find_program_in_path(program), g_free);
  if (!found) return;
  std::error_code ec;
  const auto real = std::filesystem::canonical(found.get(), ec);
  if (!ec) programs.push_back(real.filename().string());
}

std::vector<Known> read_entries() {
  std::vector<Known> out;
  GList* all = g_app_info_get_all();
  for (GList* l = all; l; l = l->next) {
    auto* info = G_APP_INFO(l->data);
    if (!G_IS_DESKTOP_APP_INFO(info)) continue;
    auto* desktop = G_DESKTOP_APP_INFO(info);
    Known k;
    // The id and the other strings read here without g_free belong to `info`, so they are copied
    // before the list is released below.
    if (const char* id = g_app_info_get_id(info)) k.entry.id = id;
    k.entry.categories = split_categories(g_desktop_app_info_get_categories(desktop));
    if (const char* c = g_desktop_app_info_get_startup_wm_class(desktop)) k.wm_class = lower(c);
    k.stem = lower(k.entry.id);
    if (k.stem.ends_with(".desktop")) k.stem.resize(k.stem.size() - 8);
    std::unique_ptr<char, decltype(&g_free)> try_exec(g_desktop_app_info_get_string(desktop, "TryExec"), g_free);
    add_program(k.programs, try_exec.get());
    add_program(k.programs, g_app_info_get_executable(info));
    out.push_back(std::move(k));
  }
  g_list_free_full(all, g_object_unref);
  return out;
}

}  // namespace

struct GioDesktopEntries::State {
  std::mutex mutex;
  bool stale = true;
  std::vector<Known> entries;
};

GioDesktopEntries::GioDesktopEntries() : state_(std::make_shared<State>()) {}

std::shared_ptr<GioDesktopEntries> GioDesktopEntries::create() {
  std::shared_ptr<GioDesktopEntries> self(new GioDesktopEntries());
  GAppInfoMonitor* monitor = g_app_info_monitor_get();
  self->monitor_ = monitor;
  self->handler_ = g_signal_connect_data(
      monitor, "changed", G_CALLBACK(+[](GAppInfoMonitor*, gpointer user) noexcept {
        if (auto s = static_cast<std::weak_ptr<State>*>(user)->lock()) {
          std::lock_guard lock(s->mutex);
          s->stale = true;
        }
      }),
      new std::weak_ptr<State>(self->state_),
      [](gpointer user, GClosure*) { delete static_cast<std::weak_ptr<State>*>(user); }, GConnectFlags{});
  return self;
}

GioDesktopEntries::~GioDesktopEntries() {
  if (monitor_) {
    // Disconnect while our reference still keeps the monitor alive, then give that reference up.
    g_signal_handler_disconnect(monitor_, handler_);
    g_object_unref(monitor_);
  }
}

std::optional<DesktopEntry> GioDesktopEntries::find(std::string_view wm_class, std::string_view executable) {
  std::lock_guard lock(state_->mutex);
  if (state_->stale) {
    // GIO reports a change only after a listing; reading them clears the mark first, so a change
    // during the read marks them stale again.
    state_->stale = false;
    state_->entries = read_entries();
    log::get("marlune_lib::context").debug("Read {} desktop entries", state_->entries.size());
  }
  const auto& entries = state_->entries;
  const std::string cls = lower(wm_class);
  const std::string program = executable.empty() ? std::string() : file_name(executable);
  // The first match in GIO's order wins. It is returned as a copy, so it outlives the lock and a
  // later reread.
  const auto first = [&](auto&& matches) -> std::optional<DesktopEntry> {
    auto it = std::find_if(entries.begin(), entries.end(), matches);
    if (it == entries.end()) return std::nullopt;
    return it->entry;
  };
  // Entries without StartupWMClass store an empty string, so an empty class would match the first
  // of them.
  if (!cls.empty()) {
    // All entries are tried by StartupWMClass before any by id, so a declared class beats an id
    // match earlier in the list.
    if (auto e = first([&](const Known& k) { return k.wm_class == cls; })) return e;
    if (auto e = first([&](const Known& k) { return k.stem == cls; })) return e;
  }
  // Also reached when a class was given but matched nothing. Unlike the class, the program name is
  // compared case-sensitively.
  if (!program.empty())
    return first([&](const Known& k) { return std::find(k.programs.begin(), k.programs.end(), program) != k.programs.end(); });
  return std::nullopt;
}

}  // namespace marlune::platform::linux
