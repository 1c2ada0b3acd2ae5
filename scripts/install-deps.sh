#!/usr/bin/env bash
# Installs the Debian packages the project needs. Safe to run again.
#   bash scripts/install-deps.sh          everything: building, running and every test suite
#   bash scripts/install-deps.sh --run    building and running only (what scripts/run.sh uses)
set -euo pipefail

# Building the two programs and the Debian package, and running them.
run_packages=(
  build-essential cmake ninja-build pkg-config ca-certificates
  libboost1.81-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libnice-dev libglib2.0-dev libusrsctp-dev libbrotli-dev
  # The desktop shell.
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # The window's warning sign is a colour emoji: without the font it draws as an empty box.
  fonts-noto-color-emoji
  # The opener the window's links call.
  xdg-utils
  # CPack's Depends from the linked libraries (dpkg-shlibdeps comes with build-essential).
  file
)

# The test suites on top.
test_packages=(
  git libgtest-dev libgmock-dev
  # The sanitizer and fuzz trees' compiler and its sanitizer runtimes (scripts/test.sh).
  clang libclang-rt-14-dev
  # The linker of every CI tree (scripts/test.sh).
  lld
  # scripts/check-format.sh: Debian 12's clang-format (14), the version the tree is formatted with.
  clang-format
  iproute2 util-linux procps curl wrk
  chromium
  # Peers of the interop suite: aiortc, and pion built offline from Debian's Go sources.
  python3-aiortc golang-go golang-github-pion-webrtc.v3-dev
  # The desktop suites under Xvfb.
  xvfb xdotool x11-utils imagemagick xclip
  # The package suite's checks.
  lintian desktop-file-utils appstream
  # Only for tools/make-controller-icons.sh, whose outputs are committed; the build needs none.
  librsvg2-bin icoutils icnsutils
)

packages=("${run_packages[@]}")
case "${1:-}" in
  --run) ;;
  "")
    packages+=("${test_packages[@]}")
    # The machine's own Node.js (with its npm) is used when present; Debian's otherwise.
    command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
    ;;
  *)
    echo "usage: $0 [--run]" >&2
    exit 2
    ;;
esac

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends "${packages[@]}"
