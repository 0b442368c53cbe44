/*
 * Exercises the parts of the page bridge that need no window: parsing a page's request, writing
 * replies, matching events to listeners, filling in the injected script and trimming addresses for
 * the log. A request must carry the secret the shell gave the page, and its absence yields one
 * fixed refusal. The tests call these functions directly with text and compare what comes back.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace marlune::shell {
namespace {

using nlohmann::json;

constexpr std::string_view kSecret = "0f5e7c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";

TEST(Bridge, ParsesPageRequestsThatCarryTheSecret) {
  struct Case {
    std::string_view name;
    std::string text;
    // Empty when the request must be rejected; the value check below then looks at the error
    // instead.
    std::optional<PageRequest::Kind> kind;
    // Left empty for malformed requests, where the wording is not pinned down. Requests with a
    // missing or wrong secret must give exactly kRefusal.
    std::string_view error = "";
  };
  const std::string s = R"("secret":"0f5e7c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b")";
  // The first three rows show that `args` may be left out, but must be an object when present. The
  // near misses at the end differ from the secret by its last character or by one extra character,
  // so a comparison of a prefix would fail here.
  const Case cases[] = {
      {"command", R"({"kind":"invoke","cmd":"get_settings","args":{},)" + s + "}", PageRequest::Kind::Invoke},
      {"command without args", R"({"kind":"invoke","cmd":"get_settings",)" + s + "}", PageRequest::Kind::Invoke},
      {"operation", R"({"kind":"op","family":"window","op":"set_size","args":{"width":1},)" + s + "}",
       PageRequest::Kind::Operation},
      {"not json", "[object Object]", std::nullopt},
      {"array", "[1]", std::nullopt},
      {"empty command", R"({"kind":"invoke","cmd":"",)" + s + "}", std::nullopt},
      {"args not an object", R"({"kind":"invoke","cmd":"x","args":[1],)" + s + "}", std::nullopt},
      {"unknown kind", R"({"kind":"eval","cmd":"x",)" + s + "}", std::nullopt},
      {"operation without name", R"({"kind":"op","family":"window",)" + s + "}", std::nullopt},
      // What another frame can send: it has the message handler but not the secret.
      {"no secret", R"({"kind":"invoke","cmd":"get_settings","args":{}})", std::nullopt, kRefusal},
      {"empty secret", R"({"kind":"invoke","cmd":"get_settings","secret":""})", std::nullopt, kRefusal},
      {"secret not text", R"({"kind":"invoke","cmd":"get_settings","secret":1})", std::nullopt, kRefusal},
      {"wrong secret", R"({"kind":"invoke","cmd":"get_settings","secret":"0f5e7c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5c"})",
       std::nullopt, kRefusal},
      {"secret with more", R"({"kind":"invoke","cmd":"get_settings","secret":"0f5e7c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b0"})",
       std::nullopt, kRefusal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = parse_page_request(c.text, kSecret);
    ASSERT_EQ(r.has_value(), c.kind.has_value());
    if (r) EXPECT_EQ(r->kind, *c.kind);
    else EXPECT_EQ(r.error().find(c.text), std::string::npos) << "an error never echoes its input";
    if (!c.error.empty()) {
      EXPECT_EQ(r.error(), c.error);
    }
  }
  auto op = parse_page_request(R"({"kind":"op","family":"window","op":"set_size","args":{"width":428},)" + s + "}", kSecret);
  EXPECT_EQ(op->family, "window");
  EXPECT_EQ(op->operation, "set_size");
  EXPECT_EQ(op->args, json({{"width", 428}}));
  // Two calls must differ, otherwise a secret learned from one run would fit another.
  EXPECT_NE(new_bridge_secret(), new_bridge_secret());
}

TEST(Bridge, RepliesAreJsonWhateverTheText) {
  EXPECT_EQ(json::parse(reply_value({{"a", "</script>\u2028"}})), json({{"ok", true}, {"value", {{"a", "</script>\u2028"}}}}));
  // A record keeps the order its command gave it, nested records too.
  const nlohmann::ordered_json record = {{"zeta", 1}, {"alpha", {{"y", 1}, {"b", 2}}}, {"mid", nullptr}};
  // Compared as text on purpose: plain json sorts its keys, so a parsed comparison would accept
  // any order.
  EXPECT_EQ(reply_value(record), R"({"ok":true,"value":{"zeta":1,"alpha":{"y":1,"b":2},"mid":null}})");
  // The JSON library throws on invalid UTF-8 when it writes a string in its default mode, so the
  // reply has to deal with bad bytes itself and still hold a string.
  EXPECT_TRUE(json::parse(reply_value(nlohmann::ordered_json("bad \xFF byte")))["value"].is_string());
  EXPECT_EQ(json::parse(reply_error("say \"no\"\n")), json({{"ok", false}, {"error", "say \"no\"\n"}}));
  // Invalid UTF-8 from a command's message does not break the reply.
  EXPECT_EQ(json::parse(reply_error("bad \xFF byte"))["ok"], false);
}

TEST(Bridge, ListenerTargetsDecideWhichListenersAnEventReaches) {
  ListenerRegistry r;
  // Ids are counted per window: both windows use id 1 for the same event, and a match in one must
  // not bring in the other's listener.
  r.add("island", "recording-started", 1, {});
  r.add("island", "window://moved", 2, {ListenTarget::Kind::Window, "island"});
  r.add("island", "window://moved", 3, {ListenTarget::Kind::AnyLabel, "dashboard"});
  r.add("island", "window://moved", 4, {});
  r.add("dashboard", "recording-started", 1, {});
  struct Case {
    std::string_view window;
    std::string_view event;
    // The window the event is about, or nothing when it concerns no particular window.
    std::optional<std::string_view> about;
    std::vector<long long> ids;
  };
  // For a move of "island", listener 2 names that window and listener 4 names none, so both match;
  // listener 3 waits for "dashboard" and is left out. With no window given the targets do not
  // filter, and 2, 3 and 4 all match.
  const Case cases[] = {
      {"island", "recording-started", std::nullopt, {1}},
      {"dashboard", "recording-started", std::nullopt, {1}},
      {"island", "window://moved", "island", {2, 4}},
      {"island", "window://moved", "dashboard", {3, 4}},
      {"island", "window://moved", std::nullopt, {2, 3, 4}},
      {"island", "other", std::nullopt, {}},
      {"nowhere", "recording-started", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + std::string(c.event));
    EXPECT_EQ(r.match(c.window, c.event, c.about), c.ids);
  }
  // Removal needs window, event and id to agree. Afterwards a move of "island" finds 4 alone,
  // since 3 still listens for "dashboard", and the next call changes nothing because id 2 was not
  // registered for that event.
  r.remove("island", "window://moved", 2);
  r.remove("island", "recording-started", 2);  // wrong event: nothing
  EXPECT_EQ(r.match("island", "window://moved", "island"), (std::vector<long long>{4}));
  EXPECT_EQ(r.match("island", "recording-started", std::nullopt), (std::vector<long long>{1}));
  r.clear_window("island");
  EXPECT_TRUE(r.match("island", "recording-started", std::nullopt).empty());
  EXPECT_EQ(r.match("dashboard", "recording-started", std::nullopt), (std::vector<long long>{1}));

  // A bare string is short for the AnyLabel kind. The object form has to name a known kind, and
  // Window needs its label as well.
  EXPECT_EQ(*parse_listen_target("island"), (ListenTarget{ListenTarget::Kind::AnyLabel, "island"}));
  EXPECT_EQ(*parse_listen_target(json{{"kind", "Window"}, {"label", "island"}}),
            (ListenTarget{ListenTarget::Kind::Window, "island"}));
  EXPECT_FALSE(parse_listen_target(json{{"kind", "Window"}}).has_value());
  EXPECT_FALSE(parse_listen_target(json{{"kind", "Nope"}}).has_value());
}

TEST(Bridge, InjectedScriptCarriesTheLabelAndTheSecretAsAsciiLiterals) {
  const std::string s = bridge_script("is\"land\u2028</script>", kSecret);
  EXPECT_NE(s.find(R"(const label = "is\"land\u2028</script>";)"), std::string::npos);
  EXPECT_NE(s.find(R"(const secret = "0f5e7c1a-2b3d-4e5f-8a9b-0c1d2e3f4a5b";)"), std::string::npos);
  // Both placeholders must be gone, or the page would compare or send the placeholder text itself.
  EXPECT_EQ(s.find("__LABEL__"), std::string::npos);
  EXPECT_EQ(s.find("__SECRET__"), std::string::npos);
  EXPECT_NE(bridge_script("island", kSecret).find(R"(const label = "island";)"), std::string::npos);
}

TEST(Bridge, LoggedUrlsStopBeforeQueryOrFragment) {
  struct Case {
    std::string_view in, out;
  };
  // The cut falls at whichever of "?" or "#" comes first, so tokens in either part stay out of the
  // log. Text that starts with "?" leaves nothing.
  const Case cases[] = {
      {"marlune://auth-success?access_token=abc", "marlune://auth-success"},
      {"marlune://auth-success#access_token=abc&x=1", "marlune://auth-success"},
      {"marlune://x", "marlune://x"},
      {"--flag", "--flag"},
      {"?token", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(loggable_url(c.in), c.out);
}

}  // namespace
}  // namespace marlune::shell
