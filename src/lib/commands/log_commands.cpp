/*
 * Tells the page where the log file is and opens its folder through the shell. Opening needs a
 * URI, so the path goes through file_uri first.
 */
#include "lib/commands/log_commands.h"

#include <cctype>

#include "common/log.h"
#include "lib/logging.h"

namespace marlune::commands {

std::string file_uri(const std::filesystem::path& path) {
  std::string out = "file://";
  for (unsigned char ch : path.string()) {
    if (std::isalnum(ch) || ch == '/' || ch == '-' || ch == '_' || ch == '.' || ch == '~') {
      out.push_back(static_cast<char>(ch));
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

CommandResult get_log_path(const CommandContext&, const CommandArgs&) {
  // Bytes that are not UTF-8 become U+FFFD.
  const auto text = nlohmann::ordered_json((log_dir() / "marlune.log").string())
                        .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return nlohmann::ordered_json::parse(text);
}

// A failed open is only logged; the page gets null either way.
CommandResult open_log_dir(const CommandContext& c, const CommandArgs&) {
  if (auto r = c.shell->open_url(file_uri(log_dir())); !r)
    log::app().warn("Failed to open the log folder: {}", r.error());
  return nlohmann::ordered_json(nullptr);
}

}  // namespace marlune::commands
