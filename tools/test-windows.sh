#!/usr/bin/env bash
# Builds the Windows DLL, the demo, the suite and the ZIP package (tools/build-windows.sh),
# then runs the suite under Wine through ctest and plays the package's demo game under Wine,
# both against the local service, which runs natively on 127.0.0.1 (built into build-service/,
# as LINKING-WINDOWS.txt says; the suite's tests of those notes start it there on 22052 too).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build-windows.sh
build=${BUILD_DIR:-build-windows}
jobs=$(nproc)
[ "$jobs" -le 8 ] || jobs=8

# The local service needs OpenSSL, so it is a Linux program.
native="build-service"
cmake -S . -B "$native" -DHALVARON_BUILD_TESTS=OFF >/dev/null
cmake --build "$native" --parallel "$jobs" --target halvaron-service

# The package (tools/build-windows.sh made it), which the suite's package tests unpack.
package=$(cd "$build" && ls -1 "$PWD"/halvaron_client-*-win32.zip)
export HALVARON_TEST_PACKAGE="$package"

# One headless Wine prefix and one Wine server for the whole run: its services start once here,
# not inside a test whose output ctest reads.
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export WINEPREFIX=${WINEPREFIX:-$PWD/$build/wine-prefix}
unset DISPLAY
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i >/dev/null 2>&1
wineserver -p || true  # a server of this prefix may run already
trap 'wineserver -k 2>/dev/null || true' EXIT
wine cmd /c exit >/dev/null 2>&1

# The local service for the game sessions of the suite and for the demo; the state file under
# the name Wine gives it. Not on 22052, the port of the linking notes' own service.
port=${HALVARON_DEMO_PORT:-22062}
work=$(mktemp -d "${TMPDIR:-/tmp}/halvaron-wine-XXXXXX")
"$native/tools/service/halvaron-service" --port "$port" --state "$work/state.txt" \
    >"$work/service.log" 2>&1 &
service=$!
trap 'kill $service 2>/dev/null; wineserver -k 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q "listening" "$work/service.log" 2>/dev/null && break
    kill -0 "$service" 2>/dev/null || { cat "$work/service.log" >&2; exit 1; }
    sleep 0.1
done
export HALVARON_TEST_SERVER="127.0.0.1:$port"
HALVARON_TEST_SERVICE_STATE=$(winepath -w "$work/state.txt")
export HALVARON_TEST_SERVICE_STATE

(cd "$build" && ctest --output-on-failure --parallel "$jobs" "$@")

# The demo as the package holds it, beside the package's DLL.
mkdir "$work/package"
(cd "$work/package" && cmake -E tar xf "$package")
wine "$work/package/bin/halvaron-demo.exe" --game-dir "$work/game" --server "127.0.0.1:$port" \
    --service-state "$work/state.txt"
echo "The local service's log: $work/service.log"
echo "The Windows package: $package"
