#!/usr/bin/env bash
# Installs Veltrox for the current user, without root:
#   ~/.local/lib/veltrox/veltrox       the program (it keeps its support files and p.ini beside it)
#   ~/.local/bin/veltrox               the launcher, a link to it
#   ~/.local/share/applications/veltrox.desktop and a hicolor icon
#   ~/.local/share/man/man1/veltrox.1.gz  the manual page (man veltrox)
# `scripts/install.sh --uninstall` removes exactly what the install added (it
# keeps a list in ~/.local/lib/veltrox/installed.txt) and the seven support
# files the program writes beside itself at every start. p.ini, which holds
# your rules, stays where it is (the uninstall says so), and so do the data
# folders and the trusted root that the README lists.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$HOME/.local"
manifest="$prefix/lib/veltrox/installed.txt"
support_files=(FiddlerCore4.dll efd.dll BCMakeCert.dll CertMaker.dll ssleay32.dll libeay32.dll makecert.exe)
# What a running copy holds beside them (left behind only by a copy that was killed).
run_files=(veltrox.lock)

uninstall() {
  [[ -f "$manifest" ]] || { echo "install: Veltrox is not installed in $prefix" >&2; exit 1; }
  local dirs=()
  while IFS= read -r line; do
    case "$line" in
      "dir "*) dirs+=("${line#dir }") ;;
      "file "*) rm -f -- "${line#file }" ;;
    esac
  done <"$manifest"
  for f in "${support_files[@]}" "${run_files[@]}"; do rm -f -- "$prefix/lib/veltrox/$f"; done
  rm -f -- "$manifest"
  [[ -f "$prefix/lib/veltrox/p.ini" ]] && echo "install: your rules stay in $prefix/lib/veltrox/p.ini" >&2
  # Folders the install made, deepest first, where nothing else is left in them.
  local i
  for ((i = ${#dirs[@]} - 1; i >= 0; i--)); do rmdir -- "${dirs[i]}" 2>/dev/null || true; done
  echo "install: removed Veltrox from $prefix"
}

if [[ "${1:-}" == "--uninstall" ]]; then
  uninstall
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
[[ -f "$manifest" ]] && uninstall >/dev/null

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
echo "install: Veltrox is in $prefix/lib/veltrox; start it from the desktop's menu or with $prefix/bin/veltrox"
