#!/usr/bin/env bash
# Installs what is missing, builds the Release program, writes a synthetic sample survey (three
# flights with photos sharing one base and one navigation file) and processes it headless with
# `corvane --process`; the geotagged copies land in the survey's "Corvane" folder.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh --core

export CCACHE_BASEDIR="$root"
# The run is headless: the desktop window (Qt) is left out of this build, which saves a fifth of
# its compiling. The README says how to build the full program.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF \
  -DCORVANE_BUILD_UI=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane corvane_make_sample

sample="$root/build/sample_survey"
rm -rf "$sample"
./build/release/src/corvane_make_sample "$sample"
./build/release/src/corvane --process "$sample" --kml
