#!/usr/bin/env bash
# Installs what is missing, builds the Release program and runs it.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
bash scripts/setup.sh

export CCACHE_BASEDIR="$root"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANE_BUILD_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target corvane

./build/release/src/corvane --help
