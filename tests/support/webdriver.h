#pragma once

// WebKitWebDriver on a free port of 127.0.0.1 and one session driving a program started with
// `--automation`; both end with the object.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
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

  // What `body` (a function body) returns in the page.
  nlohmann::json script(const std::string& body);
  // Whether `predicate` (a function body) returns true in the page within `timeout`.
  bool until(const std::string& predicate, std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The page's address and the start of its text, for failure messages.
  std::string page_text();
  // Clicks the first element matching `css`, or types `text` into it.
  void click(const std::string& css);
  void type(const std::string& css, const std::string& text);
  // Saves the page as a PNG once two more frames are painted; false on failure.
  bool save_screenshot(const std::filesystem::path& file);

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::unique_ptr<httplib::Client> client_;
  std::string session_;
  nlohmann::json created_;

  // The WebDriver id of the first element matching `css`; empty when there is none.
  std::string element(const std::string& css);
};

}  // namespace marlune::testing
