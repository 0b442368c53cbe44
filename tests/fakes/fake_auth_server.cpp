/*
 * Runs an HTTP server on a loopback port that answers sign-up, sign-in, token refresh, logout,
 * storage upload and hotword requests from state in memory. Impl::serve records a request, makes
 * it wait if its line is held, and then takes the reply from a scripted handler or, without one,
 * from Impl::answer. One mutex guards the accounts, tokens, script and record. One condition
 * variable wakes both a test waiting for a request and a request waiting for release().
 */
#include "fakes/fake_auth_server.h"

#include <httplib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/base64.h"
#include "fakes/hotword_store.h"

namespace marlune::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The lambda takes unsigned char because std::tolower is undefined for the negative values that
// bytes above 127 have where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

constexpr std::string_view kStorage = "/storage/v1/object/";
constexpr std::string_view kHotwords = "/functions/v1/hotwords";

AuthReply error_reply(int status, std::string_view code, std::string_view msg) {
  return {status, json{{"code", status}, {"error_code", code}, {"msg", msg}}.dump()};
}

// The scheme is matched with its case: "Bearer abc" gives "abc", while "bearer abc" gives nothing,
// which the routes treat like an unknown token.
std::optional<std::string> bearer(const AuthRequest& r) {
  auto h = r.header("Authorization");
  if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
  return h->substr(7);
}

}  // namespace

// HTTP header names ignore case, so both sides are lowered. The first match wins when a header is
// repeated.
std::optional<std::string> AuthRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (lower(k) == lower(name)) return v;
  return std::nullopt;
}

struct FakeAuthServer::Impl {
  httplib::Server server;
  int port = 0;
  std::thread thread;

  // Guards the fields below: httplib runs serve() on its own threads while the test calls the
  // public methods from another.
  mutable std::mutex mutex;
  mutable std::condition_variable cv;
  std::vector<AuthRequest> requests;
  std::map<std::string, Handler> scripted;       // by "METHOD target"
  std::vector<std::string> held;                 // "METHOD target" that wait for release()
  // A counter and not a flag: a held request waits for a change from the value it saw, so it goes
  // free even if hold() is called again before it wakes.
  std::uint64_t release_count = 0;
  bool ending = false;

  std::vector<Account> accounts;
  std::map<std::string, std::string> access_tokens;  // token -> e-mail
  struct Refresh {
    std::string email;
    // Used tokens stay in the map, so that a second use gets a different error from a token that
    // was never issued.
    bool used = false;
  };
  std::map<std::string, Refresh> refresh_tokens;
  std::map<std::string, HotwordStore> hotwords;  // by account id
  bool confirmation = false;
  std::int64_t expires_in = 3600;
  int serial = 0;

  // The pointer goes into the accounts vector, where a push_back may move the elements: use it
  // under the mutex and before the next account is added.
  const Account* find(std::string_view email) const {
    for (const auto& a : accounts)
      if (a.email == email) return &a;
    return nullptr;
  }

  // Under the mutex.
  json session_json(const Account& a) {
    // The serial goes into the claims as well as the refresh token. Without it, two sessions of
    // one account in the same second would share one access token, and logging out of one would
    // end both.
    ++serial;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    json meta = json::object();
    if (a.full_name) meta["full_name"] = *a.full_name;
    if (a.avatar_url) meta["avatar_url"] = *a.avatar_url;
    std::string access = make_jwt({{"sub", a.id},
                                   {"email", a.email},
                                   {"user_metadata", meta},
                                   {"role", "authenticated"},
                                   {"exp", now + expires_in},
                                   {"session", serial}});
    std::string refresh = "refresh-" + std::to_string(serial);
    // This entry is what makes an access token valid to answer(), which looks the token up and
    // does not read its exp claim.
    access_tokens[access] = a.email;
    refresh_tokens[refresh] = {a.email, false};
    return {{"access_token", access},  {"token_type", "bearer"},       {"expires_in", expires_in},
            {"expires_at", now + expires_in}, {"refresh_token", refresh}, {"user", user_json(a)}};
  }

  // Takes the mutex itself, so serve() must have let go of it first. Most routes compare the whole
  // line, query included.
  AuthReply answer(const AuthRequest& r) {
    std::lock_guard lock(mutex);
    const std::string line = r.line();
    // With exceptions off, a malformed body gives a discarded value; text() then returns "" for
    // each key and the route replies with its ordinary error.
    const json body = json::parse(r.body, nullptr, false);
    auto text = [&](const char* key) -> std::string {
      return body.is_object() && body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : "";
    };
    if (line == "POST /auth/v1/token?grant_type=password") {
      const Account* a = find(text("email"));
      if (!a || a->password != text("password")) return error_reply(400, "invalid_credentials", "Invalid login credentials");
      return {200, session_json(*a).dump()};
    }
    if (line == "POST /auth/v1/token?grant_type=refresh_token") {
      auto it = refresh_tokens.find(text("refresh_token"));
      if (it == refresh_tokens.end())
        return error_reply(400, "refresh_token_not_found", "Invalid Refresh Token: Refresh Token Not Found");
      if (it->second.used)
        return error_reply(400, "refresh_token_already_used", "Invalid Refresh Token: Already Used");
      // A refresh token works once: "refresh-1" brings a session with, say, "refresh-2", and
      // sending "refresh-1" again gets the already-used error.
      it->second.used = true;
      const Account* a = find(it->second.email);
      if (!a) return error_reply(403, "user_not_found", "User not found");
      return {200, session_json(*a).dump()};
    }
    if (line == "POST /auth/v1/signup") {
      if (find(text("email"))) return error_reply(422, "user_already_exists", "User already registered");
      // The size is read before the push: with only the account from the constructor, the first
      // sign-up becomes "user-2".
      Account a{"user-" + std::to_string(accounts.size() + 1), text("email"), text("password"), {}, {}};
      accounts.push_back(a);
      // The reply then carries the user without tokens, which is how the client can tell that no
      // session began. The account is stored either way.
      if (confirmation) return {200, user_json(a).dump()};
      return {200, session_json(a).dump()};
    }
    if (line == "GET /auth/v1/user") {
      auto token = bearer(r);
      auto it = token ? access_tokens.find(*token) : access_tokens.end();
      if (it == access_tokens.end()) return error_reply(401, "bad_jwt", "invalid JWT");
      // The dereference relies on accounts never being removed: tokens are made only for accounts
      // in the list.
      return {200, user_json(*find(it->second)).dump()};
    }
    if (line == "POST /auth/v1/logout?scope=local") {
      auto token = bearer(r);
      auto it = token ? access_tokens.find(*token) : access_tokens.end();
      if (it == access_tokens.end()) return error_reply(401, "bad_jwt", "invalid JWT");
      access_tokens.erase(it);
      return {204, "", "text/plain"};
    }
    if (r.method == "POST" && r.target.rfind(kStorage, 0) == 0) {
      auto token = bearer(r);
      if (!token || !access_tokens.contains(*token)) return error_reply(403, "unauthorized", "invalid JWT");
      return {200, json{{"Key", r.target.substr(kStorage.size())}}.dump()};
    }
    // Compares the path alone, because a pull may carry a "since" query that would make the whole
    // line differ.
    if (r.path == kHotwords && (r.method == "GET" || r.method == "POST")) {
      auto token = bearer(r);
      auto it = token ? access_tokens.find(*token) : access_tokens.end();
      if (it == access_tokens.end()) return error_reply(401, "unauthorized", "invalid JWT");
      // The first request of an account creates its empty store, so a pull before any push needs
      // no special case.
      HotwordStore& store = hotwords[find(it->second)->id];
      if (r.method == "POST")
        return store.push(r.body) ? AuthReply{200, "{}"} : error_reply(400, "bad_request", "invalid hotwords");
      const auto since = r.params.find("since");
      return {200, store.pull(since == r.params.end() ? std::nullopt : std::optional(since->second)).dump()};
    }
    return error_reply(404, "not_found", "no such route");
  }

  void serve(const httplib::Request& req, httplib::Response& res) {
    AuthRequest r;
    r.method = req.method;
    r.target = req.target;
    // Rebuilds the target when httplib left it empty: path "/auth/v1/token" with
    // grant_type=password becomes "/auth/v1/token?grant_type=password", the form that answer() and
    // the scripted keys compare.
    if (r.target.empty()) {
      r.target = req.path;
      std::string query;
      for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
      if (!query.empty()) r.target += "?" + query;
    }
    r.path = req.path;
    for (const auto& [k, v] : req.params) r.params.emplace(k, v);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.body = req.body;
    Handler handler;
    {
      std::unique_lock lock(mutex);
      // Recorded before any waiting, so a test can hold a line, see the request arrive with
      // wait_for(), and only then release it.
      requests.push_back(r);
      cv.notify_all();
      if (std::find(held.begin(), held.end(), r.line()) != held.end()) {
        const auto seen = release_count;
        // Other requests notify the same variable, hence the predicate. After 60 seconds the
        // request goes on unreleased.
        cv.wait_for(lock, 60s, [&] { return ending || release_count != seen; });
      }
      // Looked up after the wait, so a handler set while the request was held still applies. It is
      // copied and then run without the lock, so it may call the server's public methods.
      if (auto it = scripted.find(r.line()); it != scripted.end()) handler = it->second;
    }
    AuthReply reply = handler ? handler(r) : answer(r);
    res.status = reply.status;
    res.set_header("Access-Control-Allow-Origin", "*");
    // A 204 reply has no body, so it gets no content type either; other empty replies still do.
    if (!reply.body.empty() || reply.status != 204) res.set_content(reply.body, reply.content_type.c_str());
  }
};

FakeAuthServer::FakeAuthServer() : impl_(std::make_unique<Impl>()) {
  impl_->accounts.push_back({"user-1", std::string(kUser), std::string(kPassword), "Test User", std::nullopt});
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->serve(req, res); };
  impl_->server.Get(".*", handler);
  impl_->server.Post(".*", handler);
  impl_->server.Put(".*", handler);
  impl_->server.Delete(".*", handler);
  // Preflight requests are answered here and not by serve(), so they are not recorded and cannot
  // be held or scripted.
  impl_->server.Options(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 204;
    res.set_header("Access-Control-Allow-Origin", "*");
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
  });
  // Binding before the thread starts means base_url() has the real port once the constructor
  // returns.
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // stop() before the loop runs would leave listen_after_bind() waiting forever.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) std::this_thread::sleep_for(1ms);
}

FakeAuthServer::~FakeAuthServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set before stop(), so that held requests wake at once; otherwise the join could last until
    // their 60 seconds run out.
    impl_->ending = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  impl_->thread.join();
}

std::string FakeAuthServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

void FakeAuthServer::add_account(Account account) {
  std::lock_guard lock(impl_->mutex);
  impl_->accounts.push_back(std::move(account));
}

void FakeAuthServer::require_confirmation(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->confirmation = on;
}

void FakeAuthServer::set_expires_in(std::int64_t seconds) {
  std::lock_guard lock(impl_->mutex);
  impl_->expires_in = seconds;
}

// Makes a session without a request, so nothing is added to the record. An unknown e-mail gives a
// default Session.
FakeAuthServer::Session FakeAuthServer::issue(std::string_view email) {
  std::lock_guard lock(impl_->mutex);
  const Account* a = impl_->find(email);
  if (!a) return {};
  auto s = impl_->session_json(*a);
  return {s["access_token"], s["refresh_token"]};
}

// The target must include its query. A later call for the same line replaces the earlier handler,
// and an empty handler brings the built-in answer back.
void FakeAuthServer::on(std::string_view method, std::string_view target, Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->scripted[std::string(method) + " " + std::string(target)] = std::move(handler);
}

void FakeAuthServer::reply(std::string_view method, std::string_view target, int status, std::string body) {
  on(method, target, [status, body = std::move(body)](const AuthRequest&) { return AuthReply{status, body}; });
}

void FakeAuthServer::hold(std::string_view method, std::string_view target) {
  std::lock_guard lock(impl_->mutex);
  impl_->held.push_back(std::string(method) + " " + std::string(target));
}

// Frees the waiting requests of every held line and clears the list, so later ones pass until
// hold() is called again.
void FakeAuthServer::release() {
  std::lock_guard lock(impl_->mutex);
  impl_->held.clear();
  ++impl_->release_count;
  impl_->cv.notify_all();
}

std::vector<AuthRequest> FakeAuthServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

// requests() locks and returns a copy; locking here as well would deadlock.
std::vector<std::string> FakeAuthServer::lines() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) out.push_back(r.line());
  return out;
}

std::size_t FakeAuthServer::count(std::string_view method, std::string_view target) const {
  const std::string line = std::string(method) + " " + std::string(target);
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                [&](const AuthRequest& r) { return r.line() == line; }));
}

// Counts from the server's start, not from this call: to wait for one more request, pass count() +
// 1. Returns false on timeout.
bool FakeAuthServer::wait_for(std::string_view method, std::string_view target, std::size_t n,
                              std::chrono::milliseconds timeout) const {
  const std::string line = std::string(method) + " " + std::string(target);
  std::unique_lock lock(impl_->mutex);
  return impl_->cv.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(std::count_if(impl_->requests.begin(), impl_->requests.end(),
                                                  [&](const AuthRequest& r) { return r.line() == line; })) >= n;
  });
}

// Has the three dot-separated parts of a JWT, but the signature is fixed text: a client can read
// the claims, not verify them.
std::string FakeAuthServer::make_jwt(const json& claims) {
  return base64::encode_url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64::encode_url(claims.dump()) + "." +
         base64::encode_url("not a real signature");
}

// Missing names and avatars are left out, not sent as null. session_json() builds the same
// metadata for the token's claims, so change both together.
json FakeAuthServer::user_json(const Account& a) {
  json meta = json::object();
  if (a.full_name) meta["full_name"] = *a.full_name;
  if (a.avatar_url) meta["avatar_url"] = *a.avatar_url;
  return {{"id", a.id},
          {"aud", "authenticated"},
          {"role", "authenticated"},
          {"email", a.email},
          {"app_metadata", {{"provider", "email"}}},
          {"user_metadata", meta}};
}

}  // namespace marlune::testing
