// The category of an application and whether a window belongs to the desktop itself: ordered
// tables of names, first match wins. Linux names of the same kinds of application (WM_CLASS
// classes of IDEs, editors, mail and chat clients, office suites, browsers, file managers) sit
// beside the names other systems use; terminal emulators come from their own table.

#include "context/context.h"

#include <locale.h>
#include <wctype.h>

#include <algorithm>

#include "common/utf8.h"
#include "context/terminals.h"

namespace marlune::context {
namespace {

using List = std::vector<std::string_view>;

// Plain case-sensitive substring search, so text and needles must both be lower-case. An empty
// needle would match every text.
bool contains_any(std::string_view text, const List& needles) {
  for (auto n : needles)
    if (text.find(n) != std::string_view::npos) return true;
  return false;
}

std::string_view strip_exe(std::string_view name) {
  constexpr std::string_view kExe = ".exe";
  // The loop also takes off a doubled suffix: "foo.exe.exe" becomes "foo". Only the lower-case
  // spelling is recognised, so the name must be lowered first.
  while (name.size() >= kExe.size() && name.substr(name.size() - kExe.size()) == kExe)
    name.remove_suffix(kExe.size());
  return name;
}

// In these tables, Names are compared whole after ".exe" is taken off, and Parts are found
// anywhere in the name. Entries must be lower-case, and Names without ".exe", or they never match.
// Short words such as "cmd" or "zed" belong in Names, since as Parts they would match inside
// unrelated names. The vectors are built during static initialisation, so another file's static
// initialisers must not rely on them.
const List kCodeNames = {
    "code", "cursor", "idea64", "idea", "pycharm64", "pycharm", "webstorm64", "webstorm", "goland64", "goland",
    "clion64", "clion", "rider64", "rider", "rustrover64", "rustrover", "devenv", "sublime_text", "notepad++",
    "atom", "fleet", "zed", "windowsterminal", "cmd", "powershell", "pwsh", "wezterm-gui", "wezterm",
    "alacritty", "hyper", "iterm2", "iterm", "terminal", "conhost", "mintty",
    // Linux
    "code-oss", "codium", "vscodium", "dev.zed.zed", "emacs", "gvim", "geany", "kate", "org.kde.kate",
    "gnome-builder", "org.gnome.builder"};
// Parts catch display names and variants: "jetbrains-pycharm-ce" is not in kCodeNames but matches
// "jetbrains-".
const List kCodeParts = {"visual studio code", "sublime text", "xcode", "iterm", "terminal", "warp",
                         // Linux: JetBrains IDEs are "jetbrains-idea", "jetbrains-pycharm-ce", ...
                         "jetbrains-"};
const List kEmailNames = {"ymail", "outlook", "foxmail", "mailmaster", "mailspring", "thunderbird",
                          // Linux
                          "evolution", "geary", "org.gnome.geary"};
// KMail, Claws Mail and Thunderbird ("thunderbird-default") are mail by these.
const List kEmailParts = {"outlook", "thunderbird", "mail"};
// Words like "tim", "line" and "signal" can occur inside other names, so they stand here only and
// have no entry in kChatParts.
const List kChatNames = {"qq", "tim", "lark", "line", "slack", "teams", "wechat", "weixin", "feishu", "signal",
                         "discord", "telegram", "dingtalk", "whatsapp", "wechatappex",
                         // Linux (the Linux names of Telegram, Teams and Feishu hold their names)
                         "element", "element-desktop", "hexchat", "pidgin"};
const List kChatParts = {"wechat", "slack", "discord", "telegram", "teams", "feishu", "dingtalk"};
const List kDocumentNames = {"winword", "excel", "powerpnt", "wps", "et", "wpp", "notion", "obsidian", "typora",
                             "marktext", "onenote", "evernote",
                             // Linux
                             "libreoffice-writer", "libreoffice-calc", "libreoffice-impress", "soffice",
                             "desktopeditors", "abiword", "gnumeric"};
const List kDocumentParts = {"microsoft word", "microsoft excel", "microsoft powerpoint", "pages", "numbers",
                             "keynote",        "notion",          "obsidian",             "typora"};
// Exact names that count as a browser, both for the category and for the is-browser flag.
const List kBrowserNames = {"chrome", "msedge", "firefox", "brave", "opera", "vivaldi", "arc", "safari",
                            // Linux
                            "google-chrome", "chromium", "chromium-browser", "brave-browser", "microsoft-edge",
                            "vivaldi-stable", "firefox-esr"};
const List kBrowserParts = {"google chrome", "microsoft edge", "safari", "firefox", "brave browser"};

// Found anywhere in the name, so a new entry must be distinctive: it makes every application whose
// name contains it count as the desktop.
const List kSystemParts = {"finder",          "explorer",          "explorer.exe",      "dock",
                           "launchpad",       "systempreferences", "system preferences", "system settings",
                           "spotlight",       "alfred",            "raycast",           "loginwindow",
                           "screencaptureui", "screensaver",       "activity monitor",  "activitymonitor",
                           "preview"};
// Linux desktops' own windows: file managers and desktop icons, panels and docks, launchers,
// settings and system monitors. Compared whole, since short names would match inside others.
const List kSystemNames = {"nautilus",        "org.gnome.nautilus", "nemo",          "thunar",
                           "pcmanfm",         "pcmanfm-qt",         "caja",          "dolphin",
                           "org.kde.dolphin", "xfdesktop",          "desktop_window", "plasmashell",
                           "gnome-shell",     "xfce4-panel",        "mate-panel",    "lxpanel",
                           "plank",           "krunner",            "rofi",          "ulauncher",
                           "gnome-control-center", "xfce4-settings-manager", "systemsettings",
                           "gnome-system-monitor", "xscreensaver"};

}  // namespace

std::string_view category_name(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return "Email";
    case AppCategory::Chat: return "Chat";
    case AppCategory::Code: return "Code";
    case AppCategory::Document: return "Document";
    case AppCategory::General: return "General";
  }
  return "General";
}

std::string_view category_id(AppCategory c) {
  switch (c) {
    case AppCategory::Email: return "email";
    case AppCategory::Chat: return "chat";
    case AppCategory::Code: return "code";
    case AppCategory::Document: return "document";
    case AppCategory::General: return "general";
  }
  return "general";
}

// Only `name` loses its ".exe"; list entries are compared as they stand, so an entry that ends in
// ".exe" cannot match here.
bool matches_any(std::string_view name, const std::vector<std::string_view>& list) {
  auto bare = strip_exe(name);
  for (auto item : list)
    if (bare == item) return true;
  return false;
}

// Expects a lower-case title. The order settles titles that fit several kinds: "notion - slack"
// holds words of both the document and the chat group and becomes Document, as that group is tried
// first.
AppCategory classify_browser_by_title(std::string_view t) {
  if (contains_any(t, {"gmail", "outlook", "mail", "邮件", "邮箱", "inbox", "compose", "新邮件"}))
    return AppCategory::Email;
  if (contains_any(t, {"google docs", "google sheets", "google slides", "notion", "飞书文档", "腾讯文档", "石墨文档",
                       "语雀", "wolai", "confluence"}))
    return AppCategory::Document;
  if (contains_any(t, {"slack", "discord", "telegram", "web.whatsapp", "微信", "飞书", "钉钉"}))
    return AppCategory::Chat;
  if (contains_any(t, {"github", "gitlab", "codepen", "codesandbox", "stackblitz", "replit", "jupyter"}))
    return AppCategory::Code;
  return AppCategory::General;
}

AppCategory classify_by_title_fallback(std::string_view t) {
  if (contains_any(t, {"mail", "邮件", "邮箱", "inbox"})) return AppCategory::Email;
  if (contains_any(t, {"chat", "聊天", "消息", "message"})) return AppCategory::Chat;
  return AppCategory::General;
}

bool is_browser_name(std::string_view lower_name) { return matches_any(lower_name, kBrowserNames); }

namespace {

// Takes name and title in lower case. The first hit ends the search, so moving a line changes
// results: "mail terminal" is Code, not Email, because the code tables come first. The title
// counts only for browsers and for names no table holds; "slack" with the title "inbox" stays
// Chat.
AppCategory classify_by_names(std::string_view n, std::string_view t) {
  if (matches_any(n, kCodeNames) || find_terminal(n) || contains_any(n, kCodeParts)) return AppCategory::Code;
  if (matches_any(n, kEmailNames) || contains_any(n, kEmailParts)) return AppCategory::Email;
  if (matches_any(n, kChatNames) || contains_any(n, kChatParts)) return AppCategory::Chat;
  if (matches_any(n, kDocumentNames) || contains_any(n, kDocumentParts)) return AppCategory::Document;
  if (matches_any(n, kBrowserNames) || contains_any(n, kBrowserParts)) return classify_browser_by_title(t);
  return classify_by_title_fallback(t);
}

// The desktop entries' main and additional categories, first kind first.
struct EntryRule {
  std::string_view category;
  AppCategory app_category;
};
// The order here is the priority, whatever order the desktop entry uses: one listing "Office" and
// then "Email" becomes Email, since that rule is tried first.
constexpr EntryRule kEntryRules[] = {
    {"Email", AppCategory::Email},          {"InstantMessaging", AppCategory::Chat},
    {"Chat", AppCategory::Chat},            {"WordProcessor", AppCategory::Document},
    {"Spreadsheet", AppCategory::Document}, {"Presentation", AppCategory::Document},
    {"Office", AppCategory::Document},      {"IDE", AppCategory::Code},
    {"Development", AppCategory::Code},     {"TerminalEmulator", AppCategory::Code},
};

}  // namespace

AppCategory classify_app(std::string_view process_name, std::string_view window_title, std::string_view executable) {
  const std::string n = to_lower(process_name);
  const std::string t = to_lower(window_title);
  // Desktop entries are looked up only when name and title gave nothing better than General, so
  // they can refine that result but not overrule a table. A browser whose title holds no known
  // word gets there too.
  if (const auto by_name = classify_by_names(n, t); by_name != AppCategory::General) return by_name;
  // Passes the name as it was given, not the lowered copy.
  const auto categories = desktop_categories(process_name, executable);
  for (const auto& rule : kEntryRules)
    if (std::find(categories.begin(), categories.end(), rule.category) != categories.end()) return rule.app_category;
  return AppCategory::General;
}

bool is_system_ui_context(std::string_view name, std::string_view title) {
  // Both arguments must be lower-case already; activation_eligibility sees to that.
  if (contains_any(name, kSystemParts) || matches_any(name, kSystemNames)) return true;
  // An empty pair is what a failed window query leaves behind, and it counts as the desktop. A
  // window with a name but no title goes on to the comparison below.
  if (name.empty() && title.empty()) return true;
  return title == "桌面" || title == "desktop";
}

// Lowers one code point at a time: "É", bytes C3 89, becomes "é", C3 A9. Lower case may take a
// different number of bytes, so positions in the result need not match those in `text`.
std::string to_lower(std::string_view text) {
  // towlower_l on the C.UTF-8 locale knows the Unicode case tables without touching the
  // process-wide locale.
  static const locale_t c_utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  // The locale above is created once, at the first call, and kept for the life of the program; C++
  // makes that initialisation thread-safe. If creation fails, only ASCII letters are lowered.
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(b >= 'A' && b <= 'Z' ? b + 32 : b);
      ++i;
      continue;
    }
    const auto d = utf8::decode(text, i);
    if (d.valid && c_utf8 != static_cast<locale_t>(nullptr)) {
      utf8::append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(d.code_point), c_utf8)));
    } else {
      out.append(text.substr(i, d.length));  // broken bytes pass through unchanged
    }
    i += d.length;
  }
  return out;
}

}  // namespace marlune::context
