#pragma once

// A hosted account backend on 127.0.0.1 (port 0) that behaves like the real one by default:
// password sign-in, sign-up (with or without e-mail confirmation), refresh-token rotation, the
// user record and the remote sign-out under "/auth/v1/", with access tokens that are JWTs naming
// the account, uploads under "/storage/v1/object/" for a valid token, and the hotwords function
// ("/functions/v1/hotwords": POST pushes, GET pulls, with a cloud copy per account). Like the
// hosted one it lets pages of any origin call it (CORS; preflights are answered, not recorded).
// Any route can be scripted instead; every request is recorded. Handlers run on the server's own
// threads.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace marlune::testing {

struct AuthRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // without the query
  std::map<std::string, std::string> params;  // the query, decoded
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The header's value (name compared case-insensitively), if it was sent.
  std::optional<std::string> header(std::string_view name) const;
  // "METHOD target"
  std::string line() const { return method + " " + target; }
};

struct AuthReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

class FakeAuthServer {
 public:
  struct Account {
    std::string id;
    std::string email;
    std::string password;
    std::optional<std::string> full_name;
    std::optional<std::string> avatar_url;
  };
  struct Session {
    std::string access_token;
    std::string refresh_token;
  };
  using Handler = std::function<AuthReply(const AuthRequest&)>;

  // Knows kUser (kPassword) as "user-1", full name "Test User".
  FakeAuthServer();
  ~FakeAuthServer();
  FakeAuthServer(const FakeAuthServer&) = delete;
  FakeAuthServer& operator=(const FakeAuthServer&) = delete;

  static constexpr std::string_view kUser = "user@example.com";
  static constexpr std::string_view kPassword = "correct horse";

  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  void add_account(Account account);
  // Sign-up answers with the bare user (no tokens) until the address is confirmed.
  void require_confirmation(bool on);
  // Lifetime of the access tokens it issues (default 3600 s).
  void set_expires_in(std::int64_t seconds);
  // A session for the account, as a sign-in would give (for stored sessions in tests).
  Session issue(std::string_view email);

  // The answer to "METHOD target" (target with its query) from now on.
  void on(std::string_view method, std::string_view target, Handler handler);
  void reply(std::string_view method, std::string_view target, int status, std::string body);
  // Requests to "METHOD target" wait until release() (or the end of the server) before they are
  // answered as usual.
  void hold(std::string_view method, std::string_view target);
  void release();

  std::vector<AuthRequest> requests() const;
  std::vector<std::string> lines() const;
  std::size_t count(std::string_view method, std::string_view target) const;
  // Waits at most `timeout` until `count(method, target) >= n`.
  bool wait_for(std::string_view method, std::string_view target, std::size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  // An unsigned JWT with these claims, as the backend's access tokens look (base64url pieces).
  static std::string make_jwt(const nlohmann::json& claims);
  // Base64url without padding.
  // The backend's user record of an account.
  static nlohmann::json user_json(const Account& account);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace marlune::testing
