/*
 * Gives a test its own home and XDG folders under a fresh temporary root, plus helpers that read
 * and write whole files. The constructor saves the four environment variables before it points
 * them into the root; the destructor puts them back and then deletes the tree. The environment
 * belongs to the whole process, so objects that overlap must end in reverse order to restore it.
 */
#include "support/temp_dirs.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace marlune::testing {

TempDirs::TempDirs() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "marlune-test-XXXXXX").string();
  // mkdtemp writes the chosen name over the X's in place, so it needs the string's own writable
  // buffer.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  root_ = tmpl;
  for (const auto& d : {home(), config(), data(), runtime()}) std::filesystem::create_directories(d);
  std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const std::map<std::string, std::filesystem::path> vars = {
      {"HOME", home()}, {"XDG_CONFIG_HOME", config()}, {"XDG_DATA_HOME", data()}, {"XDG_RUNTIME_DIR", runtime()}};
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    // An empty optional records "was unset", which the destructor must tell apart from a variable
    // set to empty text.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    setenv(name.c_str(), value.c_str(), 1);
  }
}

TempDirs::~TempDirs() {
  for (const auto& [name, value] : saved_) {
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  std::error_code ec;
  // Make read-only folders that a test made removable again.
  for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(root_, ec);
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

}  // namespace marlune::testing
