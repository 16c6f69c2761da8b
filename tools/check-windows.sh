#!/usr/bin/env bash
# Compile-only check of the Windows code path with the MinGW-w64 cross compiler for 32-bit
# Windows: every library source, with the real Win32 and Windows Sockets headers in place of
# the POSIX platform layer. No Crypto++ library for MinGW exists to link, so nothing is linked.
set -euo pipefail
cd "$(dirname "$0")/.."
compiler=${MINGW_CXX:-i686-w64-mingw32-g++-posix}
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
mkdir -p "$out/generated" "$out/include"
sed -e 's/@HALVARON_DEFAULT_SERVER@/127.0.0.1:22052/' -e 's/@HALVARON_SERVER_PUBLIC_KEY@//' \
    src/api/shared/HalvaronSettings.h.in > "$out/generated/HalvaronSettings.h"
# Crypto++'s headers only (zlib comes with MinGW): the Linux include folder would bring in
# the Linux C library.
ln -s /usr/include/cryptopp "$out/include/cryptopp"
shopt -s nullglob
sources=(src/shared/*.cpp src/api/shared/*.cpp src/api/client/*.cpp)
status=0
for source in "${sources[@]}"; do
    if ! "$compiler" -std=c++17 -Wall -Wextra -fsyntax-only -DHALVARON_BUILDING_LIBRARY \
        -Iinclude -Isrc/platform -Isrc/shared -Isrc/api/shared -Isrc/api/client \
        -I"$out/generated" -idirafter "$out/include" "$source"; then
        echo "Windows path does not compile: $source"
        status=1
    fi
done
[ $status -eq 0 ] && echo "Windows code path compiles (${#sources[@]} sources)"
exit $status
