/*
 * Drives Chromium through chromedriver for tests. The constructor starts chromedriver in its own
 * process group on a free port, polls until it is ready, then opens a session whose capabilities
 * name the browser binary, flags, proxy and timeouts. Every browser action becomes a JSON command:
 * Command builds the URL, and Send performs it with one reused libcurl handle. Any error object in
 * a reply is turned into a WebDriverError that carries the protocol's error code. Element holds
 * its driver and element id and sends its commands through the driver's Command. The WaitFor
 * helpers retry while an element is missing or stale, and StopDriver ends the session before
 * killing the whole process group.
 */
#include "web_driver.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "chromium.h"
#include "file_bytes.h"
#include "ports.h"

namespace veltrox::testing {

using nlohmann::json;

namespace {

// The key under which the protocol passes an element by reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// How long the driver may take over one command before we give up on it. The
// page-load and script bounds of the session stay below it, so that a slow
// page is reported by the driver (with its reason) rather than by us.
constexpr long kCommandSeconds = 300;
// 240,000 ms is 240 seconds, below the 300-second transfer bound, so the driver's own timeout
// error arrives first.
constexpr long kSessionBoundMs = 240'000;

// This is the libcurl write callback. It appends each chunk to the string passed as write data,
// and it returns the full byte count because returning less makes libcurl abort the transfer.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

std::string Escape(CURL* curl, const std::string& text) {
  // The name is percent-encoded so that characters such as '/' or spaces stay within one path
  // segment. The result is allocated by libcurl and must be released with curl_free.
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  if (!escaped) throw WebDriverError("cannot escape " + text, "driver");
  std::string result(escaped);
  curl_free(escaped);
  return result;
}

// A CSS selector for the one element of that id, whatever characters it holds.
std::string IdSelector(const std::string& id) {
  // Only '"' and '\' are escaped, inside an attribute selector. For example, the id a"b gives
  // [id="a\"b"], and ids starting with a digit need no special form.
  std::string selector = "[id=\"";
  for (const char c : id) {
    if (c == '"' || c == '\\') selector += '\\';
    selector += c;
  }
  return selector + "\"]";
}

// Our environment with "NAME=value" entries set and bare "NAME" entries removed.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& changes) {
  std::vector<std::string> result;
  // The environ list is copied before any change, so the process's own environment is left as it
  // is.
  for (char** entry = environ; *entry; ++entry) result.emplace_back(*entry);
  for (const std::string& change : changes) {
    const std::string name = change.substr(0, change.find('='));
    // Entries are matched by the text before '='. For example, the changes {"HOME=/h", "LANG"}
    // drop any existing HOME and LANG, and then add HOME=/h.
    std::erase_if(result, [&](const std::string& entry) { return entry.substr(0, entry.find('=')) == name; });
    if (change.find('=') != std::string::npos) result.push_back(change);
  }
  return result;
}

// These two errors mean the element has not appeared yet or was replaced, which WaitFor treats as
// worth retrying.
bool NotThereYet(const WebDriverError& error) {
  return error.error() == "no such element" || error.error() == "stale element reference";
}

}  // namespace

struct WebDriver::Curl {
  Curl() {
    static std::once_flag once;
    // libcurl's global init runs once per process, before the first handle is made.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    handle = curl_easy_init();
  }
  ~Curl() {
    if (handle) curl_easy_cleanup(handle);
  }
  CURL* handle = nullptr;
};

std::string WebDriver::DriverPath() {
  // The first executable of the two paths wins; an empty result means none was found.
  for (const char* path : {"/usr/bin/chromedriver", "/usr/lib/chromium/chromedriver"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return {};
}

// An empty result means both programs are present. The constructor throws with any other text.
std::string WebDriver::Missing() {
  if (ChromiumPath().empty()) return "chromium is not installed (scripts/setup.sh --tests installs it)";
  if (DriverPath().empty()) return "chromedriver is not installed (scripts/setup.sh --tests installs chromium-driver)";
  return {};
}

WebDriver::WebDriver(const BrowserOptions& options) : curl_(std::make_unique<Curl>()) {
  if (!curl_->handle) throw WebDriverError("libcurl could not make a handle", "driver");
  const std::string missing = Missing();
  if (!missing.empty()) throw WebDriverError(missing, "driver");

  std::vector<std::string> changes;
  if (!options.home.empty()) changes.push_back("HOME=" + options.home);
  changes.insert(changes.end(), options.environment.begin(), options.environment.end());
  // The driver's environment, which its browser inherits, is made here: the
  // child of a process with threads (the test's servers) may not allocate.
  const std::vector<std::string> environment = EnvironmentWith(changes);
  std::vector<char*> envp;
  for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  // The port is free when chosen and may be taken a moment later; the driver
  // then ends at once and another port is tried.
  const std::string driver = DriverPath();
  const std::string logPath = folder_ / "driver.log";
  bool started = false;
  // Each attempt picks a new port. A driver that exits or never reports ready is stopped before
  // the next try, and five attempts are made at most.
  for (int attempt = 0; attempt < 5 && !started; ++attempt) {
    port_ = FreePort();
    const std::string port = "--port=" + std::to_string(port_);
    const pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      setpgid(0, 0);  // the driver and the browser it starts go as one group
      // The log is opened in append mode, so the output of every attempt stays in driver.log for
      // the error text.
      const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
      const int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (log >= 0) {
        dup2(log, STDOUT_FILENO);
        dup2(log, STDERR_FILENO);
      }
      if (devnull >= 0) dup2(devnull, STDIN_FILENO);
      // Descriptors from 3 upward are closed, so the driver and its browser inherit only the three
      // standard streams.
      close_range(3, ~0U, 0);  // the test's own sockets stay with the test
      char* const argv[] = {const_cast<char*>(driver.c_str()), const_cast<char*>(port.c_str()), nullptr};
      execve(driver.c_str(), argv, envp.data());
      // If exec fails, the child exits at once, and StartDriver sees it as ended.
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so that no kill can come before the child's own call
    driverPid_ = pid;
    started = StartDriver();
    // StartDriver sets driverPid_ to -1 when the child has exited, so this stop only signals a
    // driver that is still alive.
    if (!started) StopDriver();
  }
  if (!started) throw WebDriverError("chromedriver did not start; its output:\n" + DriverLog(), "driver");

  json args = QuietChromiumFlags();
  args.push_back("--user-data-dir=" + Profile());
  if (!options.proxyServer.empty()) {
    args.push_back("--proxy-server=" + options.proxyServer);
    if (!options.proxyBypassList.empty()) args.push_back("--proxy-bypass-list=" + options.proxyBypassList);
  }
  for (const std::string& flag : options.extraFlags) args.push_back(flag);
  const json capabilities = {
      {"browserName", "chrome"},
      // A dialog stays open until the test handles it, and a command it
      // blocks says so, instead of the driver closing it unseen.
      {"unhandledPromptBehavior", "ignore"},
      {"timeouts", {{"implicit", 0}, {"pageLoad", kSessionBoundMs}, {"script", kSessionBoundMs}}},
      {"goog:chromeOptions",
       {{"binary", ChromiumPath()},
        {"args", args},
        // Fewer requests of the browser's own through the proxy: no
        // preconnects or prefetches (a few to Google's and the search
        // engine's hosts remain; a test looks for its own requests).
        {"prefs", {{"net", {{"network_prediction_options", 2}}}}}}},
  };
  try {
    // A path with a leading '/' is absolute, since no session exists yet. The reply's sessionId
    // then makes later relative paths resolve under it.
    const json value = Command("POST", "/session", {{"capabilities", {{"alwaysMatch", capabilities}}}});
    session_ = value.at("sessionId").get<std::string>();
  } catch (const json::exception& error) {
    StopDriver();
    throw WebDriverError(std::string("new session: unexpected reply: ") + error.what(), "driver");
  } catch (const WebDriverError& error) {
    // The driver's log is added to the message, and the protocol error code is kept so that
    // callers can still branch on it.
    const std::string log = DriverLog();
    StopDriver();
    throw WebDriverError(std::string(error.what()) + "\nchromedriver's output:\n" + log, error.error());
  } catch (...) {
    StopDriver();
    throw;
  }
}

WebDriver::~WebDriver() { StopDriver(); }

bool WebDriver::StartDriver() {
  // The bound only says when to give up on it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The driver is polled every 50 ms for up to 60 seconds.
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that has already exited is reaped here, and its pid is dropped so that no later kill
    // targets a recycled pid.
    if (waitpid(driverPid_, nullptr, WNOHANG) == driverPid_) {
      driverPid_ = -1;
      return false;
    }
    try {
      // /status needs no session, so this works before one exists. Connection failures raise
      // WebDriverError and are retried.
      if (Command("GET", "/status").value("ready", false)) return true;
    } catch (const WebDriverError&) {
      // not listening yet
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void WebDriver::StopDriver() {
  if (!session_.empty()) {
    // Ending the session ends the browser in order; the group's kill below
    // covers a driver that no longer answers.
    try {
      // An empty path resolves to /session/<id>, so DELETE ends the session.
      Command("DELETE", "");
    } catch (const std::exception&) {
      // gone already
    }
    session_.clear();
  }
  if (driverPid_ <= 0) return;
  // A negative pid signals the whole group set up at fork, meaning the driver and the browser it
  // started.
  kill(-driverPid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Zero from WNOHANG means the driver is still running. It gets up to 10 seconds, checked every
  // 20 ms, before SIGKILL and a blocking reap.
  while (waitpid(driverPid_, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(-driverPid_, SIGKILL);
      waitpid(driverPid_, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever of the group outlived the driver (a browser process) goes too.
  kill(-driverPid_, SIGKILL);
  driverPid_ = -1;
}

json WebDriver::Command(const std::string& method, const std::string& path, const json& body) {
  std::string url = "http://127.0.0.1:" + std::to_string(port_);
  if (!path.empty() && path.front() == '/') {
    url += path;
  } else {
    url += "/session/" + session_ + (path.empty() ? "" : "/" + path);
  }
  const json reply = Send(method, url, body);
  const std::string where = method + " " + (path.empty() ? "session" : path);
  if (!reply.is_object() || !reply.contains("value")) {
    throw WebDriverError(where + ": reply without a value: " + reply.dump(), "driver");
  }
  const json& value = reply["value"];
  // An error object in "value" is raised with its protocol code as the error kind, such as "no
  // such element", which is what NotThereYet tests.
  if (value.is_object() && value.contains("error") && value["error"].is_string()) {
    const std::string error = value["error"].get<std::string>();
    std::string message = value.value("message", std::string());
    // An open dialog's text, when the reply carries it, is added to the message, which names the
    // dialog that blocked the command.
    if (const auto text = value.find("data"); text != value.end() && text->is_object() && text->contains("text")) {
      message += " (dialog: " + text->value("text", std::string()) + ")";
    }
    throw WebDriverError(where + ": " + error + ": " + message, error);
  }
  return value;
}

json WebDriver::Send(const std::string& method, const std::string& url, const json& body) {
  CURL* curl = curl_->handle;
  std::string received;
  const std::string payload = body.is_null() ? std::string("{}") : body.dump();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
  // The handle is reused across commands, so its options are cleared first, and nothing from the
  // previous method or body carries over.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // An empty "*" list of hosts to proxy keeps proxy variables in the environment from routing
  // loopback traffic elsewhere.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");  // the driver is ours, on loopback
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  // Ending a session gets 30 seconds. Other commands get the 300-second bound, which stays above
  // the session's page-load and script limits.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, method == "DELETE" ? 30L : kCommandSeconds);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  // Only POST carries the JSON body; a null body is sent as "{}". GET uses libcurl's default, and
  // other methods are set by name.
  if (method == "POST") {
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, payload.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(payload.size()));
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  const CURLcode code = curl_easy_perform(curl);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    throw WebDriverError(method + " " + url + ": " + curl_easy_strerror(code), "driver");
  }
  // The parser's no-exception mode marks bad input as discarded, which is turned into a
  // WebDriverError that quotes the raw reply.
  json reply = json::parse(received, nullptr, false);
  if (reply.is_discarded()) {
    throw WebDriverError(method + " " + url + ": reply is not JSON: " + received, "driver");
  }
  return reply;
}

Element WebDriver::ToElement(const json& value) {
  if (!value.is_object() || !value.contains(kElementKey) || !value[kElementKey].is_string()) {
    throw WebDriverError("not an element: " + value.dump(), "driver");
  }
  // The element keeps this driver's address, so it must not outlive the WebDriver.
  return Element(this, value[kElementKey].get<std::string>());
}

void WebDriver::Navigate(const std::string& url) { Command("POST", "url", {{"url", url}}); }

std::string WebDriver::CurrentUrl() { return Command("GET", "url").get<std::string>(); }

std::string WebDriver::Title() { return Command("GET", "title").get<std::string>(); }

std::string WebDriver::PageSource() { return Command("GET", "source").get<std::string>(); }

Element WebDriver::FindById(const std::string& id) { return FindByCss(IdSelector(id)); }

Element WebDriver::FindByCss(const std::string& selector) {
  return ToElement(Command("POST", "element", {{"using", "css selector"}, {"value", selector}}));
}

std::vector<Element> WebDriver::FindAllByCss(const std::string& selector) {
  std::vector<Element> elements;
  // A selector with no matches gives an empty array and no error, which WaitForCss relies on.
  for (const json& value : Command("POST", "elements", {{"using", "css selector"}, {"value", selector}})) {
    elements.push_back(ToElement(value));
  }
  return elements;
}

json WebDriver::Execute(const std::string& script, const json& args) {
  // A single non-array argument is wrapped. For example, Execute(s, 5) sends "args": [5].
  return Command("POST", "execute/sync", {{"script", script}, {"args", args.is_array() ? args : json::array({args})}});
}

json WebDriver::ExecuteAsync(const std::string& script, const json& args) {
  return Command("POST", "execute/async", {{"script", script}, {"args", args.is_array() ? args : json::array({args})}});
}

bool WebDriver::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    try {
      if (done()) return true;
    } catch (const WebDriverError& error) {
      // Any other protocol or transport error ends the wait at once.
      if (!NotThereYet(error)) throw;
    }
    // The deadline is checked after each attempt, so even a zero bound tries `done` once.
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

Element WebDriver::WaitForCss(const std::string& selector, std::chrono::milliseconds bound) {
  std::vector<Element> found;
  // FindAllByCss is used instead of FindByCss, so absence shows as an empty list rather than as an
  // exception on every poll.
  if (!WaitFor([&] { return !(found = FindAllByCss(selector)).empty(); }, bound)) {
    throw WebDriverError("no element matches " + selector + " within " + std::to_string(bound.count()) + " ms",
                         "timeout");
  }
  return found.front();
}

std::string WebDriver::WaitForText(const Element& element, const std::string& part, std::chrono::milliseconds bound) {
  std::string text;
  // The match is a substring test. The last text read is kept for the timeout message.
  if (!WaitFor([&] { return (text = element.Text()).find(part) != std::string::npos; }, bound)) {
    throw WebDriverError("the element's text never held \"" + part + "\"; last seen: \"" + text + "\"", "timeout");
  }
  return text;
}

std::string WebDriver::WindowHandle() { return Command("GET", "window").get<std::string>(); }

std::vector<std::string> WebDriver::WindowHandles() {
  return Command("GET", "window/handles").get<std::vector<std::string>>();
}

std::string WebDriver::NewTab() {
  // After the new handle is read, the driver switches to it, so later commands act on the new tab.
  const std::string handle = Command("POST", "window/new", {{"type", "tab"}}).at("handle").get<std::string>();
  SwitchTo(handle);
  return handle;
}

std::string WebDriver::NewWindow() {
  const std::string handle = Command("POST", "window/new", {{"type", "window"}}).at("handle").get<std::string>();
  SwitchTo(handle);
  return handle;
}

void WebDriver::SwitchTo(const std::string& handle) { Command("POST", "window", {{"handle", handle}}); }

// This closes the current window or tab. The driver does not switch to another one.
void WebDriver::CloseTab() { Command("DELETE", "window"); }

// Because the session's unhandledPromptBehavior is "ignore", an open dialog stays until one of
// these calls handles it.
std::string WebDriver::DialogText() { return Command("GET", "alert/text").get<std::string>(); }

void WebDriver::AcceptDialog() { Command("POST", "alert/accept"); }

void WebDriver::DismissDialog() { Command("POST", "alert/dismiss"); }

void WebDriver::TypeIntoDialog(const std::string& text) { Command("POST", "alert/text", {{"text", text}}); }

std::string WebDriver::DriverLog() const { return ReadFileBytes(folder_ / "driver.log"); }

void Element::Click() const { driver_->Command("POST", "element/" + id_ + "/click"); }

void Element::SendKeys(const std::string& keys) const {
  driver_->Command("POST", "element/" + id_ + "/value", {{"text", keys}});
}

void Element::Clear() const { driver_->Command("POST", "element/" + id_ + "/clear"); }

std::string Element::Text() const { return driver_->Command("GET", "element/" + id_ + "/text").get<std::string>(); }

std::string Element::Attribute(const std::string& name) const {
  const json value =
      driver_->Command("GET", "element/" + id_ + "/attribute/" + Escape(driver_->curl_->handle, name));
  // A value that is not a string, including null for an absent attribute, becomes an empty string.
  return value.is_string() ? value.get<std::string>() : std::string();
}

json Element::Property(const std::string& name) const {
  return driver_->Command("GET", "element/" + id_ + "/property/" + Escape(driver_->curl_->handle, name));
}

// This is the protocol's by-reference form, so the element can be passed as a script argument to
// Execute.
json Element::ToJson() const { return {{kElementKey, id_}}; }

}  // namespace veltrox::testing
