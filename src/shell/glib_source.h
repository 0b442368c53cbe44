#pragma once

// A GLib source on the default main context that belongs to one owner: dropping the owner
// removes the source (and so runs its data's destroy function), so no callback outlives the
// data it was given.

#include <glib-unix.h>
#include <glib.h>

#include <utility>

namespace marlune::shell {

class OwnedSource {
 public:
  OwnedSource() = default;
  OwnedSource(OwnedSource&& o) noexcept : source_(std::exchange(o.source_, nullptr)) {}
  OwnedSource& operator=(OwnedSource&& o) noexcept {
    if (this != &o) {
      reset();
      source_ = std::exchange(o.source_, nullptr);
    }
    return *this;
  }
  OwnedSource(const OwnedSource&) = delete;
  OwnedSource& operator=(const OwnedSource&) = delete;
  ~OwnedSource() { reset(); }

  // Any thread. Removes the source; safe from inside its own callback and when it is gone already.
  void reset() {
    if (!source_) return;
    g_source_destroy(source_);
    g_source_unref(source_);
    source_ = nullptr;
  }
  explicit operator bool() const { return source_ != nullptr; }

  // Attaches `source` (a new one, whose reference this takes) with its callback.
  static OwnedSource attach(GSource* source, GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr) {
    g_source_set_callback(source, fn, data, destroy);
    g_source_attach(source, g_main_context_default());
    OwnedSource owned;
    owned.source_ = source;
    return owned;
  }
  static OwnedSource idle(GSourceFunc fn, gpointer data, GDestroyNotify destroy = nullptr) {
    GSource* s = g_idle_source_new();
    g_source_set_priority(s, G_PRIORITY_DEFAULT);
    return attach(s, fn, data, destroy);
  }
  static OwnedSource unix_fd(int fd, GIOCondition condition, GUnixFDSourceFunc fn, gpointer data) {
    return attach(g_unix_fd_source_new(fd, condition), reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(fn)),
                  data);
  }
  static OwnedSource unix_signal(int signum, GSourceFunc fn, gpointer data) {
    return attach(g_unix_signal_source_new(signum), fn, data);
  }

 private:
  GSource* source_ = nullptr;
};

}  // namespace marlune::shell
