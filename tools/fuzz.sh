#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer),
# replays the seed corpus and the kept inputs of past faults, then fuzzes each target for a
# bounded time. A crash, a leak, a time-out or a failed check makes the script fail.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_BUILD     build directory (default build-fuzz)
#   arguments      the targets to run (default: every tests/fuzz/fuzz_*.cpp)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$(pwd)
seconds=${FUZZ_SECONDS:-60}
build=${FUZZ_BUILD:-build-fuzz}

"$source_dir/tools/install-deps.sh"
"$source_dir/tools/install-deps.sh" clang libclang-rt-dev  # clang with its libFuzzer runtime

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DHALVARON_FUZZ=ON \
    -DHALVARON_BUILD_TESTS=OFF -DHALVARON_BUILD_BENCHMARKS=OFF -DHALVARON_BUILD_EXAMPLES=OFF \
    -DHALVARON_BUILD_SERVICE=OFF >/dev/null

if [ $# -gt 0 ]; then
    targets=("$@")
else
    targets=()
    for source in tests/fuzz/fuzz_*.cpp; do
        targets+=("$(basename "$source" .cpp)")
    done
fi
cmake --build "$build" --parallel --target "${targets[@]}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The corpus replay first: seeds and the inputs of faults found earlier.
ctest --test-dir "$build/tests/fuzz" -L fuzz --output-on-failure -R "$(IFS='|'; echo "${targets[*]}")"

failed=()
for target in "${targets[@]}"; do
    corpus=${target#fuzz_}
    work=$source_dir/$build/fuzz-runs/$target
    rm -rf "$work"
    mkdir -p "$work/corpus"
    echo "== $target: ${seconds} s"
    # New inputs go to the work corpus; the seeds in the repository stay as they are.
    if ! (cd "$work" && "$source_dir/$build/tests/fuzz/$target" -max_total_time="$seconds" \
            -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/" \
            "$work/corpus" "$source_dir/tests/fuzz/corpus/$corpus" >"$work/log.txt" 2>&1); then
        tail -n 60 "$work/log.txt"
        echo "== $target FAILED; the input is kept under $work"
        failed+=("$target")
    else
        grep -E "^stat::number_of_executed_units|^Done" "$work/log.txt" || true
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "fuzzing found faults in: ${failed[*]}"
    exit 1
fi
echo "fuzzing: no faults in ${targets[*]}"
