#include "support/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <httplib.h>

namespace marlune::testing {
namespace {

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace

WebDriverSession::WebDriverSession(const std::string& binary, const std::vector<std::string>& args) {
  port_ = free_port();
  pid_ = ::fork();
  if (pid_ == 0) {
    const std::string port = "--port=" + std::to_string(port_);
    ::execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), "--host=127.0.0.1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  client_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  client_->set_read_timeout(60, 0);
  bool up = false;
  for (int i = 0; i < 500 && !up; ++i) {
    auto status = client_->Get("/status");
    up = status && status->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!up) return;
  const nlohmann::json caps = {
      {"capabilities", {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto created = client_->Post("/session", caps.dump(), "application/json");
  if (!created) return;
  created_ = nlohmann::json::parse(created->body, nullptr, false);
  if (created_.contains("value") && created_["value"].contains("sessionId"))
    session_ = created_["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) client_->Delete("/session/" + session_);
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

nlohmann::json WebDriverSession::get(const std::string& path) {
  auto r = client_->Get("/session/" + session_ + path);
  return r ? nlohmann::json::parse(r->body, nullptr, false)["value"] : nlohmann::json();
}

nlohmann::json WebDriverSession::post(const std::string& path, const nlohmann::json& body) {
  auto r = client_->Post("/session/" + session_ + path, body.dump(), "application/json");
  return r ? nlohmann::json::parse(r->body, nullptr, false)["value"] : nlohmann::json();
}

nlohmann::json WebDriverSession::call(const std::string& command, const nlohmann::json& args) {
  return post("/execute/async",
              {{"script",
                "const done = arguments[arguments.length - 1];"
                "window.__MARLUNE_INTERNALS__.invoke(arguments[0], arguments[1])"
                ".then((v) => done({ ok: v }), (e) => done({ error: e }));"},
               {"args", {command, args}}});
}

}  // namespace marlune::testing
