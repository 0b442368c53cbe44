/*
 * Finds the user's directories from the environment. An XDG variable counts only when it holds an
 * absolute path; otherwise the configuration and data directories fall back to the home directory,
 * while the runtime directory has no fallback. When no home is found either, the empty optional
 * passes up to the caller.
 */
#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace marlune::paths {
namespace {

std::optional<std::filesystem::path> env_dir(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return std::nullopt;
  std::filesystem::path p(v);
  // The XDG rules ignore relative values.
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::filesystem::path(h);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it knows no limit; the buffer then takes 16384 bytes.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* out = nullptr;
  // A user without an entry also gives 0, but leaves out null, so both are checked.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr && *out->pw_dir != '\0') {
    return std::filesystem::path(out->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> config_dir() {
  if (auto p = env_dir("XDG_CONFIG_HOME")) return p;
  if (auto h = home_dir()) return *h / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> data_dir() {
  if (auto p = env_dir("XDG_DATA_HOME")) return p;
  if (auto h = home_dir()) return *h / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir() { return env_dir("XDG_RUNTIME_DIR"); }

std::optional<std::filesystem::path> app_config_dir() {
  if (auto c = config_dir()) return *c / "marlune";
  return std::nullopt;
}

}  // namespace marlune::paths
