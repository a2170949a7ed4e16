#include "remove_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>

#include "file_lock.h"
#include "files.h"
#include "footprint.h"
#include "single_instance.h"
#include "system_proxy.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

enum class Kind { Missing, Link, Folder, Other };

Kind KindOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return Kind::Missing;
  if (S_ISLNK(st.st_mode)) return Kind::Link;
  return S_ISDIR(st.st_mode) ? Kind::Folder : Kind::Other;
}

void NoteKept(RootRemoval& report, const std::string& line) {
  if (std::find(report.kept.begin(), report.kept.end(), line) == report.kept.end()) report.kept.push_back(line);
}

// One of the tool's folders in the data folder, opened only when it is a
// folder itself: every file below is then reached through this descriptor,
// so that no link on the way (even one put there meanwhile) is followed.
class OwnFolder {
 public:
  OwnFolder(const fs::path& path, RootRemoval& report) : path_(path) {
    switch (KindOf(path)) {
      case Kind::Missing:
        return;
      case Kind::Link:
        NoteKept(report, path.string() + " (a link: Veltrox deletes nothing through a link; remove what it leads to by hand)");
        return;
      case Kind::Other:
        NoteKept(report, path.string() + " (not a folder)");
        return;
      case Kind::Folder:
        fd_ = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        return;
    }
  }
  ~OwnFolder() {
    if (fd_ >= 0) close(fd_);
  }
  OwnFolder(const OwnFolder&) = delete;
  OwnFolder& operator=(const OwnFolder&) = delete;

  bool Open() const { return fd_ >= 0; }
  const fs::path& path() const { return path_; }

  bool Has(const std::string& name) const {
    struct stat st {};
    return fd_ >= 0 && fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  // The bytes of a regular file in the folder (never a link); nothing otherwise.
  std::optional<std::string> Read(const std::string& name) const {
    if (fd_ < 0) return std::nullopt;
    const int fd = openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> bytes;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      bytes.emplace();
      char buffer[65536];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes->append(buffer, static_cast<std::size_t>(n));
      if (n < 0) bytes.reset();
    }
    close(fd);
    return bytes;
  }

  // Deletes one entry (a file, or a link itself), noting the outcome.
  void Delete(const std::string& name, RootRemoval& report) const {
    if (!Has(name)) return;
    const std::string shown = (path_ / name).string();
    if (unlinkat(fd_, name.c_str(), 0) == 0) {
      report.removed.push_back("deleted " + shown);
    } else {
      report.failed.push_back("could not delete " + shown + ": " + std::strerror(errno));
    }
  }

  // Every name in the folder.
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    if (fd_ < 0) return names;
    const int fd = openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
      if (fd >= 0) close(fd);
      return names;
    }
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
    return names;
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

// Deletes a folder the tool made, when nothing is left in it (never a link:
// rmdir does not follow one).
void DeleteIfEmpty(const fs::path& folder) {
  if (KindOf(folder) == Kind::Folder) rmdir(folder.c_str());
}

}  // namespace

RootRemoval RemoveWhatTheToolAdded(const std::string& runDirectory, std::span<const EmbeddedFile> carried,
                                   TrustStoreLocations locations) {
  RootRemoval report;
  const std::string data = ApplicationDataFolder();
  if (data.empty()) {
    report.failed.push_back("no home folder: nothing to remove");
    return report;
  }
  const fs::path records = fs::path(data) / kRecordsFolder;
  const bool hadRecords = KindOf(records) != Kind::Missing;
  // Every running copy holds the user's lock, whatever folder it runs from;
  // held alone until the end, so that no copy starts meanwhile either.
  FileLock userLock(UserLockPath(), FileLock::Mode::Exclusive, /*makeFolder=*/true);
  if (userLock.Take() == FileLock::Result::Busy) {
    report.failed.push_back("Veltrox is running for this user (perhaps from another folder): close its window, then run this again");
    return report;
  }
  FileLock runLock(RunLockPath(runDirectory), FileLock::Mode::Exclusive);
  if (runLock.Take() == FileLock::Result::Busy) {
    report.failed.push_back("Veltrox is running from " + runDirectory + ": close its window, then run this again");
    return report;
  }
  // The desktop's proxy settings come back first: their record lives in the
  // data folder that goes below.
  SystemProxy proxy(SystemProxyRecordPath());
  if (proxy.Registered() && !proxy.LeftBehind()) {
    report.failed.push_back("a running Veltrox has the desktop's proxy settings: close its window, then run this again");
    return report;
  }
  if (proxy.Registered()) {
    if (proxy.Unregister()) {
      report.removed.push_back("put back the desktop's proxy settings");
    } else {
      report.failed.push_back("could not put back the desktop's proxy settings (kept in " + proxy.recordPath() + ")");
    }
  }

  // The saved root: only a certificate of the tool's root counts, so that
  // another program's ssl.cert is neither taken out of the stores nor deleted.
  const OwnFolder saved(fs::path(data) / kSavedRootFolder, report);
  const std::string certName(kRootCertFile), keyName(kRootKeyFile);
  const std::optional<std::string> cert = saved.Read(certName);
  const std::optional<std::string> key = saved.Read(keyName);
  const bool ourCert = cert && IsToolsRoot(*cert);
  std::vector<std::string> refusedStores;
  for (const std::string& store :
       TrustStore(std::move(locations)).RemoveAdded(ourCert ? *cert : std::string(), &refusedStores)) {
    report.removed.push_back("removed the root certificate from " + store);
  }
  for (const std::string& store : refusedStores) {
    report.failed.push_back("could not remove the root certificate from " + store +
                            ": remove \"" + std::string(kRootCommonName) + "\" there by hand");
  }
  // The key goes even when a store kept the root: without it nothing can be
  // signed in the root's name.
  if (ourCert) {
    if (key && IsKeyOf(*key, *cert)) {
      saved.Delete(keyName, report);
    } else if (saved.Has(keyName)) {
      NoteKept(report, (saved.path() / keyName).string() + " (not the key of Veltrox's root)");
    }
    saved.Delete(certName, report);
  } else {
    for (const std::string& name : {certName, keyName}) {
      if (saved.Has(name)) NoteKept(report, (saved.path() / name).string() + " (not Veltrox's root)");
    }
  }
  DeleteIfEmpty(saved.path());

  const OwnFolder recordFolder(records, report);
  if (recordFolder.Open() && report.failed.empty()) {
    for (const std::string& name : recordFolder.Names()) {
      const bool ours = std::any_of(std::begin(kRecordFiles), std::end(kRecordFiles), [&](std::string_view record) {
        // A record, or one half-written by a copy that was killed.
        return name == record || name.starts_with(std::string(record) + ".tmp.");
      });
      if (ours) recordFolder.Delete(name, report);
    }
  } else if (recordFolder.Open()) {
    // What could not be undone is still written down there.
    NoteKept(report, recordFolder.path().string() + " (it records what could not be removed)");
  }

  // The run folder of a program that cannot write its own (the package's):
  // a support file goes only when it holds what this program writes there.
  const OwnFolder dataRun(fs::path(data) / kDataRunFolder, report);
  for (const EmbeddedFile& file : carried) {
    const std::optional<std::string> bytes = dataRun.Read(file.name);
    if (bytes && *bytes == file.Bytes()) {
      dataRun.Delete(file.name, report);
    } else if (dataRun.Has(file.name)) {
      NoteKept(report, (dataRun.path() / file.name).string() + " (not what this version of Veltrox writes)");
    }
  }
  for (const fs::path& folder : {dataRun.path(), fs::path(runDirectory)}) {
    if (KindOf(folder) == Kind::Folder && KindOf(folder / kRulesFile) != Kind::Missing) {
      NoteKept(report, (folder / kRulesFile).string() + " (your rules)");
    }
  }
  runLock.Release();
  userLock.Release();
  DeleteIfEmpty(dataRun.path());
  if (recordFolder.Open() && report.failed.empty()) {
    const bool removed = rmdir(recordFolder.path().c_str()) == 0;
    if (removed && hadRecords) {
      report.removed.push_back("deleted " + recordFolder.path().string());
    } else if (!removed) {
      NoteKept(report, recordFolder.path().string() + " (it holds files Veltrox did not make)");
    }
  }
  return report;
}

int RemoveRootCommand(std::span<const EmbeddedFile> carried) {
  const RootRemoval report = RemoveWhatTheToolAdded(RunDirectory(), carried);
  for (const std::string& line : report.removed) std::printf("veltrox: %s\n", line.c_str());
  for (const std::string& line : report.kept) std::printf("veltrox: kept %s\n", line.c_str());
  for (const std::string& line : report.failed) std::fprintf(stderr, "veltrox: %s\n", line.c_str());
  if (report.removed.empty() && report.failed.empty()) std::printf("veltrox: nothing to remove\n");
  std::fflush(stdout);
  return report.failed.empty() ? 0 : 1;
}

}  // namespace veltrox
