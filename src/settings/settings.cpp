/*
 * Reads and writes the settings file and maps enums to the names stored in it. Loading checks the
 * text for UTF-8, parses it to a JSON tree and runs a reader over each known field, stopping at
 * the first error; saving builds an ordered tree, turns it into text and only then writes the
 * file. Both directions share the name tables, which are indexed by enum value, so their order
 * must follow the enums. A missing file is created from the defaults, and one that cannot be read
 * can be moved aside so that a later load starts afresh.
 */
#include "settings/settings.h"

#include <algorithm>
#include <array>
#include <system_error>

#include <fmt/format.h>
#include <fmt/std.h>

#include "common/build_config.h"
#include "common/file_read.h"
#include "common/file_write.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/utf8.h"

namespace marlune::settings {
namespace {

spdlog::logger& settings_log() { return log::get("marlune_lib::settings"); }

// A row's place in the table must equal the numeric value of its key, because the lookups index by
// that value and do not search.
struct TriggerKeyInfo {
  TriggerKey key;
  std::string_view name;
  std::string_view display;
  // Several symbols when more than one may stand for the trigger: the right Alt key sends
  // kIsoLevel3Shift instead of kAltR in layouts that use it as AltGr.
  std::vector<std::uint32_t> keysyms;
};

// X keysyms (X11/keysymdef.h), kept as numbers so this module needs no X headers.
constexpr std::uint32_t kAltL = 0xffe9, kAltR = 0xffea, kIsoLevel3Shift = 0xfe03, kControlL = 0xffe3,
                        kControlR = 0xffe4, kShiftL = 0xffe1, kShiftR = 0xffe2, kCapsLock = 0xffe5,
                        kSpace = 0x0020, kGrave = 0x0060, kF1 = 0xffbe, kSuperL = 0xffeb;

const std::vector<TriggerKeyInfo>& trigger_keys() {
  // Built on the first call and shared afterwards; the language runs the initializer once even
  // when threads race to it.
  static const std::vector<TriggerKeyInfo> keys = [] {
    std::vector<TriggerKeyInfo> k = {
        {TriggerKey::AltLeft, "AltLeft", "Left Option (⌥)", {kAltL}},
        {TriggerKey::AltRight, "AltRight", "Right Option (⌥)", {kAltR, kIsoLevel3Shift}},
        {TriggerKey::ControlLeft, "ControlLeft", "Left Ctrl", {kControlL}},
        {TriggerKey::ControlRight, "ControlRight", "Right Ctrl", {kControlR}},
        {TriggerKey::ShiftLeft, "ShiftLeft", "Left Shift", {kShiftL}},
        {TriggerKey::ShiftRight, "ShiftRight", "Right Shift", {kShiftR}},
        {TriggerKey::CapsLock, "CapsLock", "CapsLock", {kCapsLock}},
        {TriggerKey::Space, "Space", "Space", {kSpace}},
        {TriggerKey::Backquote, "Backquote", "`", {kGrave}},
    };
    static const std::array<std::string_view, 12> f = {"F1", "F2", "F3", "F4",  "F5",  "F6",
                                                       "F7", "F8", "F9", "F10", "F11", "F12"};
    // Relies on F1 to F12 having consecutive enum values and consecutive key symbols: i = 4 gives
    // F5 with 0xffbe + 4 = 0xffc2.
    for (std::uint32_t i = 0; i < 12; ++i) {
      k.push_back({static_cast<TriggerKey>(static_cast<int>(TriggerKey::F1) + i), f[i], f[i], {kF1 + i}});
    }
    // Must follow the nine named keys and twelve function keys, which puts it at index 21 and
    // MetaLeft at 22. It carries the symbols of both Alt rows, so either side triggers it.
    k.push_back({TriggerKey::AltAny, "AltAny", "Option (⌥)", {kAltL, kAltR, kIsoLevel3Shift}});
    k.push_back({TriggerKey::MetaLeft, "MetaLeft", "Win", {kSuperL}});
    return k;
  }();
  return keys;
}

// The names reading accepts, in table order, "Alt" just before "AltAny".
constexpr std::array<std::string_view, 24> kTriggerNames = {
    "AltLeft", "AltRight", "ControlLeft", "ControlRight", "ShiftLeft", "ShiftRight", "CapsLock", "Space",
    "Backquote", "F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12", "Alt", "AltAny",
    "MetaLeft"};

// In this and the following pairs, a name and its value must stand at the same place, since
// json::read_enum is handed both arrays. stored_name() indexes the names by enum value, so a new
// enumerator needs its name at the matching position.
constexpr std::array<std::string_view, 2> kActivationNames = {"double_tap", "dedicated_key"};
constexpr std::array<CommandActivationMode, 2> kActivations = {CommandActivationMode::DoubleTap,
                                                               CommandActivationMode::DedicatedKey};
constexpr std::array<std::string_view, 3> kPolicyNames = {"smart", "relaxed", "strict"};
constexpr std::array<ActivationPolicy, 3> kPolicies = {ActivationPolicy::Smart, ActivationPolicy::Relaxed,
                                                       ActivationPolicy::Strict};
constexpr std::array<std::string_view, 1> kApiModeNames = {"marlune"};
constexpr std::array<ApiMode, 1> kApiModes = {ApiMode::MarLune};
constexpr std::array<std::string_view, 3> kModeNames = {"top-center", "docked", "freeform"};
constexpr std::array<IslandLayoutMode, 3> kModes = {IslandLayoutMode::TopCenter, IslandLayoutMode::Docked,
                                                    IslandLayoutMode::Freeform};
constexpr std::array<std::string_view, 4> kEdgeNames = {"top", "bottom", "left", "right"};
constexpr std::array<IslandDockEdge, 4> kEdges = {IslandDockEdge::Top, IslandDockEdge::Bottom,
                                                  IslandDockEdge::Left, IslandDockEdge::Right};

// onboarding_completed is accepted when reading but has no counterpart in to_json(), so it
// disappears from the file at the next save.
constexpr std::array<std::string_view, 17> kSettingsFields = {
    "api_mode", "marlune_server_url", "silence_threshold_ms", "api_timeout_secs", "hotkey_trigger",
    "long_record_key", "command_activation", "command_key", "command_mode_enabled", "selected_microphone",
    "device_id", "analytics_enabled", "activation_policy", "island_layout", "onboarding_completed_users",
    "user_hotwords", "onboarding_completed"};
constexpr std::array<std::string_view, 5> kLayoutFields = {"mode", "dock_edge", "dock_offset",
                                                           "freeform_position", "snap_enabled"};
constexpr std::array<std::string_view, 2> kPositionFields = {"x", "y"};

// Reads field `name` with `read` into `out` when present.
template <class T, class F>
std::optional<json::Error> field(const json::RecordReader& rec, std::string_view name, T& out, F&& read) {
  // An absent field leaves out untouched, which is how the defaults of a freshly made struct
  // survive. A field that is present but malformed is an error and does not fall back to the
  // default. The result is the reverse of a reader's: nullopt means that all went well.
  const json::Value* v = rec.get(name);
  if (v == nullptr) return std::nullopt;
  auto r = read(*v);
  if (!r) return r.error();
  out = std::move(*r);
  return std::nullopt;
}

json::Read<std::optional<std::string>> read_optional_string(const json::Value& v) {
  return json::read_optional<std::string>(v, json::read_string);
}

// Both coordinates are required, unlike the fields of the layout around it: a position with only x
// is an error.
json::Read<IslandFreeformPosition> read_position(const json::Value& v) {
  auto rec = json::RecordReader::open(v, "IslandFreeformPosition", kPositionFields);
  if (!rec) return unexpected(rec.error());
  IslandFreeformPosition p;
  // The pairs point into p, so the loop fills it in place. x comes first, so its error is the one
  // reported when both are bad.
  for (auto [name, out] : {std::pair{"x", &p.x}, std::pair{"y", &p.y}}) {
    const json::Value* f = rec->get(name);
    if (f == nullptr) return unexpected(rec->missing(name));
    auto d = json::read_f64(*f);
    if (!d) return unexpected(d.error());
    *out = *d;
  }
  return p;
}

json::Read<std::unordered_map<std::string, bool>> read_users(const json::Value& v) {
  if (!v.is_object()) return unexpected(json::invalid_type(v, "a map"));
  std::unordered_map<std::string, bool> out;
  for (const auto& m : v.members) {
    auto b = json::read_bool(*m.value);
    if (!b) return unexpected(b.error());
    // Plain assignment, so should an id occur twice among the members, the later value wins.
    out[m.key] = *b;
  }
  return out;
}

SettingsError io_error(const std::error_code& ec) { return {SettingsError::Kind::Io, ec.message()}; }

}  // namespace

// The index is not checked: k must be one of the keys in the table. For AltAny, value 21, this
// gives the row behind the function keys.
std::string_view stored_name(TriggerKey k) { return trigger_keys()[static_cast<std::size_t>(k)].name; }
std::string_view display_name(TriggerKey k) { return trigger_keys()[static_cast<std::size_t>(k)].display; }
std::vector<std::uint32_t> listener_keys(TriggerKey k) {
  return trigger_keys()[static_cast<std::size_t>(k)].keysyms;
}

std::string_view stored_name(CommandActivationMode m) { return kActivationNames[static_cast<std::size_t>(m)]; }
// Logs use the enumerator's spelling, DoubleTap, where the file has double_tap.
std::string_view log_name(CommandActivationMode m) {
  return m == CommandActivationMode::DoubleTap ? "DoubleTap" : "DedicatedKey";
}
std::string_view stored_name(ActivationPolicy p) { return kPolicyNames[static_cast<std::size_t>(p)]; }
std::string_view log_name(ActivationPolicy p) {
  constexpr std::array<std::string_view, 3> names = {"Smart", "Relaxed", "Strict"};
  return names[static_cast<std::size_t>(p)];
}
std::string_view stored_name(IslandLayoutMode m) { return kModeNames[static_cast<std::size_t>(m)]; }
std::string_view stored_name(IslandDockEdge e) { return kEdgeNames[static_cast<std::size_t>(e)]; }

std::string SettingsError::message() const {
  switch (kind) {
    case Kind::Io: return "IO error: " + detail;
    case Kind::Json: return "JSON error: " + detail;
    case Kind::ConfigDir: return "Failed to get config directory";
  }
  return detail;
}

std::string builtin_server_url() { return build::configured("MARLUNE_SERVER_URL", build::kServerUrl); }

// Turns a name into a key by its place in kTriggerNames. That list has 24 names for the 23 rows of
// trigger_keys(), because Alt and AltAny mean the same key.
json::Read<TriggerKey> read_trigger_key(const json::Value& v) {
  auto i = json::read_enum_index(v, "TriggerKey", kTriggerNames);
  if (!i) return unexpected(i.error());
  // "Alt" (index 21) is "AltAny"; later names shift down by one.
  std::size_t idx = *i;
  // AltAny goes from 22 to 21 and MetaLeft from 23 to 22, while Alt is at 21 already. A file that
  // says Alt is therefore saved again as AltAny.
  if (idx >= 22) idx -= 1;
  return static_cast<TriggerKey>(idx);
}

// Each field may be missing and then keeps the value a new IslandLayout has; a bad one makes the
// whole layout an error, and with it the settings that contain it.
json::Read<IslandLayout> read_island_layout(const json::Value& v) {
  auto rec = json::RecordReader::open(v, "IslandLayout", kLayoutFields);
  if (!rec) return unexpected(rec.error());
  IslandLayout l;
  // These lambdas bind the type name and tables, leaving the one-argument form that field() calls.
  auto mode = [](const json::Value& x) {
    return json::read_enum<IslandLayoutMode>(x, "IslandLayoutMode", kModeNames, kModes);
  };
  auto edge = [](const json::Value& x) {
    return json::read_enum<IslandDockEdge>(x, "IslandDockEdge", kEdgeNames, kEdges);
  };
  // to_json() writes null when there is no position, so null has to be readable here as well as an
  // object.
  auto position = [](const json::Value& x) {
    return json::read_optional<IslandFreeformPosition>(x, read_position);
  };
  if (auto e = field(*rec, "mode", l.mode, mode)) return unexpected(*e);
  if (auto e = field(*rec, "dock_edge", l.dock_edge, edge)) return unexpected(*e);
  if (auto e = field(*rec, "dock_offset", l.dock_offset, json::read_f64)) return unexpected(*e);
  if (auto e = field(*rec, "freeform_position", l.freeform_position, position)) return unexpected(*e);
  if (auto e = field(*rec, "snap_enabled", l.snap_enabled, json::read_bool)) return unexpected(*e);
  return l;
}

// Fields are read in a fixed order and the first error is returned, so a file with several bad
// fields reports just one of them. Partly read settings are not handed out.
json::Read<Settings> read_settings(const json::Value& v) {
  auto rec = json::RecordReader::open(v, "Settings", kSettingsFields);
  if (!rec) return unexpected(rec.error());
  Settings s;
  // A missing address reads as empty; load() then puts the built-in one in.
  s.marlune_server_url.clear();
  auto api_mode = [](const json::Value& x) {
    return json::read_enum<ApiMode>(x, "ApiMode", kApiModeNames, kApiModes);
  };
  auto activation = [](const json::Value& x) {
    return json::read_enum<CommandActivationMode>(x, "CommandActivationMode", kActivationNames, kActivations);
  };
  auto policy = [](const json::Value& x) {
    return json::read_enum<ActivationPolicy>(x, "ActivationPolicy", kPolicyNames, kPolicies);
  };
  auto hotwords = [](const json::Value& x) { return json::read_list<hotword::Hotword>(x, hotword::read_hotword); };
  auto optional_bool = [](const json::Value& x) { return json::read_optional<bool>(x, json::read_bool); };

  if (auto e = field(*rec, "api_mode", s.api_mode, api_mode)) return unexpected(*e);
  if (auto e = field(*rec, "marlune_server_url", s.marlune_server_url, json::read_string)) return unexpected(*e);
  // The only top-level field that must be present. field() passes over an absent name without an
  // error, so its absence has to be caught before the call.
  if (rec->get("silence_threshold_ms") == nullptr) return unexpected(rec->missing("silence_threshold_ms"));
  if (auto e = field(*rec, "silence_threshold_ms", s.silence_threshold_ms, json::read_u32)) return unexpected(*e);
  if (auto e = field(*rec, "api_timeout_secs", s.api_timeout_secs, json::read_u64)) return unexpected(*e);
  if (auto e = field(*rec, "hotkey_trigger", s.hotkey_trigger, read_trigger_key)) return unexpected(*e);
  if (auto e = field(*rec, "long_record_key", s.long_record_key, read_trigger_key)) return unexpected(*e);
  if (auto e = field(*rec, "command_activation", s.command_activation, activation)) return unexpected(*e);
  if (auto e = field(*rec, "command_key", s.command_key, read_trigger_key)) return unexpected(*e);
  if (auto e = field(*rec, "command_mode_enabled", s.command_mode_enabled, json::read_bool)) return unexpected(*e);
  if (auto e = field(*rec, "selected_microphone", s.selected_microphone, read_optional_string))
    return unexpected(*e);
  if (auto e = field(*rec, "device_id", s.device_id, read_optional_string)) return unexpected(*e);
  if (auto e = field(*rec, "analytics_enabled", s.analytics_enabled, json::read_bool)) return unexpected(*e);
  if (auto e = field(*rec, "activation_policy", s.activation_policy, policy)) return unexpected(*e);
  if (auto e = field(*rec, "island_layout", s.island_layout, read_island_layout)) return unexpected(*e);
  if (auto e = field(*rec, "onboarding_completed_users", s.onboarding_completed_users, read_users))
    return unexpected(*e);
  if (auto e = field(*rec, "user_hotwords", s.user_hotwords, hotwords)) return unexpected(*e);
  // A value of the wrong type fails the whole read, even though load() discards the field
  // afterwards.
  if (auto e = field(*rec, "onboarding_completed", s.onboarding_completed, optional_bool)) return unexpected(*e);
  return s;
}

// Writes the defaults too, so the values in a saved file stay the same if the defaults in the code
// change. The order of the assignments is the order in the file.
nlohmann::ordered_json to_json(const IslandLayout& l) {
  nlohmann::ordered_json j;
  j["mode"] = stored_name(l.mode);
  j["dock_edge"] = stored_name(l.dock_edge);
  j["dock_offset"] = l.dock_offset;
  if (l.freeform_position) {
    nlohmann::ordered_json p;
    p["x"] = l.freeform_position->x;
    p["y"] = l.freeform_position->y;
    j["freeform_position"] = std::move(p);
  } else {
    j["freeform_position"] = nullptr;
  }
  j["snap_enabled"] = l.snap_enabled;
  return j;
}

nlohmann::ordered_json to_json(const Settings& s) {
  // An unset string is written as an explicit null, which read_optional_string() has to take back
  // at the next load.
  auto opt = [](const std::optional<std::string>& v) -> nlohmann::ordered_json {
    return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  };
  // Made an object from the start: a default-made JSON value is null, and with no users it would
  // be stored as null, which read_users() refuses.
  nlohmann::ordered_json users = nlohmann::ordered_json::object();
  // The map has no order of its own; sorted ids keep the file stable between saves.
  std::vector<std::pair<std::string, bool>> sorted(s.onboarding_completed_users.begin(),
                                                   s.onboarding_completed_users.end());
  // Pairs compare by id first, and ids are unique in the map, so the flag does not affect the
  // order.
  std::sort(sorted.begin(), sorted.end());
  for (const auto& [id, done] : sorted) users[id] = done;
  // Starts as an array for the same reason, so that no hotwords are stored as [] and not as null.
  nlohmann::ordered_json hotwords = nlohmann::ordered_json::array();
  for (const auto& h : s.user_hotwords) hotwords.push_back(hotword::to_json(h));

  nlohmann::ordered_json j;
  // Written as a literal; it must stay equal to the name in kApiModeNames, or the saved file could
  // not be read back.
  j["api_mode"] = "marlune";
  j["marlune_server_url"] = s.marlune_server_url;
  j["silence_threshold_ms"] = s.silence_threshold_ms;
  j["api_timeout_secs"] = s.api_timeout_secs;
  j["hotkey_trigger"] = stored_name(s.hotkey_trigger);
  j["long_record_key"] = stored_name(s.long_record_key);
  j["command_activation"] = stored_name(s.command_activation);
  j["command_key"] = stored_name(s.command_key);
  j["command_mode_enabled"] = s.command_mode_enabled;
  j["selected_microphone"] = opt(s.selected_microphone);
  j["device_id"] = opt(s.device_id);
  j["analytics_enabled"] = s.analytics_enabled;
  j["activation_policy"] = stored_name(s.activation_policy);
  j["island_layout"] = to_json(s.island_layout);
  j["onboarding_completed_users"] = std::move(users);
  j["user_hotwords"] = std::move(hotwords);
  return j;
}

// Indents by two spaces and leaves non-ASCII characters unescaped. Invalid UTF-8 inside a string
// is replaced with U+FFFD instead of throwing, so the text also passes the UTF-8 check in load().
std::string to_file_text(const Settings& s) {
  return to_json(s).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Creates the directory when it is missing, so asking for the path can already write to the disk
// and can fail with an Io error as well as with ConfigDir.
Result<std::filesystem::path, SettingsError> Settings::config_path() {
  auto dir = paths::app_config_dir();
  if (!dir) return unexpected(SettingsError{SettingsError::Kind::ConfigDir, {}});
  std::error_code ec;
  // The error of this test is not looked at: create_directories() sets ec anew, and its verdict is
  // the one that counts.
  if (!std::filesystem::is_directory(*dir, ec)) {
    std::filesystem::create_directories(*dir, ec);
    if (ec) return unexpected(io_error(ec));
  }
  return *dir / "settings.json";
}

// A missing file is no error: the defaults are saved and returned. If that save fails the load
// fails too, although the defaults themselves would be usable.
Result<Settings, SettingsError> Settings::load() {
  auto path = config_path();
  if (!path) return unexpected(path.error());
  std::error_code ec;
  // status() follows links, so a link that leads nowhere counts as a missing file.
  if (!std::filesystem::exists(std::filesystem::status(*path, ec))) {
    Settings defaults;
    if (auto saved = defaults.save(); !saved) return unexpected(saved.error());
    return defaults;
  }
  auto read = read_regular_file(*path);
  if (!read) return unexpected(io_error(read.error()));
  std::string text = std::move(*read);
  // Checked ahead of the parser, so bad bytes are reported as an Io error, while bad syntax and
  // bad field values below are Json errors.
  if (!utf8::valid(text)) return unexpected(SettingsError{SettingsError::Kind::Io, "stream did not contain valid UTF-8"});
  auto tree = json::parse(text);
  if (!tree) return unexpected(SettingsError{SettingsError::Kind::Json, tree.error().text()});
  auto s = read_settings(*tree);
  if (!s) return unexpected(SettingsError{SettingsError::Kind::Json, s.error().text()});
  // Covers an address that is missing and one stored as an empty string. The built-in address is
  // set in memory only; it reaches the file at the next save.
  if (s->marlune_server_url.empty()) s->marlune_server_url = builtin_server_url();
  s->onboarding_completed.reset();
  // The move has to be spelled out: *s is a part of the result object, and returning it plainly
  // would copy the settings.
  return std::move(*s);
}

// The whole text exists before the file is touched, so settings that cannot be turned into text
// leave the old file as it was.
Result<void, SettingsError> Settings::save() const {
  auto path = config_path();
  if (!path) return unexpected(path.error());
  std::string text;
  // Building the tree and the text can throw, for instance when memory runs out; callers expect a
  // result, so the exception becomes a Json error here.
  try {
    text = to_file_text(*this);
  } catch (const std::exception& e) {
    return unexpected(SettingsError{SettingsError::Kind::Json, e.what()});
  }
  if (auto w = write_file_atomic(*path, text); !w) {
    settings_log().error("Settings could not be saved to {:?}: {}", path->string(), w.error().message());
    return unexpected(io_error(w.error()));
  }
  settings_log().info("Settings saved to {:?}", path->string());
  return {};
}

}  // namespace marlune::settings

namespace marlune::settings {

// Moves what stands at the settings path to the same name with .bad added, so that the next load()
// finds no file and writes the defaults, while the old content remains for a look. The caller gets
// no result: each way out logs one warning that includes the load error.
void keep_unreadable_aside(const SettingsError& error) {
  auto path = Settings::config_path();
  std::error_code ec;
  // Reached without a path when the config directory is unavailable, and without a file when there
  // is nothing to keep. symlink_status() looks at a link itself, so a dangling one counts as
  // present and is moved.
  if (!path || !std::filesystem::exists(std::filesystem::symlink_status(*path, ec))) {
    log::app().warn("Settings file could not be read ({})", error.message());
    return;
  }
  // Whatever stands there (a file, a directory, a link to a device) is moved, never opened.
  const std::filesystem::path bad = path->string() + ".bad";
  // An earlier .bad file is replaced by this, so at most one copy is kept.
  std::filesystem::rename(*path, bad, ec);
  // probe and removed are separate from ec, so that the rename's own error is still there for the
  // warning.
  std::error_code probe;
  // With settings.json a directory and the .bad name a file, the first rename fails, the file is
  // removed and the second rename succeeds. A directory already kept under the .bad name is left
  // alone, and the first error stands.
  if (ec && !std::filesystem::is_directory(std::filesystem::symlink_status(bad, probe))) {
    // An older kept copy of another kind (a file where a directory goes) makes way for the newest.
    std::error_code removed;
    // remove() answers false when there was nothing to delete, as when the rename failed for lack
    // of permission; a second try is then skipped and ec keeps the first error.
    if (std::filesystem::remove(bad, removed)) std::filesystem::rename(*path, bad, ec);
  }
  if (ec) {
    log::app().warn("Settings file could not be read ({}); keeping it aside failed: {}", error.message(),
                    ec.message());
  } else {
    log::app().warn("Settings file could not be read ({}); kept as {}", error.message(), bad.string());
  }
}

}  // namespace marlune::settings
