#!/usr/bin/env bash
# Installs every Debian package the project needs. Safe to run again.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git ca-certificates
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libnice-dev libglib2.0-dev libusrsctp-dev libbrotli-dev
  libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  iproute2 util-linux procps curl wrk
  chromium
  # Peers of the interop suite: aiortc, and pion built offline from Debian's Go sources.
  python3-aiortc golang-go golang-github-pion-webrtc.v3-dev
  # The desktop shell and its tests under Xvfb.
  libgtk-3-dev libwebkit2gtk-4.1-dev xvfb xdotool x11-utils imagemagick xclip
  # Only for tools/make-controller-icons.sh, whose outputs are committed; the build needs none.
  librsvg2-bin
)
# The desktop program's end-to-end runs: the opener it calls for links.
packages+=(xdg-utils)
# The machine's own Node.js (with its npm) is used when present; Debian's otherwise.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
