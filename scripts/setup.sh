#!/usr/bin/env bash
# Installs every Debian package Corvane needs to build, test, benchmark and fuzz.
# With --core, only what the headless program needs (no Qt, test, benchmark or fuzzing tools):
# the sample-survey demo uses that and skips about 600 MB of downloads on a new machine.
# Idempotent: when everything is present it only checks and returns within a second or two.
set -euo pipefail

CORE_PACKAGES=(
  build-essential g++ cmake ninja-build ccache pkg-config git lld
  libeigen3-dev nlohmann-json3-dev libspdlog-dev libfmt-dev libcli11-dev libfast-float-dev
  libturbojpeg0-dev libjpeg-dev libtiff-dev libraw-dev libexiv2-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libzip-dev zipcmp zipmerge ziptool proj-data
  libproj-dev
)
PACKAGES=("${CORE_PACKAGES[@]}"
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev libqt6svg6 qt6-qpa-plugins qt6-translations-l10n libgl-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libxml2-dev
  xvfb xauth clang libclang-rt-14-dev libimage-exiftool-perl proj-bin
)
case "${1:-}" in
  --core) PACKAGES=("${CORE_PACKAGES[@]}") ;;
  "") ;;
  *) echo "usage: setup.sh [--core]" >&2; exit 2 ;;
esac

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all ${#PACKAGES[@]} packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
