#pragma once

// Scheme handlers as freedesktop.org desktop entries, judged as GIO judges them: GIO names the
// scheme's default, the user's own entry is written in their data folder's "applications", and
// GIO makes it the default (in the user's mimeapps.list, as `gio mime` does).

#include <filesystem>
#include <optional>
#include <string>

#include "platform/scheme_handler.h"

namespace marlune::platform {

class XdgSchemeHandler final : public SchemeHandler {
 public:
  // `desktop_id` names the user's own entry ("marlune.desktop").
  explicit XdgSchemeHandler(std::string desktop_id);
  Result<SchemeRegistration, std::string> ensure(const std::string& scheme,
                                                 const std::filesystem::path& program) override;

  // ---- The reading and writing, on files a test names ----

  enum class Verdict {
    InPlace,       // the scheme's default starts this program or an installed copy of it
    HiddenByUser,  // the user's own entry says Hidden=true
    Write,         // write the user's entry and make it the default
  };
  // What to do about `program`, given the desktop file of the scheme's default handler (none
  // when there is no default) and the path of the user's own entry.
  static Verdict judge(const std::filesystem::path& program, const std::optional<std::filesystem::path>& default_entry,
                       const std::filesystem::path& own_entry);
  // True when GIO takes the entry at `entry` (as it would to launch it) and what it starts is
  // `program`, or a program of the same name outside a build tree (an installed copy).
  static bool runs_program(const std::filesystem::path& entry, const std::filesystem::path& program);
  // The text of the user's entry: Exec names `program` (quoted as entries need), then "%u".
  // Fails, saying why, for a path that no entry GIO accepts can name.
  static Result<std::string, std::string> entry_text(const std::string& scheme, const std::filesystem::path& program);
  // The program an entry's Exec line starts, as given (empty when there is none).
  static std::string exec_program(const std::string& exec);

 private:
  std::string desktop_id_;
};

}  // namespace marlune::platform
