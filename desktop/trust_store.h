#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "browser_profiles.h"

// The machine's trusted roots as the browsers here see them: every NSS
// database of this user's browsers (desktop, snap and Flatpak Chromium, every
// Firefox profile), reached through `certutil`, and the system CA directory
// with `update-ca-certificates` where this process may write it. Every
// operation is a plain call that never throws; a store that cannot be read
// counts as not trusting anything, and one that cannot be changed is skipped
// and named.

namespace veltrox {

struct TrustStoreLocations {
  // Whose browsers: their databases are looked for at every call. An empty
  // home leaves the NSS databases out.
  BrowserHome browsers;
  // The NSS tool, found through PATH unless it has a '/'.
  std::string certutil = "certutil";
  // How long one certutil call may take before it is given up (a database
  // locked by a hung program must not hang the start).
  std::chrono::milliseconds commandTimeout{20000};
  // Directory of extra system CA files (*.crt); empty leaves the system store out.
  std::string systemCaDirectory;
  // Run after a file in systemCaDirectory was added or removed; empty runs nothing.
  std::vector<std::string> updateCommand;
  // A file that remembers which database refused which root, so that a
  // database the user has locked does not make the root count as untrusted
  // (and a new one be made) at every start. Empty remembers nothing.
  std::string refusalRecord;
  // A file that remembers each store a root was put in, so that the tool can
  // take out exactly what it added when it goes. Empty remembers nothing.
  std::string additionRecord;

  // This user's browsers, and /usr/local/share/ca-certificates with
  // update-ca-certificates when this process may write there and runs with its
  // account's own home. A process given another HOME (a test, a sandbox) never
  // touches the machine-wide store.
  static TrustStoreLocations Default();
};

// True when `certPem` is a root this tool made: a certificate whose subject
// common name is kRootCommonName (footprint.h). What else is found under the
// tool's file names (another program's ssl.cert) is not the tool's to remove.
bool IsToolsRoot(std::string_view certPem);
// True when `keyPem` is the private key of the certificate `certPem`.
bool IsKeyOf(std::string_view keyPem, std::string_view certPem);

class TrustStore {
 public:
  explicit TrustStore(TrustStoreLocations locations = TrustStoreLocations::Default());

  // True when the certificate in `certPem` is a trusted TLS root in every
  // store found (each NSS database that has not refused it, and the system CA
  // directory when it is in use), and there is at least one.
  bool IsTrusted(std::string_view certPem) const;

  // Adds the certificate as a trusted root to every store found, creating
  // Chromium's database when there is none. A store that cannot be changed
  // is skipped and its path added to `refused`. True when it is trusted
  // afterwards.
  bool Add(std::string_view certPem, std::vector<std::string>* refused = nullptr);

  // Removes from every store each currently valid certificate whose issuer
  // name contains `issuerName` (ASCII case ignored). Returns how many went.
  int RemoveIssuedBy(std::string_view issuerName);

  // Takes out the roots this tool put in: every one the addition record
  // names, from the store it names, and `certPem` (the root in use, which a
  // copy older than the record may have added) from every store found now.
  // Only a certificate whose fingerprint is the recorded one goes. The record
  // goes too, but for the stores that could not be changed, which are added
  // to `refused`. Returns the stores something was taken from.
  std::vector<std::string> RemoveAdded(std::string_view certPem, std::vector<std::string>* refused = nullptr);

  // The NSS database folders in use now.
  std::vector<std::string> NssDatabases() const;

  const TrustStoreLocations& locations() const { return locations_; }

 private:
  TrustStoreLocations locations_;
};

}  // namespace veltrox
