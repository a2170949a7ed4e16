#pragma once

#include <string>
#include <string_view>
#include <vector>

// Everything the tool leaves on a machine, named in one place: whatever makes
// one of these files, reads it, removes it or tells the user about it (the
// manual page's FILES) takes its name from here, so that a name changed here
// changes everywhere at once.
//
// The names come from the Windows edition, whose users' folders hold the same
// files (kv\ssl.key, fiddler\), and stay as they are for them.

namespace veltrox {

// The common name of every root the tool makes. The trust stores are searched
// for old roots by it, and a saved certificate counts as the tool's own only
// when it carries it.
inline constexpr std::string_view kRootCommonName = "DO_NOT_TRUST_FiddlerRoot";

// In the user's data folder (ApplicationDataFolder()):
// the root and its key, kept for later starts so that browsers keep trusting one root;
inline constexpr std::string_view kSavedRootFolder = "kv";
inline constexpr std::string_view kRootKeyFile = "ssl.key";
inline constexpr std::string_view kRootCertFile = "ssl.cert";
// the tool's records of what it changed, and the user's lock;
inline constexpr std::string_view kRecordsFolder = "fiddler";
inline constexpr std::string_view kSystemProxyRecord = "system-proxy.ini";  // the desktop's settings as they were
inline constexpr std::string_view kTrustAddedRecord = "trust-added.txt";    // every store the root was put in
inline constexpr std::string_view kTrustRefusedRecord = "trust-refused.txt";  // the stores that refused it
// the run folder of a program that cannot write its own (the package's).
inline constexpr std::string_view kDataRunFolder = "veltrox";

// A record that cannot be read is set aside under its name with this ending,
// rather than lost, and removed with the records.
inline constexpr std::string_view kUnreadableEnding = ".unreadable";

inline constexpr std::string_view kUnreadableSystemProxyRecord = "system-proxy.ini.unreadable";
static_assert(kUnreadableSystemProxyRecord.size() == kSystemProxyRecord.size() + kUnreadableEnding.size() &&
              kUnreadableSystemProxyRecord.starts_with(kSystemProxyRecord) &&
              kUnreadableSystemProxyRecord.ends_with(kUnreadableEnding));

// Every record the tool writes in kRecordsFolder, the user's lock aside.
inline constexpr std::string_view kRecordFiles[] = {kSystemProxyRecord, kUnreadableSystemProxyRecord,
                                                    kTrustAddedRecord, kTrustRefusedRecord};

// In a run folder: the rules, and the lock its running copy holds. The same
// lock name in kRecordsFolder is the user's lock.
inline constexpr std::string_view kRulesFile = "p.ini";
inline constexpr std::string_view kLockFile = "veltrox.lock";

// The beginning of the names the tool gives outside its own folders: the
// local socket through which a later start reaches the running copy, the
// fallback socket folder in /tmp, a root's file in the system's CA folder.
inline constexpr std::string_view kNamePrefix = "veltrox-";
// The console's socket in a socket folder (SocketFolders), which the engine
// relays the tool's own address to: this name and the process id.
inline constexpr std::string_view kConsoleSocketPrefix = "veltrox-console-";

// The file a root gets in the system's CA folder (update-ca-certificates
// takes *.crt files whose names carry no blanks): veltrox-<fingerprint>.crt.
std::string SystemCaFileName(std::string_view fingerprint);

// The paths in the data folder; each is empty when there is no data folder
// (no home to be found), so that nothing is made relative to the working folder.
std::string SavedRootFolder();  // with a trailing '/'
std::string SavedKeyPath();
std::string SavedCertPath();
std::string RecordsFolder();  // with a trailing '/'
std::string SystemProxyRecordPath();
std::string TrustAddedRecordPath();
std::string TrustRefusedRecordPath();
std::string DataRunFolder();  // without a trailing '/'

// The user's lock: veltrox.lock in the records folder. Running copies hold it
// shared; --remove-root holds it alone.
std::string UserLockPath();
// The lock of a run folder, which the copy running there holds alone.
std::string RunLockPath(const std::string& runDirectory);

// The folders where this user's copies listen, the preferred first:
// /run/user/<uid> (made by the system for a login) and /tmp/veltrox-<uid>.
// Both come from the user id alone, never from the environment, so that a
// start from su, sudo or ssh (another XDG_RUNTIME_DIR, or none) finds the copy
// that runs.
std::vector<std::string> SocketFolders();

}  // namespace veltrox
