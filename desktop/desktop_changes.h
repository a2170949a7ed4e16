#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The files that registration as the desktop's proxy changes besides GNOME's
// settings: KDE's kioslaverc and every Firefox profile's user.js. Each change
// is worked out before anything is written, so that the record of it can be
// kept first, and is undone exactly: the old bytes when nobody touched the
// file since, else only what the tool put there.

namespace veltrox {

// A file the registration changes: what it held before (or that it did not
// exist) and exactly what was written, so that unregistration can tell
// whether anyone changed it since.
struct FileChange {
  std::string path;
  bool existed = false;
  std::string before;
  std::string written;
};

// Puts a changed file back: whole, when nobody touched it since; otherwise
// only `undo` is applied to what it holds now, so later edits by the user stay.
bool RestoreFile(const FileChange& change, const std::function<std::string(std::string)>& undo);

// One kioslaverc: the file, and each key's value before (or its absence) and ours.
struct KdeChange {
  FileChange file;
  std::vector<std::pair<std::string, std::optional<std::string>>> before;
  std::vector<std::pair<std::string, std::string>> set;
};

// What registration on `port` will write into each kioslaverc; nothing is written yet.
std::vector<KdeChange> KdeChanges(std::uint16_t port);
// Writes one kioslaverc as worked out; false when it cannot be written.
bool ApplyKde(const KdeChange& change);
bool RestoreKde(const KdeChange& change);
// Points a kioslaverc the registration changed at another copy's `port`: each
// proxy key that still holds the tool's address gets the new one, and
// `change` follows, so that it is still undone exactly. True when the file
// points at `port` now.
bool PointKdeAt(KdeChange& change, std::uint16_t port);

// One Firefox profile: its user.js, and whether its prefs.js held the
// preference before (the user's own choice, which stays).
struct FirefoxChange {
  FileChange userJs;
  bool prefsHadPreference = false;
};

// The user.js of every Firefox profile found, with loopback let through a
// proxy; profiles that have the line already are left out.
std::vector<FirefoxChange> FirefoxChanges();
// Puts user.js back. Firefox copies the value into prefs.js while it runs;
// when it does not run now, that copy goes too (unless the user had set it).
bool RestoreFirefox(const FirefoxChange& change);

}  // namespace veltrox
