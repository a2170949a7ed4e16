#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "temp_dir.h"

// Headless Chromium driven as a user drives it: type into a field, click a
// button, read what the page shows, run a script, open a second tab. Debian's
// chromedriver runs as a child of the test and speaks the W3C WebDriver
// protocol to us over HTTP on loopback; the object ends it and its browser
// when it goes, also when the test failed half way.

namespace veltrox::testing {

// A command the driver refused, or a driver that could not be started or
// reached. what() names the command, the WebDriver error code and its message.
class WebDriverError : public std::runtime_error {
 public:
  WebDriverError(const std::string& what, std::string error)
      : std::runtime_error(what), error_(std::move(error)) {}
  // The WebDriver error code ("no such element", "unexpected alert open");
  // "driver" when the driver itself failed (did not start, did not answer).
  const std::string& error() const { return error_; }

 private:
  std::string error_;
};

struct BrowserOptions {
  // "127.0.0.1:<port>" for --proxy-server; empty gives no proxy flag, and the
  // browser then follows its environment and desktop settings as it would
  // for a user (add "--no-proxy-server" to extraFlags to go direct).
  std::string proxyServer;
  // --proxy-bypass-list with a proxy. Browsers send loopback around a proxy
  // unless told otherwise, so by default it is sent through as well.
  std::string proxyBypassList = "<-loopback>";
  std::string home;  // HOME for the browser (its NSS database); empty keeps ours
  // NAME=VALUE set (a bare NAME removed) for the browser after `home`.
  std::vector<std::string> environment;
  std::vector<std::string> extraFlags;
};

class WebDriver;

// An element of the current page. It stays valid while its page does; a use
// after the page changed throws ("stale element reference").
class Element {
 public:
  void Click() const;
  // Types `keys` where the element takes text, after what it already holds.
  void SendKeys(const std::string& keys) const;
  void Clear() const;
  // The text as rendered (what a user reads; hidden text is not included).
  std::string Text() const;
  // The attribute as written in the markup; empty when absent.
  std::string Attribute(const std::string& name) const;
  // The DOM property, as JSON (a field's live "value", say).
  nlohmann::json Property(const std::string& name) const;

  const std::string& id() const { return id_; }
  // The element as an argument of WebDriver::Execute.
  nlohmann::json ToJson() const;

 private:
  friend class WebDriver;
  Element(WebDriver* driver, std::string id) : driver_(driver), id_(std::move(id)) {}

  WebDriver* driver_;
  std::string id_;
};

class WebDriver {
 public:
  // The bound for WaitFor and friends: only when to give up, never how fast is fast.
  static constexpr std::chrono::seconds kGenerous{120};

  // Path of chromedriver, or "" when it is not installed.
  static std::string DriverPath();
  // Why a session cannot run here ("chromium is not installed", ...), or ""
  // when both the browser and the driver are present: the reason a test skips.
  static std::string Missing();

  // Starts chromedriver and a session of a fresh headless Chromium. Throws
  // WebDriverError when either does not come up.
  explicit WebDriver(const BrowserOptions& options = {});
  ~WebDriver();
  WebDriver(const WebDriver&) = delete;
  WebDriver& operator=(const WebDriver&) = delete;

  // Loads `url` in the current tab and returns once it has loaded.
  void Navigate(const std::string& url);
  std::string CurrentUrl();
  std::string Title();
  std::string PageSource();

  Element FindById(const std::string& id);
  Element FindByCss(const std::string& selector);
  // Every match, none when there is none.
  std::vector<Element> FindAllByCss(const std::string& selector);

  // Runs `script` as a function body in the page (its arguments are
  // `arguments[0]`, ...; Element::ToJson() passes an element) and returns
  // what it returns. A script that throws is an error ("javascript error").
  nlohmann::json Execute(const std::string& script, const nlohmann::json& args = nlohmann::json::array());
  // The same for a script that ends by calling its last argument with the result.
  nlohmann::json ExecuteAsync(const std::string& script, const nlohmann::json& args = nlohmann::json::array());

  // Asks `done` until it is true; false when the bound passed first. An
  // element that is not there yet or went stale counts as not done; any
  // other error is thrown.
  bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds bound = kGenerous);
  // The first match of `selector` once there is one; throws when the bound passed.
  Element WaitForCss(const std::string& selector, std::chrono::milliseconds bound = kGenerous);
  // Waits until the element's rendered text holds `part` and returns the
  // text; throws with the last text seen when the bound passed.
  std::string WaitForText(const Element& element, const std::string& part,
                          std::chrono::milliseconds bound = kGenerous);

  // Tabs and windows are named by handles.
  std::string WindowHandle();
  std::vector<std::string> WindowHandles();
  // Opens a new tab (or window), switches to it and returns its handle.
  std::string NewTab();
  std::string NewWindow();
  void SwitchTo(const std::string& handle);
  // Closes the current tab; switch to another one before the next command.
  void CloseTab();

  // The open alert, confirm or prompt dialog. With none open these throw
  // ("no such alert"). A dialog nobody handles stays open and every other
  // command fails with "unexpected alert open".
  std::string DialogText();
  void AcceptDialog();
  void DismissDialog();
  void TypeIntoDialog(const std::string& text);

  // The driver's own output so far, for a failing test to show.
  std::string DriverLog() const;
  // The port the driver listens on, and the browser's profile folder
  // (--user-data-dir): both gone with the object.
  std::uint16_t Port() const { return port_; }
  std::string Profile() const { return folder_ / "profile"; }

 private:
  friend class Element;

  // One command: `method` on `path` below the session (or the driver root when
  // `path` starts with '/'), the reply's "value".
  nlohmann::json Command(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nullptr);
  nlohmann::json Send(const std::string& method, const std::string& url, const nlohmann::json& body);
  bool StartDriver();
  void StopDriver();
  Element ToElement(const nlohmann::json& value);

  TempDir folder_{"webdriver"};
  pid_t driverPid_ = -1;
  std::uint16_t port_ = 0;
  std::string session_;
  struct Curl;
  std::unique_ptr<Curl> curl_;
};

}  // namespace veltrox::testing
