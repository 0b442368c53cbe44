/*
 * Drives a program through WebKitWebDriver over HTTP. The constructor forks the driver, polls it
 * until it answers and has it start the program; the session id from that reply then prefixes the
 * paths that get() and post() request, and the script, element and screenshot methods build on
 * those two. The program is the driver's child, not the test's, so the destructor looks it up in
 * /proc and ends it before the driver, while the parent link still exists. An empty session id
 * marks a failed start, after which the driver is still ended.
 */
#include "support/webdriver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <httplib.h>

#include "common/base64.h"
#include "support/process.h"

namespace marlune::testing {
namespace {

// The key WebDriver names a found element by.
constexpr const char* kElement = "element-6066-11e4-a52e-4f735466cecf";

// The address asks for port 0, so the kernel picks an unused port on bind and getsockname reads it
// back.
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

// The processes whose parent is `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    // Entries that are not processes, such as "self", turn into 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // "pid (comm) state ppid ...": the name may hold blanks, so read after the last ")".
    const auto close = line.rfind(')');
    // A process that ended since the listing leaves the line empty, so no ")" is found.
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && state != 'Z') out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// A zombie counts as ended: only its parent, the driver, can reap it, so waiting for the /proc
// entry to vanish could take the full time. In "42 (my app) Z 7" the last ")" is at index 10 and
// the state at 12.
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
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
  // Creating a session or running an async script is answered only once the work is done, so a
  // read may take up to 60 s.
  client_->set_read_timeout(60, 0);
  bool up = false;
  // Up to 500 tries with 20 ms between them give the driver about 10 s to start listening; refused
  // connections just count as tries.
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
  // Parsing without exceptions turns a malformed body into a discarded value, for which contains()
  // is false, so the session id stays empty.
  created_ = nlohmann::json::parse(created->body, nullptr, false);
  if (created_.contains("value") && created_["value"].contains("sessionId"))
    session_ = created_["value"]["sessionId"].get<std::string>();
}

WebDriverSession::~WebDriverSession() {
  if (!session_.empty()) client_->Delete("/session/" + session_);
  // A failed fork leaves -1 here, and kill() with -1 would signal every process the user may
  // signal.
  if (pid_ <= 0) return;
  // Closing the session only hides the dashboard: the program itself is ended here, as a user's
  // quit would, and waited for (at most 10 s, then killed).
  const auto programs = children_of(pid_);
  for (pid_t p : programs) ::kill(p, SIGTERM);
  for (pid_t p : programs) {
    for (int i = 0; i < 500 && running(p); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (running(p)) ::kill(p, SIGKILL);
  }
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

// The driver appends its callback to the script's arguments, so the command is arguments[0], its
// parameters arguments[1] and the callback arguments[2]. A rejected promise also calls back, so a
// native error returns at once instead of running into the script timeout.
nlohmann::json WebDriverSession::call(const std::string& command, const nlohmann::json& args) {
  return post("/execute/async",
              {{"script",
                "const done = arguments[arguments.length - 1];"
                "window.__MARLUNE_INTERNALS__.invoke(arguments[0], arguments[1])"
                ".then((v) => done({ ok: v }), (e) => done({ error: e }));"},
               {"args", {command, args}}});
}

nlohmann::json WebDriverSession::script(const std::string& body) {
  return post("/execute/sync", {{"script", body}, {"args", nlohmann::json::array()}});
}

// Only a JSON true ends the wait early: a truthy 1, or the null of a request that got no reply, is
// polled again.
bool WebDriverSession::until(const std::string& predicate, std::chrono::milliseconds timeout) {
  return eventually([&] { return script(predicate) == true; }, timeout);
}

// dump() accepts any JSON type, so a failed request still yields text for the message.
std::string WebDriverSession::page_text() {
  return script("return location.href + ' ' + document.body.innerText.slice(0, 400);").dump();
}

std::string WebDriverSession::element(const std::string& css) {
  auto found = post("/element", {{"using", "css selector"}, {"value", css}});
  // An error reply can be an object too, so the element key itself has to be present.
  return found.is_object() && found.contains(kElement) ? found[kElement].get<std::string>() : "";
}

void WebDriverSession::click(const std::string& css) { post("/element/" + element(css) + "/click", nlohmann::json::object()); }

void WebDriverSession::type(const std::string& css, const std::string& text) {
  post("/element/" + element(css) + "/value", {{"text", text}});
}

bool WebDriverSession::save_screenshot(const std::filesystem::path& file) {
  // The inner callback runs one frame after the outer one, so changes made before this call have
  // had a frame to be drawn in. With no arguments passed, the driver's callback is arguments[0].
  post("/execute/async",
       {{"script", "const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));"},
        {"args", nlohmann::json::array()}});
  // Base64 text of a PNG.
  const auto shot = get("/screenshot");
  if (!shot.is_string()) return false;
  const auto bytes = base64::decode(shot.get_ref<const std::string&>());
  if (!bytes) return false;
  std::ofstream out(file, std::ios::binary);
  out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
  return static_cast<bool>(out);
}

}  // namespace marlune::testing
