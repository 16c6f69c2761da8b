#!/usr/bin/env bash
# Builds and runs the whole test suite under a sanitizer: "address" (AddressSanitizer with
# UndefinedBehaviorSanitizer) or "thread" (ThreadSanitizer). The library's replacement of the
# global allocation operators is left out there, since the sanitizer brings its own allocator.
set -euo pipefail
cd "$(dirname "$0")/.."
sanitizer=${1:?usage: tools/test-sanitizers.sh address|thread}
shift
"$(dirname "$0")/install-deps.sh"
build=build-$sanitizer
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVARON_SANITIZE="$sanitizer" \
    -DHALVARON_BUILD_BENCHMARKS=OFF -DHALVARON_BUILD_EXAMPLES=OFF
cmake --build "$build" --parallel
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
cd "$build"
ctest --output-on-failure --parallel "$(nproc)" "$@"
