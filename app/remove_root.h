#pragma once

#include <string>
#include <vector>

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
// root), deletes the saved key and certificate (kv/ in the data folder), the
// data folder fiddler/ and, in the data folder's run folder veltrox/, the
// support files; p.ini, which holds the rules, is kept. Refuses while a copy
// runs on `runDirectory` or holds the desktop's proxy settings.
RootRemoval RemoveWhatTheToolAdded(const std::string& runDirectory,
                                   TrustStoreLocations locations = TrustStoreLocations::Default());

// Runs the removal for this user and prints what it did to standard output
// (problems to standard error). The exit status: 0 when everything went, 1
// otherwise.
int RemoveRootCommand();

}  // namespace veltrox
