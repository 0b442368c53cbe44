#include "common/live_threads.h"

#include <pthread.h>

#include <map>
#include <mutex>

namespace marlune {
namespace {

struct Registry {
  std::mutex mutex;
  std::uint64_t next = 0;
  std::map<std::uint64_t, std::string> names;
};

// Never destroyed: a thread that outlives main() still finds it when it ends.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

std::uint64_t enter(std::string name) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  const auto id = r.next++;
  r.names.emplace(id, std::move(name));
  return id;
}

void leave(std::uint64_t id) noexcept {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.names.erase(id);
}

// The kernel keeps 15 bytes of a thread's name; enough to tell them apart in a debugger.
void name_this_thread(const std::string& name) noexcept {
  const std::string shown = name.substr(0, 15);
  pthread_setname_np(pthread_self(), shown.c_str());
}

}  // namespace

std::thread start_thread(std::string name, std::function<void()> fn) {
  const auto id = enter(name);
  try {
    return std::thread([id, name = std::move(name), fn = std::move(fn)]() mutable {
      struct Leave {
        std::uint64_t id;
        ~Leave() { leave(id); }
      } leave_at_end{id};
      name_this_thread(name);
      fn();
      fn = nullptr;  // what the thread held goes before it stops counting
    });
  } catch (...) {
    leave(id);
    throw;
  }
}

LiveThreadScope::LiveThreadScope(std::string name) : id_(enter(std::move(name))) {}

LiveThreadScope::~LiveThreadScope() { leave(id_); }

std::vector<std::string> live_threads() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  std::vector<std::string> out;
  out.reserve(r.names.size());
  for (const auto& [id, name] : r.names) out.push_back(name);
  return out;
}

}  // namespace marlune
