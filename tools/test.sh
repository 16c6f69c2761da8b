#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs the whole test suite through ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
"$(dirname "$0")/install-deps.sh"
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
