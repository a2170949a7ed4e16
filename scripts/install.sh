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
set -euo pipefail
cd "$(dirname "$0")/.."
prefix="$HOME/.local"
manifest="$prefix/lib/veltrox/installed.txt"
support_files=(FiddlerCore4.dll efd.dll BCMakeCert.dll CertMaker.dll ssleay32.dll libeay32.dll makecert.exe)
# What a running copy holds beside them (left behind only by a copy that was killed).
run_files=(veltrox.lock)

uninstall() {
  [[ -f "$manifest" ]] || { echo "install: Veltrox is not installed in $prefix" >&2; exit 1; }
  local program="$prefix/lib/veltrox/veltrox"
  if [[ "${1:-}" != "--keep-root" && -x "$program" ]]; then
    # Refuses (and so stops the uninstall) while the program runs.
    "$program" --remove-root || {
      echo "install: Veltrox stays installed; see above. (--uninstall --keep-root removes the program and leaves the rest.)" >&2
      exit 1
    }
  fi
  local dirs=()
  while IFS= read -r line; do
    case "$line" in
      "dir "*) dirs+=("${line#dir }") ;;
      "file "*) rm -f -- "${line#file }" ;;
    esac
  done <"$manifest"
  for f in "${support_files[@]}" "${run_files[@]}"; do rm -f -- "$prefix/lib/veltrox/$f"; done
  rm -f -- "$manifest"
  [[ -f "$prefix/lib/veltrox/p.ini" ]] && echo "install: kept your rules in $prefix/lib/veltrox/p.ini"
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
# A new install over an old one keeps the root the browsers trust.
[[ -f "$manifest" ]] && uninstall --keep-root >/dev/null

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
