#!/usr/bin/env bash
# Installs the Debian packages the build, the tests, the service and the demo need.
set -euo pipefail
packages=(build-essential cmake ninja-build pkg-config libcrypto++-dev zlib1g-dev libssl-dev
          libgtest-dev libgmock-dev libbenchmark-dev)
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
