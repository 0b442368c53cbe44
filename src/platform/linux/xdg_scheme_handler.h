#pragma once

// Scheme handlers as freedesktop.org desktop entries: the XDG data folders' "applications"
// entries are read, the user's own entry is written there, and GIO makes it the scheme's default
// (in the user's mimeapps.list, as `gio mime` does).

#include <filesystem>
#include <string>
#include <vector>

#include "platform/scheme_handler.h"

namespace marlune::platform {

class XdgSchemeHandler final : public SchemeHandler {
 public:
  // `desktop_id` names the user's own entry ("marlune.desktop").
  explicit XdgSchemeHandler(std::string desktop_id);
  Result<SchemeRegistration, std::string> ensure(const std::string& scheme,
                                                 const std::filesystem::path& program) override;

  // ---- The reading and writing, without GIO (tests use them with folders of their own) ----

  // What to do about `program`, given the user's data folder and the other data folders, in
  // order of precedence. True: write the user's entry.
  static bool needs_entry(const std::string& desktop_id, const std::string& scheme,
                          const std::filesystem::path& program, const std::filesystem::path& user_data,
                          const std::vector<std::filesystem::path>& system_data);
  // The text of the user's entry: Exec names `program` (quoted as entries need), then "%u".
  static Result<std::string, std::string> entry_text(const std::string& scheme, const std::filesystem::path& program);
  // The program an entry's Exec line starts, as given (empty when there is none).
  static std::string exec_program(const std::string& exec);

 private:
  std::string desktop_id_;
};

}  // namespace marlune::platform
