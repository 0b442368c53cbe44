#pragma once

// WebKitWebDriver on a free port of 127.0.0.1 and one session driving a program started with
// `--automation`; both end with the object.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Client;
}

namespace marlune::testing {

class WebDriverSession {
 public:
  // Starts the driver and a session of `binary` with `args`; ok() says whether both worked.
  WebDriverSession(const std::string& binary, const std::vector<std::string>& args);
  ~WebDriverSession();
  WebDriverSession(const WebDriverSession&) = delete;
  WebDriverSession& operator=(const WebDriverSession&) = delete;

  bool ok() const { return !session_.empty(); }
  // What creating the session answered (for failure messages).
  const nlohmann::json& created() const { return created_; }

  // The "value" of a session request.
  nlohmann::json get(const std::string& path);
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  // Invokes a native command from the page: {"ok": value} or {"error": message}.
  nlohmann::json call(const std::string& command, const nlohmann::json& args);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  nlohmann::json created_;
};

}  // namespace marlune::testing
