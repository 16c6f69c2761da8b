#!/usr/bin/env bash
# A game's own CMake build on the unpacked Windows package: find_package(halvaron_client) in
# every configuration, with clang's cl driver and lld-link /safeseh (msvc) or with MinGW-w64
# (mingw). Each configuration must link with its tool chain's import library; the Debug and
# Release programs play a session under Wine against the service in HALVARON_TEST_SERVER.
#   package_game.sh msvc|mingw <source tree> <work folder>
# The package: HALVARON_TEST_PACKAGE, the ZIP as tools/test-windows.sh makes it.
set -euo pipefail
kind=$1
source_dir=$2
work=$3
if [ -z "${HALVARON_TEST_PACKAGE:-}" ] || [ -z "${HALVARON_TEST_SERVER:-}" ]; then
    echo "package game skipped: HALVARON_TEST_PACKAGE and HALVARON_TEST_SERVER not set"
    exit 0
fi
case $kind in
msvc)
    toolchain=$source_dir/tests/package/toolchain-clang-cl.cmake
    library=halvaron_client.lib ;;
mingw)
    toolchain=$source_dir/cmake/toolchain-mingw-i686.cmake
    library=libhalvaron_client.dll.a ;;
esac
rm -rf "$work"
mkdir -p "$work/package"
(cd "$work/package" && cmake -E tar xf "$HALVARON_TEST_PACKAGE")

configs="Debug Release RelWithDebInfo MinSizeRel"
cmake -S "$source_dir/tests/package" -B "$work/build" -G "Ninja Multi-Config" \
    -DCMAKE_CONFIGURATION_TYPES="${configs// /;}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -Dhalvaron_client_DIR="$work/package/lib/cmake/halvaron_client" >"$work/configure.log" \
    || { cat "$work/configure.log"; exit 1; }
failed=0
for config in $configs; do
    cmake --build "$work/build" --config "$config"
    linked=$(cat "$work/build/linked-$config.txt")
    if [ "$linked" != "$library" ]; then
        echo "$config links with $linked, not $library"
        failed=1
    fi
done
for config in Debug Release; do
    game="$work/game-$config"
    mkdir "$game"
    cp "$work/build/$config/game.exe" "$work/package/bin/halvaron_client.dll" "$game/"
    printf '%s' "$HALVARON_TEST_SERVER" >"$game/Halvaron.conf"
    code=0
    (cd "$game" && timeout 120 wine game.exe >"$game/output.txt") || code=$?
    if [ "$code" -ne 0 ]; then
        echo "the $config game ended with $code:"
        cat "$game/output.txt"
        failed=1
    fi
done
exit $failed
