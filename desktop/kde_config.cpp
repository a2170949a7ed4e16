#include "kde_config.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include "browser_profiles.h"
#include "text_scan.h"

namespace veltrox {
namespace {

// "[Group]" lines start a group; nested "[A][B]" groups are other groups.
std::optional<std::string_view> GroupOf(std::string_view line) {
  line = TrimBlanks(line);
  if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
  return line.substr(1, line.size() - 2);
}

// The key of a "key=value" line, its value in `value`; nothing for other lines.
std::optional<std::string_view> KeyOf(std::string_view line, std::string_view* value = nullptr) {
  std::string_view trimmed = TrimBlanks(line);
  if (trimmed.empty() || trimmed.front() == '#' || trimmed.front() == '[') return std::nullopt;
  std::size_t equals = trimmed.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  if (value) *value = TrimBlanks(trimmed.substr(equals + 1));
  return TrimBlanks(trimmed.substr(0, equals));
}

bool SessionBusAvailable() {
  if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat st {};
  return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace

std::vector<std::string> KioslavercPaths() {
  BrowserHome where = BrowserHome::FromEnvironment();
  std::vector<std::string> paths;
  if (!where.configHome.empty()) paths.push_back(where.configHome + "/kioslaverc");
  if (!where.home.empty()) {
    std::string classic = where.home + "/.config/kioslaverc";
    std::error_code error;
    bool same = !paths.empty() && (paths[0] == classic ||
                                   std::filesystem::equivalent(std::filesystem::path(paths[0]).parent_path(),
                                                               std::filesystem::path(classic).parent_path(), error));
    if (!same) paths.push_back(classic);
  }
  return paths;
}

bool KdeProxySettingApplies() {
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP"); desktops && *desktops) {
    for (const std::string& desktop : SplitText(desktops, ":")) {
      if (EqualsText(desktop, "KDE", true)) return true;
    }
  }
  if (const char* full = std::getenv("KDE_FULL_SESSION"); full && *full) return true;
  for (const std::string& path : KioslavercPaths()) {
    if (access(path.c_str(), F_OK) == 0) return true;
  }
  return false;
}

std::optional<std::string> KConfigValue(std::string_view text, std::string_view group, std::string_view key) {
  bool inGroup = false;
  for (const TextLine& line : SplitLines(text)) {
    if (std::optional<std::string_view> name = GroupOf(line.content)) {
      inGroup = *name == group;
      continue;
    }
    std::string_view value;
    if (inGroup && KeyOf(line.content, &value) == key) return std::string(value);
  }
  return std::nullopt;
}

std::string WithKConfigValue(std::string_view text, std::string_view group, std::string_view key,
                             const std::optional<std::string>& value) {
  const std::string newLine = value ? std::string(key) + "=" + *value + "\n" : std::string();
  bool inGroup = false;
  bool groupSeen = false;
  std::size_t groupEnd = std::string_view::npos;  // just past the group's last key line
  for (const TextLine& line : SplitLines(text)) {
    if (std::optional<std::string_view> name = GroupOf(line.content)) {
      inGroup = *name == group;
      if (inGroup && !groupSeen) {
        groupSeen = true;
        groupEnd = line.end;
      }
      continue;
    }
    if (!inGroup) continue;
    if (KeyOf(line.content) == key) {
      // The first line of the key is the one KDE reads; it takes the new value.
      std::string out(text.substr(0, line.begin));
      out += newLine;
      out += text.substr(line.end);
      return out;
    }
    if (KeyOf(line.content)) groupEnd = line.end;
  }
  if (!value) return std::string(text);
  std::string out(text);
  if (groupSeen) {
    // A last line without its '\n' gets one before the new key follows.
    std::string before(text.substr(0, groupEnd));
    if (!before.empty() && before.back() != '\n') before += '\n';
    return before + newLine + std::string(text.substr(groupEnd));
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!out.empty()) out += '\n';
  return out + "[" + std::string(group) + "]\n" + newLine;
}

void NotifyKioOfProxyChange() {
  // Without a bus address GIO would try to start one through X11: never that.
  if (!SessionBusAvailable()) return;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler", "reparseSlaveConfiguration",
                                g_variant_new("(s)", ""), nullptr);
  g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
}

}  // namespace veltrox
