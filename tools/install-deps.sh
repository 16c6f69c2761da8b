#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the service and the demo need, or the
# packages named as arguments; only the missing ones, through sudo when not root.
set -euo pipefail
packages=("$@")
if [ ${#packages[@]} -eq 0 ]; then
    packages=(build-essential cmake ninja-build pkg-config libcrypto++-dev zlib1g-dev libssl-dev
              libgtest-dev libgmock-dev libbenchmark-dev locales)
fi
missing=()
for package in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" \
        || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y "${missing[@]}"
fi
