#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// KDE Plasma's own settings file for proxies, kioslaverc, which KIO programs
// and Chromium on Plasma read. The file is edited line by line: only the keys
// the tool sets are touched, every other line (comments, other groups, keys
// with KDE's [$e] and locale suffixes) stays byte for byte.

namespace veltrox {

// Where kioslaverc is read: $XDG_CONFIG_HOME/kioslaverc (KDE's own programs)
// and ~/.config/kioslaverc (Chromium, which does not look at XDG_CONFIG_HOME);
// one path when both are the same, none when no home is known.
std::vector<std::string> KioslavercPaths();

// True when the Plasma proxy setting applies: the session is KDE's
// (XDG_CURRENT_DESKTOP names KDE, or KDE_FULL_SESSION is set), or the user's
// kioslaverc already exists in one of its places (KDE programs are in use
// outside Plasma).
bool KdeProxySettingApplies();

// The value of `key` in `[group]` (the first such line), or nothing.
std::optional<std::string> KConfigValue(std::string_view text, std::string_view group, std::string_view key);

// `text` with `key` in `[group]` set to `value` (its first line replaced, or a
// line added at the end of the group, or the group added at the end of the
// text), or removed when `value` is empty-optional.
std::string WithKConfigValue(std::string_view text, std::string_view group, std::string_view key,
                             const std::optional<std::string>& value);

// Tells running KIO programs to read their proxy settings again (the signal
// KDE's own settings module sends), when there is a session bus to carry it.
void NotifyKioOfProxyChange();

}  // namespace veltrox
