/*
 * Remembers the window that was active when save_context_window last ran, and works out from it
 * the kind of application and whether activation is allowed there. Shared state sits in one Saved
 * object behind one mutex. Functions copy a shared pointer out under the lock and call through it
 * after unlocking, so a slow query does not hold up other callers. Save first, then detect or
 * check; front_is_terminal needs no save, as it asks the tracker directly.
 */
#include "context/context.h"

#include <mutex>

#include "common/log.h"
#include "context/terminals.h"

namespace marlune::context {
namespace {

spdlog::logger& context_log() { return log::get("marlune_lib::context"); }

struct Saved {
  std::mutex mutex;
  std::shared_ptr<platform::WindowTracker> tracker;
  std::shared_ptr<platform::DesktopEntries> entries;
  std::optional<std::pair<std::string, std::string>> window;
  std::string executable;  // of the saved window's process
};

// Built at first use, so the state is ready even for a call during static initialisation. The
// mutex is not recursive: code holding it must not call another function here that locks.
Saved& saved() {
  static Saved s;
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const AppContext& c) {
  nlohmann::ordered_json info;
  info["process_name"] = c.window_info.process_name;
  info["window_title"] = c.window_info.window_title;
  nlohmann::ordered_json out;
  out["window_info"] = std::move(info);
  out["category"] = category_name(c.category);
  return out;
}

void set_window_tracker(std::shared_ptr<platform::WindowTracker> tracker) {
  std::lock_guard lock(saved().mutex);
  saved().tracker = std::move(tracker);
  // The window came from the previous tracker, so it goes with it; until the next save the window
  // reads as empty.
  saved().window.reset();
  saved().executable.clear();
}

void set_desktop_entries(std::shared_ptr<platform::DesktopEntries> entries) {
  std::lock_guard lock(saved().mutex);
  saved().entries = std::move(entries);
}

std::vector<std::string> desktop_categories(std::string_view app_name, std::string_view executable) {
  std::shared_ptr<platform::DesktopEntries> entries;
  {
    std::lock_guard lock(saved().mutex);
    entries = saved().entries;
  }
  if (!entries || (app_name.empty() && executable.empty())) return {};
  if (auto e = entries->find(app_name, executable)) return std::move(e->categories);
  return {};
}

void save_context_window() {
  std::shared_ptr<platform::WindowTracker> tracker;
  {
    std::lock_guard lock(saved().mutex);
    tracker = saved().tracker;
  }
  std::string name, title, executable;
  if (tracker) {
    // A failed query leaves both texts empty, which the policies treat as the desktop itself.
    if (auto w = tracker->active_window()) {
      name = std::move(w->app_name);
      title = std::move(w->title);
      executable = std::move(w->executable);
    }
  }
  // Must come before the moves below, which leave both strings unspecified.
  context_log().info("Saved macOS context: process={}, title={}", name, title);
  std::lock_guard lock(saved().mutex);
  // Stored even after a failed query, so an earlier window cannot linger and be taken for the
  // current one. Window and executable change under one lock.
  saved().window.emplace(std::move(name), std::move(title));
  saved().executable = std::move(executable);
}

bool front_is_terminal() {
  std::shared_ptr<platform::WindowTracker> tracker;
  {
    std::lock_guard lock(saved().mutex);
    tracker = saved().tracker;
  }
  if (!tracker) return false;
  auto w = tracker->active_window();
  return w && w->handle != 0 && find_terminal(w->app_name, w->executable).has_value();
}

std::pair<std::string, std::string> get_saved_window_info() {
  std::lock_guard lock(saved().mutex);
  // No save and a save that found nothing look the same to callers: two empty strings, which the
  // Smart and Strict policies block as the desktop.
  if (!saved().window) return {};
  return *saved().window;
}

DeepContext detect_app_context() {
  auto [name, title] = get_saved_window_info();
  std::string executable;
  {
    std::lock_guard lock(saved().mutex);
    executable = saved().executable;
  }
  const AppCategory category = classify_app(name, title, executable);
  context_log().info("Detected context: process={}, title={}, category={}", name, title, category_name(category));
  DeepContext out{name, title, std::nullopt, std::nullopt, category};
  // Only enriches the result: name, title and category are settled by now and are returned even
  // when this yields nothing.
  if (auto uia_result = uia::query_uia_context(is_browser_name(to_lower(name)))) {
    out.browser = std::move(uia_result->browser);
    out.text_field = std::move(uia_result->text_field);
  } else {
    context_log().debug("UIAutomation returned no data, using basic context only");
  }
  return out;
}

ActivationEligibility activation_eligibility(settings::ActivationPolicy policy, std::string_view process_name,
                                             std::string_view window_title) {
  const std::string n = to_lower(process_name);
  const std::string t = to_lower(window_title);
  switch (policy) {
    case settings::ActivationPolicy::Relaxed:
      return ActivationEligibility::allowed();
    case settings::ActivationPolicy::Smart:
      // Own windows are tested before the general rule: "marlune-preview" contains the system word
      // "preview" and would otherwise get kNotInputScene instead of a silent block. The hyphen
      // keeps "marlunex" out. Strict has no such test and starts below.
      if (n == "marlune" || n.starts_with("marlune-")) return ActivationEligibility::silent_block();
      [[fallthrough]];
    case settings::ActivationPolicy::Strict:
      if (is_system_ui_context(n, t)) return ActivationEligibility::blocked(std::string(kNotInputScene));
      return ActivationEligibility::allowed();
  }
  return ActivationEligibility::allowed();
}

ActivationEligibility check_activation_eligibility(settings::ActivationPolicy policy) {
  auto [name, title] = get_saved_window_info();
  return activation_eligibility(policy, name, title);
}

// Tests the last saved window, not the live one, and accepts "marlune" anywhere in the name, which
// is wider than the test in activation_eligibility.
bool is_self_focused() { return to_lower(get_saved_window_info().first).find("marlune") != std::string::npos; }

nlohmann::ordered_json get_app_context_reply(const std::optional<DeepContext>& last_context) {
  if (!last_context) return nullptr;
  return to_json(last_context->app_context());
}

}  // namespace marlune::context
