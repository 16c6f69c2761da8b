#!/usr/bin/env bash
# Builds the Windows DLL, its import libraries, the demo game and the test suite for 32-bit
# Windows with MinGW-w64 into build-windows/ (the DLL: build-windows/halvaron_client.dll), and
# the ZIP package build-windows/halvaron_client-<version>-win32.zip.
# Installs what is missing and builds Crypto++ for the compiler once (see windows-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
cryptopp=$(tools/windows-deps.sh)
build=${BUILD_DIR:-build-windows}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw-i686.cmake \
    -DHALVARON_CRYPTOPP_ROOT="$cryptopp" \
    -DHALVARON_BUILD_SERVICE=OFF -DHALVARON_BUILD_BENCHMARKS=OFF
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
cmake --build "$build" --parallel "$jobs"
(cd "$build" && cpack -G ZIP >/dev/null)
echo "The Windows package: $(cd "$build" && ls -1 "$PWD"/halvaron_client-*-win32.zip)"
