/*
 * Builds the tool's paths from the names in footprint.h. Paths in the data folder are joined below
 * ApplicationDataFolder and stay empty when it is empty. The folder getters add a trailing '/'
 * only to a path that is not empty. The run lock comes from a given run folder, and the socket
 * folders come from the user id alone.
 */
#include "footprint.h"

#include <unistd.h>

#include <initializer_list>

#include "files.h"

namespace veltrox {
namespace {

// `parts` joined below the data folder, or "" without one.
std::string InDataFolder(std::initializer_list<std::string_view> parts) {
  // The data folder already ends in '/', so the first part joins without one: {"fiddler",
  // "veltrox.lock"} gives ~/.local/share/fiddler/veltrox.lock.
  std::string path = ApplicationDataFolder();
  if (path.empty()) return path;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) path += '/';
    path += parts.begin()[i];
  }
  return path;
}

}  // namespace

std::string SystemCaFileName(std::string_view fingerprint) {
  return std::string(kNamePrefix) + std::string(fingerprint) + ".crt";
}

std::string SavedRootFolder() {
  const std::string folder = InDataFolder({kSavedRootFolder});
  // An empty path stays empty rather than becoming "/", which would name the root folder.
  return folder.empty() ? folder : folder + '/';
}
std::string SavedKeyPath() { return InDataFolder({kSavedRootFolder, kRootKeyFile}); }
std::string SavedCertPath() { return InDataFolder({kSavedRootFolder, kRootCertFile}); }

std::string RecordsFolder() {
  const std::string folder = InDataFolder({kRecordsFolder});
  return folder.empty() ? folder : folder + '/';
}
std::string SystemProxyRecordPath() { return InDataFolder({kRecordsFolder, kSystemProxyRecord}); }
std::string TrustAddedRecordPath() { return InDataFolder({kRecordsFolder, kTrustAddedRecord}); }
std::string TrustRefusedRecordPath() { return InDataFolder({kRecordsFolder, kTrustRefusedRecord}); }
std::string DataRunFolder() { return InDataFolder({kDataRunFolder}); }

std::string UserLockPath() { return InDataFolder({kRecordsFolder, kLockFile}); }

std::string RunLockPath(const std::string& runDirectory) { return runDirectory + "/" + std::string(kLockFile); }

std::vector<std::string> SocketFolders() {
  const std::string uid = std::to_string(getuid());
  return {"/run/user/" + uid, "/tmp/" + std::string(kNamePrefix) + uid};
}

}  // namespace veltrox
