#pragma once

// The application in front when a recording is asked for: its saved name and title, its
// category, the activation policy's verdict, and the context the dictation session keeps.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context/uia.h"
#include "platform/desktop_entries.h"
#include "platform/window_tracker.h"
#include "settings/settings.h"

namespace marlune::context {

enum class AppCategory : std::uint8_t { Email, Chat, Code, Document, General };

// "Email", "Chat", "Code", "Document", "General".
std::string_view category_name(AppCategory c);
// "email", "chat", "code", "document", "general": the speech requests' scene and the style
// template id.
std::string_view category_id(AppCategory c);

struct WindowInfo {
  std::string process_name;
  std::string window_title;
  bool operator==(const WindowInfo&) const = default;
};

struct AppContext {
  WindowInfo window_info;
  AppCategory category = AppCategory::General;
  bool operator==(const AppContext&) const = default;
};

// {"window_info": {"process_name", "window_title"}, "category": "Code"}, keys in this order.
nlohmann::ordered_json to_json(const AppContext& c);

struct DeepContext {
  std::string process_name;
  std::string window_title;
  std::optional<uia::BrowserContext> browser;
  std::optional<uia::UiaTextInfo> text_field;
  AppCategory category = AppCategory::General;
  bool operator==(const DeepContext&) const = default;

  AppContext app_context() const { return {{process_name, window_title}, category}; }
};

struct ActivationEligibility {
  enum class Kind : std::uint8_t { Allowed, SilentBlock, Blocked };
  Kind kind = Kind::Allowed;
  std::string reason;  // only for Blocked

  static ActivationEligibility allowed() { return {}; }
  static ActivationEligibility silent_block() { return {Kind::SilentBlock, {}}; }
  static ActivationEligibility blocked(std::string r) { return {Kind::Blocked, std::move(r)}; }
  bool operator==(const ActivationEligibility&) const = default;
};

// The reason shown when the front window is part of the desktop itself.
inline constexpr std::string_view kNotInputScene = "当前不在输入场景";

// Start-up, before the first trigger. Replaces the tracker the saves read, and forgets the
// saved window. Without one every save records two empty texts.
void set_window_tracker(std::shared_ptr<platform::WindowTracker> tracker);

// Start-up, before the first trigger. The installed desktop entries, which name the kind of an
// application that the tables do not; null: none.
void set_desktop_entries(std::shared_ptr<platform::DesktopEntries> entries);

// Any thread; see DesktopEntries::find. The categories of the desktop entry of a window's
// application (its WM_CLASS class, its process's program); empty when none matches.
std::vector<std::string> desktop_categories(std::string_view app_name, std::string_view executable);

// Hotkey thread or command thread; one query of the display server, no time-out of its own.
// Replaces the saved (process name, window title), also with two empty texts on failure.
void save_context_window();

// Any thread; one query of the display server. True when the active window is a terminal
// emulator (see find_terminal); false without a tracker or an answer.
bool front_is_terminal();

// Any thread; never blocks beyond a mutex. Two empty texts before the first save.
std::pair<std::string, std::string> get_saved_window_info();

// Any thread; plain string work. Classifies the saved window.
DeepContext detect_app_context();

// Any thread. The rules themselves, for the saved window or any other pair; where the name rules
// give General, the categories of the application's desktop entry (found by the name, or by the
// program of the window's process) may name one.
AppCategory classify_app(std::string_view process_name, std::string_view window_title,
                         std::string_view executable = {});
bool matches_any(std::string_view name, const std::vector<std::string_view>& list);
AppCategory classify_browser_by_title(std::string_view lower_title);
AppCategory classify_by_title_fallback(std::string_view lower_title);
// True for the exact browser names (the substring forms of the category rules do not count).
bool is_browser_name(std::string_view lower_name);
bool is_system_ui_context(std::string_view lower_name, std::string_view lower_title);
ActivationEligibility activation_eligibility(settings::ActivationPolicy policy, std::string_view process_name,
                                             std::string_view window_title);

// Hotkey thread; reads the saved window.
ActivationEligibility check_activation_eligibility(settings::ActivationPolicy policy);

// Any thread. True when the saved window belongs to this program.
bool is_self_focused();

// The reply of `get_app_context` for the session's `last_context`: null without one.
nlohmann::ordered_json get_app_context_reply(const std::optional<DeepContext>& last_context);

// Full Unicode lower-casing of UTF-8 text (invalid bytes pass through).
std::string to_lower(std::string_view text);

}  // namespace marlune::context
