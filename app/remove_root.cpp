#include "remove_root.h"

#include <QFile>
#include <QLockFile>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "files.h"
#include "support_files.h"
#include "system_proxy.h"

namespace veltrox {
namespace {

namespace fs = std::filesystem;

bool Exists(const fs::path& path) {
  std::error_code ignored;
  return fs::exists(fs::symlink_status(path, ignored));
}

// Deletes one file, noting the outcome; a file that is not there is no news.
void DeleteFile(const fs::path& file, RootRemoval& report) {
  if (!Exists(file)) return;
  std::error_code error;
  if (fs::remove(file, error)) {
    report.removed.push_back("deleted " + file.string());
  } else {
    report.failed.push_back("could not delete " + file.string() + ": " + error.message());
  }
}

// Deletes a folder the tool made, when nothing is left in it.
void DeleteIfEmpty(const fs::path& folder) {
  std::error_code ignored;
  if (fs::is_directory(folder, ignored) && fs::is_empty(folder, ignored)) fs::remove(folder, ignored);
}

}  // namespace

RootRemoval RemoveWhatTheToolAdded(const std::string& runDirectory, TrustStoreLocations locations) {
  RootRemoval report;
  const std::string data = ApplicationDataFolder();
  if (data.empty()) {
    report.failed.push_back("no home folder: nothing to remove");
    return report;
  }
  // Held until the end, so that no copy starts on this folder meanwhile.
  QLockFile lock(QFile::decodeName(QByteArray::fromStdString(runDirectory + "/veltrox.lock")));
  lock.setStaleLockTime(0);
  if (!lock.tryLock(0) && lock.error() == QLockFile::LockFailedError) {
    report.failed.push_back("Veltrox is running from " + runDirectory + ": close its window, then run this again");
    return report;
  }
  // The desktop's proxy settings come back first: their record lives in the
  // data folder that goes below.
  SystemProxy proxy(data + "fiddler/system-proxy.ini");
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

  const fs::path saved = fs::path(data) / "kv";
  const std::string root = ReadWholeFile((saved / "ssl.cert").string()).value_or(std::string());
  std::vector<std::string> refusedStores;
  for (const std::string& store : TrustStore(std::move(locations)).RemoveAdded(root, &refusedStores)) {
    report.removed.push_back("removed the root certificate from " + store);
  }
  for (const std::string& store : refusedStores) {
    report.failed.push_back("could not remove the root certificate from " + store +
                            ": remove \"DO_NOT_TRUST_FiddlerRoot\" there by hand");
  }
  // The key goes even when a store kept the root: without it nothing can be
  // signed in the root's name.
  DeleteFile(saved / "ssl.key", report);
  DeleteFile(saved / "ssl.cert", report);
  DeleteIfEmpty(saved);

  const fs::path fiddler = fs::path(data) / "fiddler";
  if (Exists(fiddler) && report.failed.empty()) {
    std::error_code error;
    fs::remove_all(fiddler, error);
    if (error) {
      report.failed.push_back("could not delete " + fiddler.string() + ": " + error.message());
    } else {
      report.removed.push_back("deleted " + fiddler.string());
    }
  } else if (Exists(fiddler)) {
    // What could not be undone is still written down there.
    report.kept.push_back(fiddler.string() + " (it records what could not be removed)");
  }

  // The run folder of a program that cannot write its own (the package's).
  const fs::path dataRun = fs::path(data) / "veltrox";
  if (Exists(dataRun)) {
    for (std::string_view name : kSupportFileNames) DeleteFile(dataRun / name, report);
  }
  for (const fs::path& folder : {dataRun, fs::path(runDirectory)}) {
    if (Exists(folder / "p.ini")) {
      const std::string kept = (folder / "p.ini").string() + " (your rules)";
      if (std::find(report.kept.begin(), report.kept.end(), kept) == report.kept.end()) report.kept.push_back(kept);
    }
  }
  if (lock.isLocked()) lock.unlock();
  DeleteIfEmpty(dataRun);
  return report;
}

int RemoveRootCommand() {
  const RootRemoval report = RemoveWhatTheToolAdded(RunDirectory());
  for (const std::string& line : report.removed) std::printf("veltrox: %s\n", line.c_str());
  for (const std::string& line : report.kept) std::printf("veltrox: kept %s\n", line.c_str());
  for (const std::string& line : report.failed) std::fprintf(stderr, "veltrox: %s\n", line.c_str());
  if (report.removed.empty() && report.failed.empty()) std::printf("veltrox: nothing to remove\n");
  std::fflush(stdout);
  return report.failed.empty() ? 0 : 1;
}

}  // namespace veltrox
