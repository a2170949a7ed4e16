#include "system_proxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <arpa/inet.h>
#include <gio/gio.h>
#include <fcntl.h>
#include <gio/gsettingsbackend.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "browser_profiles.h"
#include "files.h"
#include "footprint.h"
#include "desktop_changes.h"
#include "kde_config.h"
#include "proc_tables.h"
#include "text_scan.h"

namespace veltrox {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";

struct KeyRef {
  const char* child;  // nullptr: the top schema
  const char* key;
  bool changed;       // set by registration and put back by unregistration
};

// What registration changes, plus what is read to find the upstream.
constexpr KeyRef kKeys[] = {
    {nullptr, "mode", true},      {nullptr, "ignore-hosts", true}, {"http", "host", true},
    {"http", "port", true},       {"https", "host", true},         {"https", "port", true},
    {nullptr, "use-same-proxy", false}, {nullptr, "autoconfig-url", false},
};

std::string GroupOf(const KeyRef& ref) {
  return ref.child ? std::string(kSchema) + "." + ref.child : std::string(kSchema);
}

struct GObjectUnref {
  void operator()(void* object) const { g_object_unref(object); }
};
using SettingsPtr = std::unique_ptr<GSettings, GObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

std::string PrintVariant(GVariant* value) {
  gchar* text = g_variant_print(value, TRUE);
  std::string result(text);
  g_free(text);
  return result;
}

class ProxySettings {
 public:
  static std::optional<ProxySettings> Open() {
    if (!SystemProxySettingsAvailable()) return std::nullopt;
    ProxySettings s;
    s.root_.reset(g_settings_new(kSchema));
    s.http_.reset(g_settings_get_child(s.root_.get(), "http"));
    s.https_.reset(g_settings_get_child(s.root_.get(), "https"));
    return s;
  }

  GSettings* For(const KeyRef& ref) const {
    if (!ref.child) return root_.get();
    return std::strcmp(ref.child, "http") == 0 ? http_.get() : https_.get();
  }

 private:
  SettingsPtr root_;
  SettingsPtr http_;
  SettingsPtr https_;
};

// One key as it was: its value, and whether the user had set it (a key at its
// default is reset on restore, so a later change of the default still shows).
struct SavedKey {
  KeyRef ref;
  bool userSet = false;
  VariantPtr value;  // effective value
};
using Snapshot = std::vector<SavedKey>;

Snapshot Capture(const ProxySettings& settings) {
  Snapshot snapshot;
  for (const KeyRef& ref : kKeys) {
    GSettings* s = settings.For(ref);
    VariantPtr user(g_settings_get_user_value(s, ref.key));
    SavedKey saved{ref, user != nullptr, VariantPtr(g_settings_get_value(s, ref.key))};
    snapshot.push_back(std::move(saved));
  }
  return snapshot;
}

void PutSnapshot(GKeyFile* file, const Snapshot& snapshot) {
  for (const SavedKey& saved : snapshot) {
    if (saved.userSet) {
      g_key_file_set_string(file, GroupOf(saved.ref).c_str(), saved.ref.key,
                            PrintVariant(saved.value.get()).c_str());
    }
  }
}

// The snapshot a record holds; keys it does not list, or lists with a value
// of the wrong type, are taken as defaults.
std::optional<Snapshot> LoadRecord(const std::string& path, const ProxySettings& settings) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  bool loaded = g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE,
                                          nullptr) &&
                g_key_file_get_integer(file, "record", "version", nullptr) == 1;
  Snapshot snapshot;
  if (loaded) {
    for (const KeyRef& ref : kKeys) {
      GSettings* s = settings.For(ref);
      SavedKey saved{ref, false, VariantPtr(g_settings_get_default_value(s, ref.key))};
      gchar* stored = g_key_file_get_string(file, GroupOf(ref).c_str(), ref.key, nullptr);
      if (stored && saved.value) {
        GVariant* parsed =
            g_variant_parse(g_variant_get_type(saved.value.get()), stored, nullptr, nullptr, nullptr);
        if (parsed) {
          saved.value.reset(g_variant_ref_sink(parsed));
          saved.userSet = true;
        }
      }
      g_free(stored);
      snapshot.push_back(std::move(saved));
    }
  }
  g_key_file_free(file);
  if (!loaded) return std::nullopt;
  return snapshot;
}

bool Restore(const ProxySettings& settings, const Snapshot& snapshot) {
  bool ok = true;
  for (const SavedKey& saved : snapshot) {
    if (!saved.ref.changed) continue;
    GSettings* s = settings.For(saved.ref);
    if (saved.userSet) {
      ok = g_settings_set_value(s, saved.ref.key, saved.value.get()) && ok;
    } else {
      g_settings_reset(s, saved.ref.key);
    }
  }
  g_settings_sync();
  return ok;
}

bool ApplyOwn(const ProxySettings& settings, std::uint16_t port, const std::vector<std::string>& ignoreHosts) {
  std::vector<const char*> ignoreList;
  for (const std::string& host : ignoreHosts) ignoreList.push_back(host.c_str());
  ignoreList.push_back(nullptr);
  GSettings* root = settings.For(kKeys[0]);
  GSettings* http = settings.For(kKeys[2]);
  GSettings* https = settings.For(kKeys[4]);
  bool ok = g_settings_set_string(http, "host", "127.0.0.1") &&
            g_settings_set_int(http, "port", port) &&
            g_settings_set_string(https, "host", "127.0.0.1") &&
            g_settings_set_int(https, "port", port) &&
            g_settings_set_strv(root, "ignore-hosts", ignoreList.data()) &&
            // Last, so nothing follows a half-made manual setting.
            g_settings_set_value(root, "mode", g_variant_new_string("manual"));
  g_settings_sync();
  return ok;
}

const SavedKey* Find(const Snapshot& snapshot, const char* child, const char* key) {
  for (const SavedKey& saved : snapshot) {
    bool sameChild = (saved.ref.child == nullptr && child == nullptr) ||
                     (saved.ref.child && child && std::strcmp(saved.ref.child, child) == 0);
    if (sameChild && std::strcmp(saved.ref.key, key) == 0) return &saved;
  }
  return nullptr;
}

std::string StringOf(const Snapshot& snapshot, const char* child, const char* key) {
  const SavedKey* saved = Find(snapshot, child, key);
  if (!saved || !saved->value || !g_variant_is_of_type(saved->value.get(), G_VARIANT_TYPE_STRING)) {
    return {};
  }
  return g_variant_get_string(saved->value.get(), nullptr);
}

int IntOf(const Snapshot& snapshot, const char* child, const char* key) {
  const SavedKey* saved = Find(snapshot, child, key);
  if (!saved || !saved->value || !g_variant_is_of_type(saved->value.get(), G_VARIANT_TYPE_INT32)) {
    return 0;
  }
  return g_variant_get_int32(saved->value.get());
}

std::optional<ProxyAddress> AddressOf(const Snapshot& snapshot, const char* child) {
  ProxyAddress address{StringOf(snapshot, child, "host"), IntOf(snapshot, child, "port")};
  if (address.host.empty() || address.port <= 0 || address.port > 65535) return std::nullopt;
  return address;
}

std::optional<UpstreamProxy> UpstreamFromGnome(const Snapshot& snapshot) {
  if (StringOf(snapshot, nullptr, "mode") != "manual") return std::nullopt;
  UpstreamProxy upstream;
  upstream.http = AddressOf(snapshot, "http");
  upstream.https = AddressOf(snapshot, "https");
  const SavedKey* same = Find(snapshot, nullptr, "use-same-proxy");
  if (!upstream.https && same && same->value &&
      g_variant_is_of_type(same->value.get(), G_VARIANT_TYPE_BOOLEAN) &&
      g_variant_get_boolean(same->value.get())) {
    upstream.https = upstream.http;
  }
  if (const SavedKey* ignore = Find(snapshot, nullptr, "ignore-hosts");
      ignore && ignore->value && g_variant_is_of_type(ignore->value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** hosts = g_variant_get_strv(ignore->value.get(), &count);
    for (gsize i = 0; i < count; ++i) upstream.bypass.emplace_back(hosts[i]);
    g_free(hosts);
  }
  return upstream;
}

// The proxy auto-config file of GNOME's mode 'auto'. Without one GNOME would
// look for WPAD, which the tool does not do.
std::string GnomeAutoConfigUrl(const Snapshot& snapshot) {
  if (StringOf(snapshot, nullptr, "mode") != "auto") return {};
  return std::string(TrimBlanks(StringOf(snapshot, nullptr, "autoconfig-url")));
}

// "http://user:secret@host:3128/", "host:3128", "[::1]:8080". Proxies that
// speak anything but plain HTTP are not something the tool can chain to.
std::optional<ProxyAddress> ParseProxyUrl(std::string_view text) {
  text = TrimBlanks(text);
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    if (!EqualsText(text.substr(0, scheme), "http", true)) return std::nullopt;
    text.remove_prefix(scheme + 3);
  }
  text = text.substr(0, text.find('/'));
  if (std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
  std::string_view host = text;
  std::string_view port;
  if (text.starts_with('[')) {
    std::size_t close = text.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    std::string_view rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::nullopt;
    if (!rest.empty()) port = rest.substr(1);
  } else if (std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  if (host.empty()) return std::nullopt;
  // Without a port curl, the reference for these variables, takes 1080.
  std::optional<long long> number = 1080;
  if (!port.empty()) number = WholeNumberIn(port, 1, 65535);
  if (!number) return std::nullopt;
  return ProxyAddress{std::string(host), static_cast<int>(*number)};
}

const char* Env(const char* lower, const char* upper) {
  const char* value = std::getenv(lower);
  if ((!value || !*value) && upper) value = std::getenv(upper);
  return value && *value ? value : nullptr;
}

UpstreamProxy UpstreamFromEnvironment() {
  UpstreamProxy upstream;
  // HTTP_PROXY in capitals is left out on purpose: CGI puts a client's
  // "Proxy:" header there.
  std::optional<ProxyAddress> all;
  if (const char* v = Env("all_proxy", "ALL_PROXY")) all = ParseProxyUrl(v);
  if (const char* v = Env("http_proxy", nullptr)) upstream.http = ParseProxyUrl(v);
  if (const char* v = Env("https_proxy", "HTTPS_PROXY")) upstream.https = ParseProxyUrl(v);
  if (!upstream.http) upstream.http = all;
  if (!upstream.https) upstream.https = all;
  if (const char* v = Env("no_proxy", "NO_PROXY")) upstream.bypass = SplitList(v, ",");
  return upstream;
}

void DropSelf(UpstreamProxy& upstream, std::uint16_t ownPort) {
  for (std::optional<ProxyAddress>* proxy : {&upstream.http, &upstream.https}) {
    if (*proxy && (*proxy)->port == ownPort && IsLoopbackHost((*proxy)->host)) proxy->reset();
  }
}

// Address bytes of an IPv4 or IPv6 text, with its length in bytes.
std::optional<std::pair<std::array<unsigned char, 16>, int>> ParseIp(const std::string& text) {
  std::array<unsigned char, 16> address{};
  if (inet_pton(AF_INET, text.c_str(), address.data()) == 1) return std::pair{address, 4};
  if (inet_pton(AF_INET6, text.c_str(), address.data()) == 1) return std::pair{address, 16};
  return std::nullopt;
}

bool InPrefix(const std::string& host, std::string_view entry) {
  std::size_t slash = entry.find('/');
  auto network = ParseIp(std::string(entry.substr(0, slash)));
  auto address = ParseIp(host);
  if (!network || !address || network->second != address->second) return false;
  const std::optional<long long> bits = WholeNumberIn(entry.substr(slash + 1), 0, network->second * 8);
  if (!bits) return false;
  for (int i = 0; i < *bits; ++i) {
    int mask = 0x80 >> (i % 8);
    if ((network->first[i / 8] & mask) != (address->first[i / 8] & mask)) return false;
  }
  return true;
}

// A bypass entry that names loopback: a name under localhost, an address or
// a prefix inside 127.0.0.0/8 or ::1, and the loopback rule itself.
bool IsLoopbackEntry(std::string_view raw) {
  std::string entry(TrimBlanks(raw));
  for (char& c : entry) c = ToLowerAscii(c);
  if (entry == "<-loopback>") return true;
  if (entry.starts_with("*.")) entry = entry.substr(2);
  if (entry.starts_with('.')) entry = entry.substr(1);
  if (std::size_t slash = entry.find('/'); slash != std::string::npos) entry = entry.substr(0, slash);
  return !entry.empty() && IsLoopbackHost(entry);
}

// KDE's proxy auto-config file, ProxyType 2 ("use proxy configuration URL"),
// from the first kioslaverc that names one; its type as it was before the
// registration `recorded` changed it.
std::string KdeAutoConfigUrl(const std::vector<KdeChange>& recorded) {
  constexpr const char* kGroup = "Proxy Settings";
  for (const std::string& path : KioslavercPaths()) {
    std::optional<std::string> text = ReadWholeFile(path);
    if (!text) continue;
    std::optional<std::string> type = KConfigValue(*text, kGroup, "ProxyType");
    for (const KdeChange& change : recorded) {
      if (change.file.path != path) continue;
      for (const auto& [key, value] : change.before) {
        if (key == "ProxyType") type = value;
      }
    }
    if (type != "2") continue;
    std::string url(TrimBlanks(KConfigValue(*text, kGroup, "Proxy Config Script").value_or("")));
    if (!url.empty()) return url;
  }
  return {};
}

// A copy that registered, as the record names it: its process id with the
// process's start time (the two name it uniquely), its port and folder.
struct CopyEntry {
  long pid = 0;
  std::string start;
  int port = 0;
  std::string folder;
};

// Everything one registration changed, as kept in the record file.
struct Record {
  long ownerPid = 0;       // the copy the desktop points at
  std::string ownerStart;
  std::vector<CopyEntry> copies;  // every copy registered, in the order they came
  bool gnome = false;
  Snapshot gnomeBefore;  // filled only when loaded with the settings at hand
  std::vector<KdeChange> kde;
  std::vector<FirefoxChange> firefox;
};

// The start time of a process (ProcessStartTime), which together with its id
// names it uniquely; "" when it is not running.
std::string ProcessStart(long pid) { return ProcessStartTime(static_cast<pid_t>(pid)); }

std::string Base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out = text;
  g_free(text);
  return out;
}

std::string FromBase64(const std::string& text) {
  gsize length = 0;
  guchar* bytes = g_base64_decode(text.c_str(), &length);
  std::string out(reinterpret_cast<const char*>(bytes), length);
  g_free(bytes);
  return out;
}

std::string KeyString(GKeyFile* file, const char* group, const char* key) {
  gchar* value = g_key_file_get_string(file, group, key, nullptr);
  std::string out = value ? value : "";
  g_free(value);
  return out;
}

void PutFileChange(GKeyFile* file, const std::string& group, const FileChange& change) {
  g_key_file_set_string(file, group.c_str(), "path", change.path.c_str());
  g_key_file_set_boolean(file, group.c_str(), "existed", change.existed);
  g_key_file_set_string(file, group.c_str(), "before", Base64(change.before).c_str());
  g_key_file_set_string(file, group.c_str(), "written", Base64(change.written).c_str());
}

std::optional<FileChange> GetFileChange(GKeyFile* file, const std::string& group) {
  if (!g_key_file_has_group(file, group.c_str())) return std::nullopt;
  FileChange change;
  change.path = KeyString(file, group.c_str(), "path");
  change.existed = g_key_file_get_boolean(file, group.c_str(), "existed", nullptr);
  change.before = FromBase64(KeyString(file, group.c_str(), "before"));
  change.written = FromBase64(KeyString(file, group.c_str(), "written"));
  if (change.path.empty()) return std::nullopt;
  return change;
}

// Everything of a record but GNOME's snapshot, over what `file` holds of it.
void PutParts(GKeyFile* file, const Record& record) {
  gsize count = 0;
  gchar** groups = g_key_file_get_groups(file, &count);
  for (gsize i = 0; i < count; ++i) {
    const std::string group = groups[i];
    if (group.starts_with("kde-") || group.starts_with("firefox-") || group.starts_with("copy-")) {
      g_key_file_remove_group(file, group.c_str(), nullptr);
    }
  }
  g_strfreev(groups);
  for (std::size_t i = 0; i < record.kde.size(); ++i) {
    const std::string group = "kde-" + std::to_string(i);
    PutFileChange(file, group, record.kde[i].file);
    for (const auto& [key, value] : record.kde[i].before) {
      if (value) g_key_file_set_string(file, (group + "-before").c_str(), key.c_str(), value->c_str());
    }
    for (const auto& [key, value] : record.kde[i].set) {
      g_key_file_set_string(file, (group + "-set").c_str(), key.c_str(), value.c_str());
    }
  }
  for (std::size_t i = 0; i < record.firefox.size(); ++i) {
    const std::string group = "firefox-" + std::to_string(i);
    PutFileChange(file, group, record.firefox[i].userJs);
    g_key_file_set_boolean(file, group.c_str(), "prefs-had", record.firefox[i].prefsHadPreference);
  }
  for (std::size_t i = 0; i < record.copies.size(); ++i) {
    const std::string group = "copy-" + std::to_string(i);
    const CopyEntry& copy = record.copies[i];
    g_key_file_set_int64(file, group.c_str(), "pid", copy.pid);
    g_key_file_set_string(file, group.c_str(), "start", copy.start.c_str());
    g_key_file_set_integer(file, group.c_str(), "port", copy.port);
    g_key_file_set_string(file, group.c_str(), "folder", copy.folder.c_str());
  }
  g_key_file_set_boolean(file, "record", "gnome", record.gnome);
  g_key_file_set_int64(file, "record", "owner-pid", record.ownerPid);
  g_key_file_set_string(file, "record", "owner-start", record.ownerStart.c_str());
  // Marks the record as complete even when every key was at its default.
  g_key_file_set_integer(file, "record", "version", 1);
}

std::string KeyFileText(GKeyFile* file) {
  gsize length = 0;
  gchar* data = g_key_file_to_data(file, &length, nullptr);
  std::string text(data, length);
  g_free(data);
  return text;
}

std::string RecordText(const Record& record) {
  GKeyFile* file = g_key_file_new();
  g_key_file_set_comment(file, nullptr, nullptr,
                         " Desktop proxy settings found before Veltrox registered itself.\n"
                         " Put back when it stops, or at its next start after a crash.",
                         nullptr);
  if (record.gnome) PutSnapshot(file, record.gnomeBefore);
  PutParts(file, record);
  std::string text = KeyFileText(file);
  g_key_file_free(file);
  return text;
}

// Rewrites the record at `path` with `record`'s parts, keeping the GNOME
// settings it holds from the first registration as they are.
bool RewriteRecord(const std::string& path, const Record& record) {
  std::optional<std::string> old = ReadWholeFile(path);
  if (!old) return false;
  GKeyFile* file = g_key_file_new();
  bool ok = g_key_file_load_from_data(file, old->data(), old->size(),
                                      static_cast<GKeyFileFlags>(G_KEY_FILE_KEEP_COMMENTS), nullptr);
  if (ok) {
    PutParts(file, record);
    ok = WriteFileAtomically(path, KeyFileText(file), 0600);
  }
  g_key_file_free(file);
  return ok;
}

// The parts of a record beyond GNOME's keys; nothing when it is unreadable.
std::optional<Record> LoadRecordParts(const std::string& path) {
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return std::nullopt;
  GKeyFile* file = g_key_file_new();
  std::optional<Record> record;
  if (g_key_file_load_from_data(file, text->data(), text->size(), G_KEY_FILE_NONE, nullptr) &&
      g_key_file_get_integer(file, "record", "version", nullptr) == 1) {
    record.emplace();
    GError* missing = nullptr;
    record->gnome = g_key_file_get_boolean(file, "record", "gnome", &missing);
    // A record of an older run without the key held only GNOME's settings.
    if (missing) record->gnome = true;
    g_clear_error(&missing);
    record->ownerPid = static_cast<long>(g_key_file_get_int64(file, "record", "owner-pid", nullptr));
    record->ownerStart = KeyString(file, "record", "owner-start");
    for (int i = 0;; ++i) {
      const std::string group = "copy-" + std::to_string(i);
      if (!g_key_file_has_group(file, group.c_str())) break;
      record->copies.push_back(CopyEntry{static_cast<long>(g_key_file_get_int64(file, group.c_str(), "pid", nullptr)),
                                         KeyString(file, group.c_str(), "start"),
                                         g_key_file_get_integer(file, group.c_str(), "port", nullptr),
                                         KeyString(file, group.c_str(), "folder")});
    }
    // A record of an older run names its one copy as the owner only.
    if (record->copies.empty() && record->ownerPid > 0) {
      record->copies.push_back(CopyEntry{record->ownerPid, record->ownerStart, 0, {}});
    }
    for (int i = 0;; ++i) {
      const std::string group = "kde-" + std::to_string(i);
      std::optional<FileChange> change = GetFileChange(file, group);
      if (!change) break;
      KdeChange kde{std::move(*change), {}, {}};
      gchar** keys = g_key_file_get_keys(file, (group + "-set").c_str(), nullptr, nullptr);
      for (gchar** key = keys; key && *key; ++key) {
        kde.set.emplace_back(*key, KeyString(file, (group + "-set").c_str(), *key));
        gchar* old = g_key_file_get_string(file, (group + "-before").c_str(), *key, nullptr);
        kde.before.emplace_back(*key, old ? std::optional<std::string>(old) : std::nullopt);
        g_free(old);
      }
      g_strfreev(keys);
      record->kde.push_back(std::move(kde));
    }
    for (int i = 0;; ++i) {
      const std::string group = "firefox-" + std::to_string(i);
      std::optional<FileChange> change = GetFileChange(file, group);
      if (!change) break;
      record->firefox.push_back({std::move(*change), g_key_file_get_boolean(file, group.c_str(), "prefs-had", nullptr) != 0});
    }
  }
  g_key_file_free(file);
  return record;
}


bool Alive(const CopyEntry& copy) {
  return copy.pid > 0 && !copy.start.empty() && ProcessStart(copy.pid) == copy.start;
}

// The copies of `record` that still run, in the order they registered,
// without `except` (a process id).
std::vector<CopyEntry> LiveCopies(const Record& record, long except = 0) {
  std::vector<CopyEntry> live;
  for (const CopyEntry& copy : record.copies) {
    if (copy.pid != except && Alive(copy)) live.push_back(copy);
  }
  return live;
}

const CopyEntry* Owner(const Record& record) {
  for (const CopyEntry& copy : record.copies) {
    if (copy.pid == record.ownerPid && copy.start == record.ownerStart) return &copy;
  }
  return nullptr;
}

void MakeOwner(Record& record, const CopyEntry& copy) {
  record.ownerPid = copy.pid;
  record.ownerStart = copy.start;
}

ProxyCopy Named(const CopyEntry& copy) {
  return ProxyCopy{copy.pid, static_cast<std::uint16_t>(copy.port), copy.folder};
}

CopyEntry ThisCopy(std::uint16_t port) {
  const long pid = static_cast<long>(getpid());
  return CopyEntry{pid, ProcessStart(pid), port, ProgramDirectory()};
}

// Held while a copy reads and changes the record and the desktop with it: an
// flock on the record's folder, which every copy of this user shares. Without
// the folder nothing can be recorded anyway.
class RecordLock {
 public:
  explicit RecordLock(const std::string& recordPath) {
    const std::string folder = std::filesystem::path(recordPath).parent_path().string();
    fd_ = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ >= 0) {
      while (flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
    }
  }
  ~RecordLock() {
    if (fd_ >= 0) close(fd_);
  }
  RecordLock(const RecordLock&) = delete;
  RecordLock& operator=(const RecordLock&) = delete;

 private:
  int fd_ = -1;
};

std::vector<std::string> IgnoreHostsOf(const Snapshot& snapshot) {
  std::vector<std::string> hosts;
  if (const SavedKey* ignore = Find(snapshot, nullptr, "ignore-hosts");
      ignore && ignore->value && g_variant_is_of_type(ignore->value.get(), G_VARIANT_TYPE_STRING_ARRAY)) {
    gsize count = 0;
    const gchar** list = g_variant_get_strv(ignore->value.get(), &count);
    for (gsize i = 0; i < count; ++i) hosts.emplace_back(list[i]);
    g_free(list);
  }
  return hosts;
}

// Points every desktop setting the record changed at `port`, another copy's:
// the user's bypass list as it was before the first registration, KDE's keys
// only where they still hold the tool's address. Firefox's preference is the
// same for every copy. True when a desktop setting points there now.
bool PointAt(Record& record, const std::string& recordPath, std::uint16_t port) {
  bool desktop = false;
  // A copy named by an older record, whose port is not known.
  if (port == 0) return false;
  if (record.gnome) {
    if (std::optional<ProxySettings> settings = ProxySettings::Open()) {
      std::optional<Snapshot> before = LoadRecord(recordPath, *settings);
      desktop = ApplyOwn(*settings, port, OwnBypassList(before ? IgnoreHostsOf(*before) : std::vector<std::string>{}));
    }
  }
  for (KdeChange& change : record.kde) desktop = PointKdeAt(change, port) || desktop;
  if (!record.kde.empty()) NotifyKioOfProxyChange();
  return desktop;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  constexpr std::string_view kUnder = ".localhost";
  if (EqualsText(host, "localhost", true) ||
      (host.size() > kUnder.size() && EqualsText(host.substr(host.size() - kUnder.size()), kUnder, true))) {
    return true;
  }
  const std::string text(host);
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1) return address[0] == 127;
  if (inet_pton(AF_INET6, text.c_str(), address) == 1) {
    static const unsigned char kLoopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(address, kLoopback6, 16) == 0;
  }
  return false;
}

bool BypassesUpstream(const UpstreamProxy& upstream, std::string_view requested) {
  std::string host(requested);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  for (char& c : host) c = ToLowerAscii(c);
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  for (const std::string& raw : upstream.bypass) {
    std::string entry(TrimBlanks(raw));
    for (char& c : entry) c = ToLowerAscii(c);
    if (entry.empty() || entry == "<-loopback>") continue;
    if (entry == "*") return true;
    if (entry == "<local>") {
      if (host.find('.') == std::string::npos && host.find(':') == std::string::npos) return true;
      continue;
    }
    if (entry.find('/') != std::string::npos) {
      if (InPrefix(host, entry)) return true;
      continue;
    }
    if (entry.starts_with("*.")) {
      // Subdomains only, as GNOME reads it.
      if (host.ends_with(entry.substr(1))) return true;
      continue;
    }
    if (entry.starts_with('.')) {
      if (host.ends_with(entry) || host == entry.substr(1)) return true;
      continue;
    }
    if (ParseIp(entry)) {
      if (host == entry) return true;
      continue;
    }
    // A plain name covers its subdomains too, as no_proxy does.
    if (host == entry || host.ends_with("." + entry)) return true;
  }
  return false;
}

bool SystemProxySettingsAvailable() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (!source) return false;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kSchema, TRUE);
  if (!schema) return false;
  g_settings_schema_unref(schema);

  GSettingsBackend* backend = g_settings_backend_get_default();
  if (!backend) return false;
  std::string type = G_OBJECT_TYPE_NAME(backend);
  g_object_unref(backend);
  if (type == "GMemorySettingsBackend" || type == "GNullSettingsBackend") return false;
  if (type == "DConfSettingsBackend") {
    // dconf writes through the session bus; without one nothing would stick.
    if (const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS"); bus && *bus) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat st {};
    return runtime && *runtime && stat((std::string(runtime) + "/bus").c_str(), &st) == 0 &&
           S_ISSOCK(st.st_mode);
  }
  return true;
}

SystemProxy::SystemProxy(std::string recordPath) : recordPath_(std::move(recordPath)) {}

bool SystemProxy::Registered() const { return access(recordPath_.c_str(), F_OK) == 0; }

namespace {

// Puts back what the record at `path` holds and deletes it; the caller holds
// the record's lock.
bool UnregisterRecord(const std::string& path) {
  if (access(path.c_str(), F_OK) != 0) return true;
  std::optional<Record> record = LoadRecordParts(path);
  std::optional<ProxySettings> settings = ProxySettings::Open();
  // GNOME's part needs its settings; without them the record waits for a
  // run that has them.
  if ((!record || record->gnome) && !settings) return false;
  std::optional<Snapshot> before = settings ? LoadRecord(path, *settings) : std::nullopt;
  if (!record || (record->gnome && !before)) {
    // The old settings are lost, but leaving the proxy pointed at a tool that
    // is gone would cut the desktop off: fall back to the defaults, and keep
    // the file aside for a person to look at.
    before.emplace();
    for (const KeyRef& ref : kKeys) before->push_back(SavedKey{ref, false, nullptr});
    rename(path.c_str(), (path + std::string(kUnreadableEnding)).c_str());
    bool restored = Restore(*settings, *before);
    unlink(path.c_str());
    return restored;
  }
  bool restored = true;
  if (record->gnome) restored = Restore(*settings, *before) && restored;
  for (const KdeChange& change : record->kde) restored = RestoreKde(change) && restored;
  if (!record->kde.empty()) NotifyKioOfProxyChange();
  for (const FirefoxChange& change : record->firefox) restored = RestoreFirefox(change) && restored;
  unlink(path.c_str());
  return restored;
}

// The first registration: what is there now is recorded, then changed.
bool RegisterFirst(const std::string& path, std::uint16_t port) {
  std::optional<ProxySettings> settings = ProxySettings::Open();
  Record record;
  const CopyEntry self = ThisCopy(port);
  record.copies.push_back(self);
  MakeOwner(record, self);
  if (settings) {
    record.gnome = true;
    record.gnomeBefore = Capture(*settings);
  }
  if (KdeProxySettingApplies()) record.kde = KdeChanges(port);
  record.firefox = FirefoxChanges();
  if (!record.gnome && record.kde.empty() && record.firefox.empty()) return false;

  // Recorded before anything changes, so a crash at any point leaves a record
  // that puts everything back.
  if (!WriteFileAtomically(path, RecordText(record), 0600)) return false;

  bool desktop = false;
  if (record.gnome) {
    if (ApplyOwn(*settings, port, OwnBypassList(IgnoreHostsOf(record.gnomeBefore)))) {
      desktop = true;
    } else {
      Restore(*settings, record.gnomeBefore);
      record.gnome = false;
    }
  }
  std::vector<KdeChange> kdeWritten;
  for (const KdeChange& change : record.kde) {
    if (ApplyKde(change)) kdeWritten.push_back(change);
  }
  record.kde = std::move(kdeWritten);
  if (!record.kde.empty()) {
    desktop = true;
    NotifyKioOfProxyChange();
  }
  std::vector<FirefoxChange> written;
  for (const FirefoxChange& change : record.firefox) {
    if (WriteFileAtomically(change.userJs.path, change.userJs.written, 0644)) written.push_back(change);
  }
  record.firefox = std::move(written);
  if (!record.gnome && record.kde.empty() && record.firefox.empty()) {
    unlink(path.c_str());
    return false;
  }
  WriteFileAtomically(path, RecordText(record), 0600);
  return desktop;
}

}  // namespace

bool SystemProxy::Register(std::uint16_t port) {
  if (recordPath_.empty() || port == 0) return false;
  RecordLock lock(recordPath_);
  std::optional<Record> record = Registered() ? LoadRecordParts(recordPath_) : std::nullopt;
  std::vector<CopyEntry> live = record ? LiveCopies(*record, getpid()) : std::vector<CopyEntry>{};
  if (live.empty()) {
    // A record left by runs that never unregistered: its settings are the
    // real ones, and the current ones are those runs'.
    if (Registered() && !UnregisterRecord(recordPath_)) return false;
    return RegisterFirst(recordPath_, port);
  }
  // Copies that run have the desktop: the settings from before them stay
  // recorded, and this one joins them, latest.
  const CopyEntry self = ThisCopy(port);
  record->copies = std::move(live);
  record->copies.push_back(self);
  MakeOwner(*record, self);
  const bool desktop = PointAt(*record, recordPath_, port);
  RewriteRecord(recordPath_, *record);
  return desktop;
}

bool SystemProxy::Withdraw() {
  if (recordPath_.empty()) return true;
  RecordLock lock(recordPath_);
  std::optional<Record> record = Registered() ? LoadRecordParts(recordPath_) : std::nullopt;
  if (!record) return UnregisterRecord(recordPath_);
  std::vector<CopyEntry> live = LiveCopies(*record, getpid());
  if (live.empty()) return UnregisterRecord(recordPath_);
  // The desktop goes back to the latest copy before this one, unless it
  // points at another copy that runs: then it stays there.
  const CopyEntry* owner = Owner(*record);
  const bool handBack = !owner || owner->pid == getpid() || !Alive(*owner);
  record->copies = std::move(live);
  bool pointed = true;
  if (handBack) {
    MakeOwner(*record, record->copies.back());
    pointed = PointAt(*record, recordPath_, static_cast<std::uint16_t>(record->copies.back().port));
  }
  return RewriteRecord(recordPath_, *record) && pointed;
}

bool SystemProxy::Unregister() {
  if (recordPath_.empty()) return true;
  RecordLock lock(recordPath_);
  return UnregisterRecord(recordPath_);
}

bool SystemProxy::LeftBehind() const {
  if (!Registered()) return false;
  std::optional<Record> record = LoadRecordParts(recordPath_);
  // A record that cannot be read has no copy to wait for.
  return !record || LiveCopies(*record).empty();
}

bool SystemProxy::OthersRunning() const {
  std::optional<Record> record = Registered() ? LoadRecordParts(recordPath_) : std::nullopt;
  return record && !LiveCopies(*record, getpid()).empty();
}

std::optional<ProxyCopy> SystemProxy::Holder() const {
  std::optional<Record> record = Registered() ? LoadRecordParts(recordPath_) : std::nullopt;
  const CopyEntry* owner = record ? Owner(*record) : nullptr;
  if (!owner || !Alive(*owner)) return std::nullopt;
  return Named(*owner);
}

std::optional<ProxyCopy> SystemProxy::Settle() {
  if (std::optional<ProxyCopy> holder = Holder()) return holder;
  if (!Registered()) return std::nullopt;
  RecordLock lock(recordPath_);
  // Again under the lock: another copy may have settled it meanwhile.
  std::optional<Record> record = LoadRecordParts(recordPath_);
  if (!record) return std::nullopt;
  if (const CopyEntry* owner = Owner(*record); owner && Alive(*owner)) return Named(*owner);
  std::vector<CopyEntry> live = LiveCopies(*record);
  // None runs: a registration left behind, for the next start to put back.
  if (live.empty()) return std::nullopt;
  record->copies = std::move(live);
  MakeOwner(*record, record->copies.back());
  PointAt(*record, recordPath_, static_cast<std::uint16_t>(record->copies.back().port));
  RewriteRecord(recordPath_, *record);
  return Named(record->copies.back());
}

std::vector<std::string> OwnBypassList(const std::vector<std::string>& userEntries) {
  std::vector<std::string> list;
  for (const std::string& entry : userEntries) {
    if (!IsLoopbackEntry(entry)) list.push_back(entry);
  }
  // Last, because Chromium lets a later entry override an earlier one.
  list.emplace_back("<-loopback>");
  return list;
}

UpstreamProxy SystemProxy::Upstream(std::uint16_t ownPort) const {
  std::optional<Record> record = Registered() ? LoadRecordParts(recordPath_) : std::nullopt;
  if (std::optional<ProxySettings> settings = ProxySettings::Open()) {
    // GNOME's settings are the user's own unless this record changed them.
    std::optional<Snapshot> before = record && record->gnome ? LoadRecord(recordPath_, *settings)
                                                             : std::optional(Capture(*settings));
    if (before) {
      if (std::optional<UpstreamProxy> gnome = UpstreamFromGnome(*before)) {
        DropSelf(*gnome, ownPort);
        if (gnome->http || gnome->https) return *gnome;
      }
      if (std::string url = GnomeAutoConfigUrl(*before); !url.empty()) return UpstreamProxy{.autoConfigUrl = url};
    }
  }
  if (std::string url = KdeAutoConfigUrl(record ? record->kde : std::vector<KdeChange>{}); !url.empty()) {
    return UpstreamProxy{.autoConfigUrl = url};
  }
  UpstreamProxy upstream = UpstreamFromEnvironment();
  DropSelf(upstream, ownPort);
  return upstream;
}

}  // namespace veltrox
