#include "desktop_changes.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "browser_profiles.h"
#include "files.h"
#include "kde_config.h"
#include "system_proxy.h"
#include "text_scan.h"

namespace veltrox {
namespace {

constexpr const char* kKdeGroup = "Proxy Settings";
constexpr const char* kFirefoxPreference = "\"network.proxy.allow_hijacking_localhost\"";
constexpr const char* kFirefoxLine = "user_pref(\"network.proxy.allow_hijacking_localhost\", true);\n";

// Firefox holds a symbolic link "lock" -> "<address>:+<process id>" in a
// profile it runs with; a link whose process is gone is left by a crash.
bool ProfileInUse(const std::string& profile) {
  char target[256];
  ssize_t length = readlink((profile + "/lock").c_str(), target, sizeof target - 1);
  if (length <= 0) return false;
  std::string text(target, static_cast<std::size_t>(length));
  std::size_t plus = text.rfind('+');
  if (plus == std::string::npos) return true;
  const long pid = std::strtol(text.c_str() + plus + 1, nullptr, 10);
  return pid > 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}


std::string KdeProxyAddress(std::uint16_t port) {
  // KDE's own notation, host and port apart; KIO and Chromium both read it.
  return "http://127.0.0.1 " + std::to_string(port);
}

std::string JoinBypass(const std::vector<std::string>& entries) {
  std::string joined;
  for (const std::string& entry : entries) {
    if (!joined.empty()) joined += ",";
    joined += entry;
  }
  return joined;
}

}  // namespace

bool RestoreFile(const FileChange& change, const std::function<std::string(std::string)>& undo) {
  std::optional<std::string> now = ReadWholeFile(change.path);
  if (!now) {
    // Gone since: nothing of ours is left to take back.
    return true;
  }
  if (*now == change.written) {
    if (!change.existed) return unlink(change.path.c_str()) == 0 || errno == ENOENT;
    return WriteFileAtomically(change.path, change.before, 0600);
  }
  std::string undone = undo(*now);
  return undone == *now || WriteFileAtomically(change.path, undone, 0600);
}

std::vector<KdeChange> KdeChanges(std::uint16_t port) {
  std::vector<KdeChange> changes;
  for (const std::string& path : KioslavercPaths()) {
    std::optional<std::string> current = ReadWholeFile(path);
    KdeChange change{FileChange{path, current.has_value(), current.value_or(std::string()), {}}, {}, {}};
    const std::string& before = change.file.before;
    change.set = {
        {"ProxyType", "1"},
        {"httpProxy", KdeProxyAddress(port)},
        {"httpsProxy", KdeProxyAddress(port)},
        {"ReversedException", "false"},
        {"NoProxyFor",
         JoinBypass(OwnBypassList(SplitList(KConfigValue(before, kKdeGroup, "NoProxyFor").value_or(""), ",")))},
    };
    std::string text = before;
    for (const auto& [key, value] : change.set) {
      change.before.emplace_back(key, KConfigValue(before, kKdeGroup, key));
      text = WithKConfigValue(text, kKdeGroup, key, value);
    }
    change.file.written = text;
    changes.push_back(std::move(change));
  }
  return changes;
}

bool ApplyKde(const KdeChange& change) {
  // Plasma may not have made the folder yet on a fresh account.
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(change.file.path).parent_path(), ignored);
  return WriteFileAtomically(change.file.path, change.file.written, 0600);
}

bool RestoreKde(const KdeChange& change) {
  return RestoreFile(change.file, [&](std::string text) {
    // Changed since: each key that still holds our value gets its old one back.
    for (const auto& [key, ours] : change.set) {
      if (KConfigValue(text, kKdeGroup, key) != ours) continue;
      std::optional<std::string> old;
      for (const auto& [oldKey, oldValue] : change.before) {
        if (oldKey == key) old = oldValue;
      }
      text = WithKConfigValue(text, kKdeGroup, key, old);
    }
    return text;
  });
}

bool PointKdeAt(KdeChange& change, std::uint16_t port) {
  std::optional<std::string> now = ReadWholeFile(change.file.path);
  if (!now) return false;
  const std::string address = KdeProxyAddress(port);
  std::string text = *now;
  bool pointed = false;
  for (auto& [key, ours] : change.set) {
    if (key != "httpProxy" && key != "httpsProxy") continue;
    // A key the user changed since is the user's.
    const std::optional<std::string> value = KConfigValue(text, kKdeGroup, key);
    if (value != ours && value != address) continue;
    ours = address;
    text = WithKConfigValue(text, kKdeGroup, key, address);
    pointed = true;
  }
  if (text == *now) return pointed;
  if (!WriteFileAtomically(change.file.path, text, 0600)) return false;
  // Untouched by anyone else, the file still comes back whole at the end.
  if (*now == change.file.written) change.file.written = text;
  return pointed;
}

std::vector<FirefoxChange> FirefoxChanges() {
  std::vector<FirefoxChange> changes;
  for (const std::string& profile : FirefoxProfiles(BrowserHome::FromEnvironment())) {
    const std::string path = profile + "/user.js";
    std::optional<std::string> current = ReadWholeFile(path);
    FileChange change{path, current.has_value(), current.value_or(std::string()), {}};
    if (ContainsText(change.before, kFirefoxLine)) continue;
    change.written = change.before;
    if (!change.written.empty() && change.written.back() != '\n') change.written += '\n';
    change.written += kFirefoxLine;
    const std::string prefs = ReadWholeFile(profile + "/prefs.js").value_or(std::string());
    changes.push_back({std::move(change), ContainsText(prefs, kFirefoxPreference)});
  }
  return changes;
}

bool RestoreFirefox(const FirefoxChange& change) {
  auto withoutOurLine = [](std::string text) {
    std::size_t at = text.find(kFirefoxLine);
    if (at != std::string::npos) text.erase(at, std::strlen(kFirefoxLine));
    return text;
  };
  bool ok = RestoreFile(change.userJs, withoutOurLine);
  const std::string profile = std::filesystem::path(change.userJs.path).parent_path().string();
  if (change.prefsHadPreference || ProfileInUse(profile)) return ok;
  const std::string prefsPath = profile + "/prefs.js";
  if (std::optional<std::string> prefs = ReadWholeFile(prefsPath)) {
    std::string cleaned = withoutOurLine(*prefs);
    if (cleaned != *prefs) ok = WriteFileAtomically(prefsPath, cleaned, 0600) && ok;
  }
  return ok;
}

}  // namespace veltrox
