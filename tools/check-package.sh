#!/usr/bin/env bash
# Installs the library from a build tree into a temporary prefix, then builds the demo game as a
# separate project against the installed CMake package, and a small program against the
# pkg-config file, the two ways a game links the library.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/halvaron-package-XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null

cmake -S examples/demo -B "$work/demo" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/demo" >/dev/null
test -x "$work/demo/halvaron-demo"
echo "demo game built against the installed package: $(find "$prefix" -name 'libhalvaron_client.so*' -type f)"

cat > "$work/linked.cpp" <<'CPP'
#include <halvaron/halvaron.h>
#include <cstdio>
int main() {
    int code = -1;
    void* user = CreateInterface("HalvaronUser001", &code);
    std::printf("CreateInterface(\"HalvaronUser001\") -> %s, code %d\n", user ? "object" : "null", code);
    return user && code == 0 ? 0 : 1;
}
CPP
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig:$prefix/lib/$(gcc -print-multiarch 2>/dev/null)/pkgconfig"
# shellcheck disable=SC2046
g++ -std=c++17 "$work/linked.cpp" -o "$work/linked" $(pkg-config --cflags --libs halvaron_client)
(cd "$work" && LD_LIBRARY_PATH="$(pkg-config --variable=libdir halvaron_client)" ./linked)
echo "program linked through pkg-config runs"
