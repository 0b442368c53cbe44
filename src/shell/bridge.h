#pragma once

// The wire between the pages and the native side, free of GTK: what a page sends, what it gets
// back, which of its listeners an event reaches, and the script injected into every page.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace marlune::shell {

// One message from a page: a program command, or a shell operation ("window" "set_size").
struct PageRequest {
  enum class Kind { Invoke, Operation };
  Kind kind = Kind::Invoke;
  std::string command;    // Invoke
  std::string family;     // Operation
  std::string operation;  // Operation
  nlohmann::json args = nlohmann::json::object();
};

// What a call gets that does not come from the top frame of one of the program's own pages.
inline constexpr std::string_view kRefusal = "calls are accepted only from the program's own pages";

// Parses the JSON text a page posts. A message that does not carry this launch's `secret` is
// refused with kRefusal before anything else is read; other errors name what is wrong, never
// the input.
Result<PageRequest, std::string> parse_page_request(std::string_view text, std::string_view secret);

// The JSON text a page's call settles with; objects keep the order the command gave them.
std::string reply_value(const nlohmann::ordered_json& value);
std::string reply_error(std::string_view message);

struct ListenTarget {
  enum class Kind { Any, AnyLabel, Window };
  Kind kind = Kind::Any;
  std::string label;
  bool operator==(const ListenTarget&) const = default;
};
Result<ListenTarget, std::string> parse_listen_target(const nlohmann::json& target);

// The listeners of every page, by window label. Any thread.
class ListenerRegistry {
 public:
  void add(std::string_view window, std::string_view event, long long id, ListenTarget target);
  void remove(std::string_view window, std::string_view event, long long id);
  // A page went away (reload or navigation): its numbers mean nothing any more.
  void clear_window(std::string_view window);
  // The listener numbers in `window` that an `event` reaches: a global event (no `about`) reaches
  // every listener of its name; an event about one window reaches the "Any" listeners and those
  // naming that window.
  std::vector<long long> match(std::string_view window, std::string_view event,
                               std::optional<std::string_view> about) const;

 private:
  struct Listener {
    std::string event;
    long long id;
    ListenTarget target;
  };
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Listener>, std::less<>> by_window_;
};

// The JSON text of one delivery to a page: {event, payload, ids}. `payload_json` is JSON text
// made by this program and goes in as it is, so its keys keep their order.
std::string delivery_json(std::string_view event, std::string_view payload_json, const std::vector<long long>& ids);

// A new secret for this launch's bridge: only the script below carries it, so a message from
// any other frame (a nested frame of any origin has the message handler too) is refused.
std::string new_bridge_secret();

// The script the shell injects at document start into the top frame of `label`'s window. It
// keeps `secret` out of reach of the page and adds it to every message it posts.
std::string bridge_script(std::string_view label, std::string_view secret);

// The name of the script message handler the pages post to.
inline constexpr std::string_view kMessageHandler = "marlune";

// A URL or argument as it may appear in a log line: cut before its first "?" or "#".
std::string loggable_url(std::string_view url);

}  // namespace marlune::shell
