#pragma once

#include <span>
#include <string>
#include <vector>

#include "support_files.h"
#include "trust_store.h"

// `veltrox --remove-root`: takes away what the tool added for this user, for
// a user of the package (whose package manager removes only the package's own
// files) and for the per-user uninstall, which runs it first.

namespace veltrox {

struct RootRemoval {
  std::vector<std::string> removed;  // what went, one line each
  std::vector<std::string> kept;     // what stays on purpose, and why
  std::vector<std::string> failed;   // what could not be removed, and what to do
};

// Puts back desktop proxy settings a killed copy left, takes the root out of
// every store the tool put it in (TrustStore::RemoveAdded, with the saved
// root), deletes the saved key and certificate (SavedRootFolder), the records
// (RecordsFolder) and, in the data folder's run folder (DataRunFolder), the
// support files; p.ini, which holds the rules, is kept. footprint.h names them.
//
// Only what the tool made goes: the key and certificate only when they are
// the tool's root and its key, a support file only when it holds what
// `carried` holds, the records folder only with the files the tool writes
// there. Nothing is deleted through a symbolic link: any of those folders
// that is a link stays, with everything it leads to.
//
// Refuses while any copy runs for this user (it holds the user's lock,
// whatever folder it runs from), or a copy runs on `runDirectory`.
RootRemoval RemoveWhatTheToolAdded(const std::string& runDirectory, std::span<const EmbeddedFile> carried,
                                   TrustStoreLocations locations = TrustStoreLocations::Default());

// Runs the removal for this user and prints what it did to standard output
// (problems to standard error). The exit status: 0 when everything went, 1
// otherwise.
int RemoveRootCommand(std::span<const EmbeddedFile> carried);

}  // namespace veltrox
