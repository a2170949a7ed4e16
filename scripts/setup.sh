#!/usr/bin/env bash
# Installs the Debian packages Veltrox needs:
#   scripts/setup.sh           what building and running it need
#   scripts/setup.sh --tests   that, and everything the tests need as well
# Idempotent and quiet: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
  # build (the build files also name GoogleTest, a small source package)
  cmake ninja-build g++ pkg-config
  qt6-base-dev libboost-dev libssl-dev zlib1g-dev libbrotli-dev libxcb1-dev
  libcurl4-openssl-dev libglib2.0-dev libglib2.0-bin gsettings-desktop-schemas
  # the desktop's proxy auto-config file (brings the run-time libpacparser1)
  libpacparser-dev
  libidn2-dev libgtest-dev libgmock-dev
  # HTTP/2 framing and HPACK; JSON for the console's record
  libnghttp2-dev nlohmann-json3-dev
  # run time: Qt's Wayland platform plugin (X11's comes with Qt), the browsers'
  # trust store and the system CA directory
  qt6-wayland libnss3-tools ca-certificates
)
if [[ "${1:-}" == "--tests" ]]; then
  packages+=(
    # tests: GUI and browser tests under Xvfb (with a CJK font for screenshots)
    # and a headless Wayland compositor, the desktop's ping from a test (xcb),
    # desktop entry checks; Chromium and Firefox ESR following the desktop's
    # proxy settings, KDE's kreadconfig5 to read kioslaverc as Plasma does, a
    # private session bus to watch KIO's reparse signal; libFuzzer (clang)
    curl xvfb xauth fonts-noto-cjk chromium firefox-esr xdotool xclip x11-utils libxcb1-dev
    # Chromium's WebDriver server (the same version as chromium), for tests that
    # type, click and read in a page as a user does
    chromium-driver
    libkf5config-bin dbus-daemon dbus-bin weston desktop-file-utils clang libclang-rt-14-dev
    # real clients and a real server through the proxy: nginx on loopback,
    # Python's urllib, Node, and apt fetching from a repository that
    # apt-ftparchive indexes; a page made of the web libraries Debian ships
    nginx-light python3 nodejs apt-utils nghttp2-client
    libjs-jquery libjs-bootstrap4 libjs-three libjs-pdf fonts-font-awesome
    # another machine on a wire of its own: network namespaces joined by a veth pair
    iproute2
    # the Debian package checked as Debian checks one: lintian, and the
    # AppStream metadata's validator
    lintian appstream
  )
elif ! fc-list :lang=zh family 2>/dev/null | grep -q .; then
  # The window's texts are Chinese: without a font for them they show as boxes.
  packages+=(fonts-noto-cjk)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq >/dev/null
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
