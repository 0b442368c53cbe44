/*
 * Carries the two-way traffic between the pages and the native side. The injected script posts
 * each call as JSON with the window's secret, parse_page_request checks and sorts it into a
 * command or an operation, and reply_value or reply_error builds the text that settles the page's
 * promise. In the other direction, ListenerRegistry::match picks the listener ids for an event,
 * and delivery_json packs them with the payload for the script's deliver function. The registry is
 * the state shared between calls, and its methods take its mutex; the other functions work on
 * their arguments alone.
 */
#include "shell/bridge.h"

#include <algorithm>

#include "common/uuid.h"

namespace marlune::shell {

using nlohmann::json;

namespace {

// Takes as long whatever the first differing byte, so a frame cannot find the secret by timing.
bool same_secret(std::string_view a, std::string_view b) {
  // An empty secret is refused even against another empty one, so an unset secret admits no
  // message.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // Differences are gathered with OR over the full length; leaving at the first mismatch would
  // make the time depend on its position.
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

Result<PageRequest, std::string> parse_page_request(std::string_view text, std::string_view secret) {
  // With exceptions off, bad JSON yields a discarded value, which the next line turns into an
  // ordinary error.
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded() || !j.is_object()) return unexpected(std::string("malformed bridge message"));
  // The secret is checked before the other fields are looked at, so a message without it gets the
  // same refusal whatever else it holds.
  auto carried = j.find("secret");
  if (carried == j.end() || !carried->is_string() || !same_secret(carried->get_ref<const std::string&>(), secret))
    return unexpected(std::string(kRefusal));
  PageRequest r;
  // Missing, non-string and empty fields all read as nothing, so the checks below need a single
  // test for each name.
  auto str = [&](const char* key) -> std::optional<std::string> {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
    return it->get<std::string>();
  };
  auto kind = str("kind");
  // Absent or null arguments leave the request's default in place; an array, string or number is
  // an error.
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return unexpected(std::string("bridge message arguments must be an object"));
    r.args = *it;
  }
  // An absent kind compares unequal to both names and ends at the unknown-kind error.
  if (kind == "invoke") {
    auto cmd = str("cmd");
    if (!cmd) return unexpected(std::string("bridge message without a command name"));
    r.kind = PageRequest::Kind::Invoke;
    r.command = std::move(*cmd);
    return r;
  }
  if (kind == "op") {
    auto family = str("family");
    auto op = str("op");
    if (!family || !op) return unexpected(std::string("bridge message without an operation name"));
    r.kind = PageRequest::Kind::Operation;
    r.family = std::move(*family);
    r.operation = std::move(*op);
    return r;
  }
  return unexpected(std::string("unknown bridge message kind"));
}

std::string reply_value(const nlohmann::ordered_json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD where the default one would throw, so a
  // reply is still produced for such text.
  return nlohmann::ordered_json{{"ok", true}, {"value", value}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string new_bridge_secret() { return new_uuid_v4(); }

std::string reply_error(std::string_view message) {
  return json{{"ok", false}, {"error", std::string(message)}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Accepts three forms: null for the default target, a bare string as an AnyLabel target, and an
// object with "kind" and "label". So "island" and an object with kind AnyLabel and label "island"
// give the same target.
Result<ListenTarget, std::string> parse_listen_target(const json& target) {
  if (target.is_null()) return ListenTarget{};
  if (target.is_string()) return ListenTarget{ListenTarget::Kind::AnyLabel, target.get<std::string>()};
  if (!target.is_object()) return unexpected(std::string("invalid event target"));
  auto kind = target.value("kind", std::string());
  // The presence test must come first, because indexing a const object with a missing key is
  // undefined in this library. A label that is not a string counts as empty and is refused below
  // unless the kind is Any.
  auto label = target.contains("label") && target["label"].is_string() ? target["label"].get<std::string>() : "";
  if (kind == "Any") return ListenTarget{};
  if ((kind == "AnyLabel" || kind == "Window") && !label.empty())
    return ListenTarget{kind == "Window" ? ListenTarget::Kind::Window : ListenTarget::Kind::AnyLabel, label};
  return unexpected(std::string("invalid event target"));
}

void ListenerRegistry::add(std::string_view window, std::string_view event, long long id, ListenTarget target) {
  std::lock_guard lock(mu_);
  // Listeners are appended without a check for duplicates, and match returns ids in this order.
  by_window_[std::string(window)].push_back({std::string(event), id, std::move(target)});
}

void ListenerRegistry::remove(std::string_view window, std::string_view event, long long id) {
  std::lock_guard lock(mu_);
  auto it = by_window_.find(window);
  if (it == by_window_.end()) return;
  // Both id and event must agree, so an id given with another event's name removes nothing.
  std::erase_if(it->second, [&](const Listener& l) { return l.id == id && l.event == event; });
}

void ListenerRegistry::clear_window(std::string_view window) {
  std::lock_guard lock(mu_);
  if (auto it = by_window_.find(window); it != by_window_.end()) it->second.clear();
}

// Without a subject, every listener of the event in this window matches. With one, the target must
// be Any or carry that label; Window and AnyLabel targets are compared alike. For a subject of
// "island", a listener targeting "dashboard" is passed over. The ids are returned as a copy, so
// the caller can deliver them after the lock is released.
std::vector<long long> ListenerRegistry::match(std::string_view window, std::string_view event,
                                               std::optional<std::string_view> about) const {
  std::lock_guard lock(mu_);
  std::vector<long long> ids;
  auto it = by_window_.find(window);
  if (it == by_window_.end()) return ids;
  for (const auto& l : it->second) {
    if (l.event != event) continue;
    if (!about || l.target.kind == ListenTarget::Kind::Any || l.target.label == *about) ids.push_back(l.id);
  }
  return ids;
}

// The payload is spliced in as it stands, so it must already be valid JSON; an empty one becomes
// null. Event "x" with no payload and ids 1 and 2 gives {"event":"x","payload":null,"ids":[1,2]}.
std::string delivery_json(std::string_view event, std::string_view payload_json, const std::vector<long long>& ids) {
  std::string text = R"({"event":)";
  text += json(std::string(event)).dump(-1, ' ', false, json::error_handler_t::replace);
  text += R"(,"payload":)";
  text += payload_json.empty() ? std::string_view("null") : payload_json;
  text += R"(,"ids":)";
  text += json(ids).dump();
  text += '}';
  return text;
}

// Cuts the query and fragment, so values carried there stay out of the log: "/a?t=1#b" becomes
// "/a".
std::string loggable_url(std::string_view url) { return std::string(url.substr(0, url.find_first_of("?#"))); }

namespace {

// Runs before any page script. Calls go through the reply-capable message handler and settle
// with {ok, value} or {ok: false, error}, so a rejection is exactly the failure string.
constexpr std::string_view kScript = R"JS(
(() => {
  if (window.__MARLUNE_INTERNALS__) return;
  const label = __LABEL__;
  // Every message carries it; it never leaves this closure.
  const secret = __SECRET__;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const port = handlers && handlers.marlune;
  // Taken before any page script runs, so a later change to the handler does not see the secret.
  const post = port && port.postMessage.bind(port);
  const callbacks = new Map();
  let nextId = 1;
  const send = (message) => {
    if (!post) return Promise.reject("the native bridge is not available");
    return post(JSON.stringify({ ...message, secret })).then(
      (text) => {
        const reply = JSON.parse(text);
        if (reply.ok) return reply.value;
        throw reply.error;
      },
      (e) => { throw (e && e.message) || String(e); });
  };
  const internals = Object.freeze({
    label,
    invoke: (cmd, args) => send({ kind: "invoke", cmd, args: args || {} }),
    call: (family, op, args) => send({ kind: "op", family, op, args: args || {} }),
    registerCallback(fn) {
      const id = nextId++;
      callbacks.set(id, fn);
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    deliver(text) {
      const m = JSON.parse(text);
      for (const id of m.ids) {
        const fn = callbacks.get(id);
        if (!fn) continue;
        try { fn({ event: m.event, id, payload: m.payload }); } catch (e) { console.error(e); }
      }
    },
  });
  Object.defineProperty(window, "__MARLUNE_INTERNALS__", { value: internals, writable: false, configurable: false });
  document.addEventListener("mousedown", (e) => {
    if (e.button !== 0 || e.detail > 1 || !(e.target instanceof Element)) return;
    if (!e.target.closest("[data-marlune-drag-region]")) return;
    e.preventDefault();
    internals.call("window", "start_dragging", {}).catch((err) => console.warn("[bridge] drag failed:", err));
  }, true);
})();
)JS";

}  // namespace

std::string bridge_script(std::string_view label, std::string_view secret) {
  std::string script(kScript);
  // ASCII-only JSON is a valid script literal whatever the text holds.
  auto literal = [](std::string_view text) {
    return json(std::string(text)).dump(-1, ' ', true, json::error_handler_t::replace);
  };
  // The 9 and 10 are the lengths of the placeholders and must change with them. The literals bring
  // their own quotes, which is why the script has none around the placeholders.
  script.replace(script.find("__LABEL__"), 9, literal(label));
  script.replace(script.find("__SECRET__"), 10, literal(secret));
  return script;
}

}  // namespace marlune::shell
