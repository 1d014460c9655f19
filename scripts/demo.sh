#!/usr/bin/env bash
# Installs what is missing, builds the Release program, writes a synthetic sample survey (one
# flight, one base) and processes it headless with `corvane --process`.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane corvane_make_sample

sample="$root/build/sample_survey"
rm -rf "$sample"
./build/release/src/corvane_make_sample "$sample"
./build/release/src/corvane --process "$sample"
