/*
 * Runs copies of the built program in a throwaway folder with a private HOME and settings, and
 * drives one of its windows from outside through an X display. ToolFolder copies the program on
 * construction and starts copies with fork and exec, building each child's environment from fixed
 * defaults, SetEnvironment entries and per-call changes. It records each started pid so that Wait,
 * StopAll and the destructor can reap it. ToolWindow resolves a window's origin once, then clicks
 * and types at offsets from it, reading the log back through the clipboard.
 */
#include "tool_run.h"

#include <signal.h>
#include <sys/wait.h>
#include <linux/close_range.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "run_within.h"

namespace veltrox::testing {

namespace fs = std::filesystem;

ToolFolder::ToolFolder(const std::string& programPath, const std::string& tag)
    : folder_(tag) {
  // The home folder must exist before a copy starts, since HOME and the XDG variables point into
  // it.
  fs::create_directories(Home());
  fs::copy_file(programPath, dir_ / "veltrox");
}

ToolFolder::~ToolFolder() {
  StopAll();
}

// Unlike the general form, this gives the copy a DISPLAY, so it shows on the test's private
// display.
pid_t ToolFolder::Start(const XDisplay& display) { return Start({"DISPLAY=" + display.Name()}); }

pid_t ToolFolder::Start(const std::vector<std::string>& environment, const std::string& program,
                        const std::function<bool()>& inChild) {
  pid_t pid = fork();
  if (pid == 0) {
    // Nothing of the test's own desktop: no display, no session bus, unless given.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // Defaults and SetEnvironment values are set first. Per-call changes are applied after them,
    // so they can override either.
    for (const std::string& assignment : Environment()) {
      const std::size_t equals = assignment.find('=');
      setenv(assignment.substr(0, equals).c_str(), assignment.substr(equals + 1).c_str(), 1);
    }
    // An empty value means removal. Environment() only leaves such a name out of its list, so a
    // value inherited from the test's own environment must be unset here.
    for (const auto& [name, value] : environment_) {
      if (value.empty()) unsetenv(name.c_str());
    }
    unsetenv("QT_QPA_PLATFORM");
    ApplyEnvironment(environment);
    const std::string errors = (dir_ / "stderr.txt").string();
    // Standard error is appended to, not truncated, so the output of every copy started from this
    // folder accumulates in one file.
    if (!std::freopen(errors.c_str(), "a", stderr)) _exit(126);
    // Exit codes 126, 125 and 127 separate a failed redirect, a refused inChild step and a failed
    // exec in the status that Wait returns.
    if (inChild && !inChild()) _exit(125);
    close_range(3, ~0U, 0);  // the test's own sockets stay with the test
    const std::string path = program.empty() ? (dir_ / "veltrox").string() : program;
    execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // A failed fork returns -1, which is passed back but never recorded.
  if (pid > 0) pids_.push_back(pid);
  return pid;
}

void ToolFolder::SetEnvironment(const std::string& name, const std::string& value) {
  // A repeated name replaces the earlier value in place, so each name appears once and keeps its
  // first position.
  for (auto& [known, old] : environment_) {
    if (known == name) {
      old = value;
      return;
    }
  }
  environment_.emplace_back(name, value);
}

std::vector<std::string> ToolFolder::Environment() const {
  std::vector<std::pair<std::string, std::string>> all = {
      {"HOME", Home().string()},
      {"XDG_DATA_HOME", DataFolder().string()},
      {"XDG_CONFIG_HOME", ConfigFolder().string()},
      {"GSETTINGS_BACKEND", "keyfile"},
      // No session bus of the machine's: the tool's desktop is the test's own.
      {"DBUS_SESSION_BUS_ADDRESS", ""},
  };
  // Overrides keep the default's position; new names are appended. For example,
  // SetEnvironment("HOME", "") empties the HOME default, and the filter below then drops it.
  for (const auto& [name, value] : environment_) {
    bool replaced = false;
    for (auto& [known, old] : all) {
      if (known == name) {
        old = value;
        replaced = true;
      }
    }
    if (!replaced) all.emplace_back(name, value);
  }
  std::vector<std::string> assignments;
  for (const auto& [name, value] : all) {
    if (!value.empty()) assignments.push_back(name + "=" + value);
  }
  return assignments;
}

void ToolFolder::StopAll() {
  // Each copy is sent SIGTERM and then waited for without a bound before the next one is
  // signalled.
  for (pid_t pid : pids_) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
  }
  pids_.clear();
}

int ToolFolder::Wait(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  // Removing the pid keeps StopAll from signalling a process that has already been reaped.
  std::erase(pids_, pid);
  return status;
}

// Zero means the child still runs. Once it has ended, this call reaps it.
bool ToolFolder::Running(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

ToolWindow::ToolWindow(const XDisplay& display, std::string window)
    : display_(display), window_(std::move(window)) {
  // The window is usable only when it has a name and its origin was found; all clicks are offsets
  // from that origin.
  ok_ = !window_.empty() && display_.WindowOrigin(window_, x_, y_);
}

void ToolWindow::Click(Spot spot) const { display_.Click(x_ + spot.x, y_ + spot.y); }

void ToolWindow::Fill(Spot box, const std::string& text) const {
  Click(box);
  display_.Key("ctrl+a");
  display_.Type(text);
}

std::string ToolWindow::Log() const {
  Click(kLogBox);
  display_.Key("ctrl+a");
  display_.Key("ctrl+c");
  return display_.Clipboard();
}

std::string ToolWindow::LogWith(const std::string& text, std::size_t times) const {
  auto count = [&](const std::string& log) {
    std::size_t found = 0;
    // Matches are counted without overlap, because the search resumes after each match. For
    // example, "aa" occurs once in "aaa".
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++found;
    return found;
  };
  std::string log;
  // 150 reads, 200 ms apart, bound the wait to about 30 seconds plus the time each read takes.
  for (int attempt = 0; attempt < 150; ++attempt) {
    log = Log();
    if (count(log) >= times) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return log;
}

}  // namespace veltrox::testing
