#pragma once

// What a UI-automation service could tell about the focused text field. X11 offers no general
// service for the text around the cursor, so the query answers nothing and these stay absent.

#include <optional>
#include <string>

namespace marlune::context::uia {

struct BrowserContext {
  std::string url;
  std::string host;
  bool operator==(const BrowserContext&) const = default;
};

struct UiaTextInfo {
  std::string before_cursor;
  std::string after_cursor;
  std::string selected_text;
  std::string field_name;  // the field's accessible name
  bool editable = false;
  bool operator==(const UiaTextInfo&) const = default;
};

struct UiaResult {
  std::optional<BrowserContext> browser;
  std::optional<UiaTextInfo> text_field;
};

// Any thread; returns at once. Always empty on this platform.
std::optional<UiaResult> query_uia_context(bool is_browser);

}  // namespace marlune::context::uia
