#pragma once

#include <string>
#include <vector>

// Where this user's browsers keep their own certificate databases and
// preferences. Each browser packaging (Debian, snap, Flatpak) has a home of
// its own, so one user may have several; everything here is looked up afresh
// on every call, because a profile made since the last look counts too.

namespace veltrox {

struct BrowserHome {
  std::string home;        // the user's home; empty finds nothing
  std::string configHome;  // $XDG_CONFIG_HOME; empty means home/.config
  std::string dataHome;    // $XDG_DATA_HOME; empty means home/.local/share

  // From HOME (or the account), XDG_CONFIG_HOME and XDG_DATA_HOME when absolute.
  static BrowserHome FromEnvironment();
};

// Chromium's database in the user's home: ~/.pki/nssdb, which Chromium reads
// whenever it exists, else $XDG_DATA_HOME/pki/nssdb (~/.local/share/pki/nssdb),
// which newer Chromium reads when the first is missing. The first when neither
// exists yet.
std::string DesktopChromiumDatabase(const BrowserHome& where);

// Every NSS database folder (one holding cert9.db) of this user's browsers:
// desktop, snap and Flatpak Chromium, and every Firefox profile of the
// classic, XDG, snap and Flatpak profile folders. Each folder once, in a fixed
// order.
std::vector<std::string> BrowserNssDatabases(const BrowserHome& where);

// Every Firefox profile folder that exists: those named by a profiles.ini and
// those that hold a cert9.db or prefs.js, in each of the profile folders above.
std::vector<std::string> FirefoxProfiles(const BrowserHome& where);

}  // namespace veltrox
