#!/usr/bin/env bash
# Installs Veltrox for the current user, without root:
#   ~/.local/lib/veltrox/veltrox       the program (it keeps its support files and p.ini beside it)
#   ~/.local/bin/veltrox               the launcher, a link to it
#   ~/.local/share/applications/veltrox.desktop and a hicolor icon
#   ~/.local/share/man/man1/veltrox.1.gz  the manual page (man veltrox)
# `scripts/install.sh --uninstall` first runs `veltrox --remove-root`, which
# takes what the program added for you out again (its root certificate from
# every certificate store it put it in, the root's key and certificate, its
# data folders), then removes exactly what the install added (it keeps a list
# in ~/.local/lib/veltrox/installed.txt) and the seven support files the
# program writes beside itself at every start. p.ini, which holds your rules,
# stays where it is, and the uninstall says so. Should --remove-root leave
# something (a copy still runs, a certificate database refuses), the program
# stays installed; `--uninstall --keep-root` removes it without that step.
# Neither an install nor an uninstall touches a copy that runs from
# ~/.local/lib/veltrox: they refuse, as --remove-root does.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$HOME/.local"
lib="$prefix/lib/veltrox"
manifest="$lib/installed.txt"
support_files=(FiddlerCore4.dll efd.dll BCMakeCert.dll CertMaker.dll ssleay32.dll libeay32.dll makecert.exe)
# A running copy holds an flock on veltrox.lock in its folder for as long as
# it runs (the file's presence means nothing). The install takes it too, and
# holds it while it works, so that no copy starts from a folder half replaced.
lock="$lib/veltrox.lock"
holding_lock=""

hold_run_lock() {
  [[ -n "$holding_lock" || ! -d "$lib" ]] && return 0
  local tries
  for ((tries = 0; tries < 100; tries++)); do
    exec {lock_fd}<>"$lock"
    if ! flock --nonblock "$lock_fd"; then
      echo "install: Veltrox is running from $lib: close its window, then run this again" >&2
      exit 1
    fi
    # Locked, but only counts while the path still names that file: a copy
    # that ended may have deleted it between the open and the lock.
    if [[ "$(stat -L -c %d:%i "/proc/$$/fd/$lock_fd")" == "$(stat -c %d:%i "$lock" 2>/dev/null)" ]]; then
      holding_lock=1
      return 0
    fi
    exec {lock_fd}<&-
  done
  echo "install: cannot lock $lock" >&2
  exit 1
}

uninstall() {
  [[ -f "$manifest" ]] || { echo "install: Veltrox is not installed in $prefix" >&2; exit 1; }
  local program="$lib/veltrox"
  if [[ "${1:-}" != "--keep-root" && -x "$program" ]]; then
    # Refuses (and so stops the uninstall) while any copy runs for this user.
    "$program" --remove-root || {
      echo "install: Veltrox stays installed; see above. (--uninstall --keep-root removes the program and leaves the rest.)" >&2
      exit 1
    }
  fi
  hold_run_lock
  local dirs=()
  while IFS= read -r line; do
    case "$line" in
      "dir "*) dirs+=("${line#dir }") ;;
      "file "*) rm -f -- "${line#file }" ;;
    esac
  done <"$manifest"
  for f in "${support_files[@]}"; do rm -f -- "$lib/$f"; done
  rm -f -- "$manifest"
  # Deleted while held: a start that comes now finds no program to run.
  [[ "${1:-}" == "--keep-root" && "${2:-}" == "--reinstall" ]] || rm -f -- "$lock"
  [[ -f "$lib/p.ini" ]] && echo "install: kept your rules in $lib/p.ini"
  # Folders the install made, deepest first, where nothing else is left in them.
  local i
  for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do rmdir -- "${dirs[i]}" 2>/dev/null || true; done
  echo "install: removed Veltrox from $prefix"
}

if [[ "${1:-}" == "--uninstall" ]]; then
  uninstall "${2:-}"
  exit 0
fi

if [[ "${VELTROX_BUILD_DIR:-}" == "" ]]; then
  scripts/setup.sh
  cmake --preset default >/dev/null
  cmake --build --preset default --target veltrox
  build=build
else
  build=$VELTROX_BUILD_DIR  # an existing build, for the tests
fi
hold_run_lock
# A new install over an old one keeps the root the browsers trust.
[[ -f "$manifest" ]] && uninstall --keep-root --reinstall >/dev/null

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
DESTDIR="$staging" cmake --install "$build" --prefix "$prefix" --strip >/dev/null

# Copy the staged tree into place, noting every folder made and file written.
entries=()
while IFS= read -r -d '' staged; do
  target="${staged#"$staging"}"
  parent=$(dirname "$target")
  missing=()
  while [[ ! -e "$parent" ]]; do missing=("$parent" "${missing[@]}"); parent=$(dirname "$parent"); done
  for d in "${missing[@]}"; do mkdir -- "$d"; entries+=("dir $d"); done
  cp -P -- "$staged" "$target"
  entries+=("file $target")
done < <(find "$staging" \( -type f -o -type l \) -print0 | sort -z)
entries+=("file $manifest")
printf '%s\n' "${entries[@]}" >"$manifest"
# The lock the install held goes with it: the next start makes its own.
[[ -n "$holding_lock" ]] && rm -f -- "$lock"
echo "install: Veltrox is in $prefix/lib/veltrox; start it from the desktop's menu or with $prefix/bin/veltrox"
