#!/usr/bin/env bash
# Builds the library, the local service and the test suite for 32-bit x86 Linux (-m32) and runs
# the suite through ctest. Installs Debian's multilib compiler and the :i386 libraries first.
set -euo pipefail
cd "$(dirname "$0")/.."
if ! dpkg --print-foreign-architectures | grep -qx i386; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo dpkg --add-architecture i386
fi
tools/install-deps.sh
tools/install-deps.sh g++-multilib libcrypto++-dev:i386 zlib1g-dev:i386 libgtest-dev:i386 \
    libgmock-dev:i386 libssl-dev:i386
build=${BUILD_DIR:-build-i386}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-i386.cmake \
    -DHALVARON_BUILD_BENCHMARKS=OFF -DHALVARON_BUILD_EXAMPLES=OFF
cmake --build "$build" --parallel
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
