#!/usr/bin/env bash
# Installs what the Windows build and its run under Wine need: the MinGW-w64 compiler for 32-bit
# Windows, its static zlib, LLVM's dlltool, lld and clang (the MSVC-side checks), Wine (32- and
# 64-bit) and the Linux build's packages (the local service runs natively). Builds Crypto++ from
# Debian's source package once with the MinGW-w64 compiler into a cache outside the source tree
# and prints the cache's folder: that folder alone on standard output, whatever a step prints.
set -euo pipefail
exec 3>&1 1>&2
here=$(cd "$(dirname "$0")" && pwd)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo=sudo

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    $sudo dpkg --add-architecture i386
    $sudo apt-get update
fi
"$here/install-deps.sh"
"$here/install-deps.sh" g++-mingw-w64-i686 libz-mingw-w64-dev binutils-mingw-w64-i686 llvm lld clang dpkg-dev \
    wine wine32:i386 wine64

compiler=i686-w64-mingw32-g++-posix
cache=${HALVARON_CRYPTOPP_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/halvaron/cryptopp-mingw-i686}
if [ -f "$cache/lib/libcryptopp.a" ] && [ -f "$cache/include/cryptopp/cryptlib.h" ]; then
    echo "$cache" >&3
    exit 0
fi

# Debian's source archive, with the same suites as the binary entries.
if ! apt-get source --print-uris libcrypto++ >/dev/null 2>&1; then
    if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
            | $sudo tee /etc/apt/sources.list.d/debian-src.sources >/dev/null
    else
        grep -h '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' \
            | $sudo tee /etc/apt/sources.list.d/debian-src.list >/dev/null
    fi
    $sudo apt-get update
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/halvaron-cryptopp-XXXXXX")
trap 'rm -rf "$work"' EXIT
(cd "$work" && apt-get source --download-only libcrypto++ \
    && dpkg-source -x --no-check ./*.dsc source)
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8
make -C "$work/source" -j"$jobs" static CXX="$compiler"
mkdir -p "$cache.new/lib" "$cache.new/include/cryptopp"
cp "$work/source/libcrypto++.a" "$cache.new/lib/libcryptopp.a"
cp "$work/source"/*.h "$cache.new/include/cryptopp/"
rm -rf "$cache"
mv "$cache.new" "$cache"
echo "$cache" >&3
