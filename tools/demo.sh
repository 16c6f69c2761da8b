#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local service on 127.0.0.1, plays one
# demo game session against it, stops the service. Exit code: the demo's.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --parallel

port=${HALVARON_DEMO_PORT:-22052}
work=$(mktemp -d "${TMPDIR:-/tmp}/halvaron-demo-XXXXXX")
state="$work/service-state.txt"
"$build/tools/service/halvaron-service" --port "$port" --state "$state" \
    >"$work/service.log" 2>&1 &
service=$!
stop_service() {
    kill "$service" 2>/dev/null && wait "$service" 2>/dev/null || true
}
trap stop_service EXIT

# Wait until the service listens (at most 10 s).
for _ in $(seq 100); do
    if grep -q "listening" "$work/service.log" 2>/dev/null; then break; fi
    if ! kill -0 "$service" 2>/dev/null; then
        echo "the local service did not start:" >&2
        cat "$work/service.log" >&2
        exit 1
    fi
    sleep 0.1
done

status=0
"$build/examples/demo/halvaron-demo" --library "$build/libhalvaron_client.so" \
    --game-dir "$work/game" --server "127.0.0.1:$port" --service-state "$state" || status=$?
stop_service
trap - EXIT
echo "The local service's log: $work/service.log"
exit $status
