#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all, then prints the table of ratios that the
# README keeps, with the machine it ran on. Arguments go to every benchmark program
# (for example --benchmark_min_time=0.5). HALVARON_IDLE_SECONDS sets the idle measurement
# (default 10 s).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVARON_BUILD_TESTS=OFF \
    -DHALVARON_BUILD_EXAMPLES=OFF -DHALVARON_BUILD_SERVICE=OFF -DHALVARON_BUILD_BENCHMARKS=ON \
    >/dev/null
cmake --build "$build" --parallel
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
run_directory=$(mktemp -d)  # the library writes its logs where it runs
for program in "$build"/bench/bench_*; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    echo "== $name"
    (cd "$run_directory" && "$OLDPWD/$program" --benchmark_out="$OLDPWD/$results/$name.json" \
        --benchmark_out_format=json "$@" 2>/dev/null | grep -v "^Trying to connect")
done
rm -rf "$run_directory"

python3 - "$results" <<'PY'
import json, os, sys, glob, subprocess
results = {}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            results[b["name"]] = b

def get(name, field="real_time"):
    b = results.get(name)
    return None if b is None else b.get(field)

def ratio(a, b, field="real_time"):
    x, y = get(a, field), get(b, field)
    return None if x is None or not y else x / y

rows = []
def row(what, value, fmt, goal=""):
    rows.append((what, "n/a" if value is None else fmt.format(value), goal))

for size in ("16", "64", "256", "4096"):
    row(f"tracked new/delete vs malloc/free, {size} B",
        get(f"TrackedAgainstMalloc/{size}", "ratio"), "{:.2f}x")
for size in ("1024", "65536"):
    row(f"packet send vs raw zlib+AES, {size} B", ratio(f"PacketSend/{size}", f"RawSend/{size}"),
        "{:.2f}x")
    row(f"packet receive vs raw AES+zlib, {size} B",
        ratio(f"PacketReceive/{size}", f"RawReceive/{size}"), "{:.2f}x")
row("RunCallbacks idle vs two clock reads",
    ratio("RunCallbacksWithNothingToDo", "TwoClockReads", "cpu_time"), "{:.2f}x", "< 3x")
row("statistics list 10,000 vs 1,000 records",
    ratio("ParseStatisticsList/10000", "ParseStatisticsList/1000", "cpu_time"), "{:.2f}x",
    "about 10x (linear)")
b = results.get("ParseStatisticsList/10000")
row("statistics list, records per second",
    None if b is None else b.get("items_per_second") / 1e6, "{:.2f} M/s")
for name, label in (("TokenizeShortAnswers", "short answer lines"),
                    ("TokenizeStatisticsList/10000", "long quoted list"),
                    ("TokenizeEscapes", "escapes in quotes")):
    b = results.get(name)
    row(f"tokenizer, {label}", None if b is None else b.get("bytes_per_second") / 1e6,
        "{:.0f} MB/s")
idle = [n for n in results if n.startswith("ConnectionThreadIdle")]
bare = [n for n in results if n.startswith("BareSleepingThread")]
row("connection thread idle, % of a core",
    get(idle[0], "cpu_percent_of_core") if idle else None, "{:.3f} %", "< 0.1 %")
row("bare thread sleeping 30 ms per turn, % of a core",
    get(bare[0], "cpu_percent_of_core") if bare else None, "{:.3f} %", "(reference)")

cpu = "unknown"
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
nproc = os.cpu_count()
load = os.getloadavg()[0]
print()
print(f"Machine: {cpu}, nproc {nproc}, load average {load:.1f} at the end of the run")
print()
print("| measurement | result | goal |")
print("|---|---|---|")
for what, value, goal in rows:
    print(f"| {what} | {value} | {goal} |")
PY
