#!/usr/bin/env bash
# Builds the benchmarks (Release) and runs them all, then prints the table of ratios that the
# README keeps, with the machine it ran on. Each figure is the median of 5 repetitions, but for
# the benchmarks registered to run once (the idle thread, the broken service). Arguments go to
# every benchmark program after the defaults (for example --benchmark_min_time=0.5 or
# --benchmark_repetitions=9). HALVARON_IDLE_SECONDS sets the idle measurement (default 10 s).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
build=${BENCH_BUILD:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DHALVARON_BUILD_TESTS=OFF \
    -DHALVARON_BUILD_EXAMPLES=OFF -DHALVARON_BUILD_SERVICE=OFF -DHALVARON_BUILD_BENCHMARKS=ON \
    -DHALVARON_TRACK_MEMORY=ON \
    >/dev/null
cmake --build "$build" --parallel
results=$build/bench-results
rm -rf "$results"
mkdir -p "$results"
load_at_start=$(cut -d' ' -f1 /proc/loadavg)
run_directory=$(mktemp -d)  # the library writes its logs where it runs
for program in "$build"/bench/bench_*; do
    [ -x "$program" ] || continue
    name=$(basename "$program")
    echo "== $name"
    (cd "$run_directory" && "$OLDPWD/$program" --benchmark_out="$OLDPWD/$results/$name.json" \
        --benchmark_out_format=json --benchmark_repetitions=5 \
        --benchmark_report_aggregates_only=true "$@" 2>/dev/null | grep -v "^Trying to connect")
done
rm -rf "$run_directory"

python3 - "$results" "$load_at_start" <<'PY'
import json, os, re, sys, glob
results = {}
for path in glob.glob(os.path.join(sys.argv[1], "*.json")):
    with open(path) as f:
        for b in json.load(f)["benchmarks"]:
            # Of the repetitions' aggregates, the median.
            if b.get("run_type") == "aggregate" and b.get("aggregate_name") != "median":
                continue
            # Named without the iteration and repetition counts the registration fixes.
            name = re.sub(r"/(iterations|repeats):\d+", "", b.get("run_name", b["name"]))
            results[name] = b

def get(name, field="real_time"):
    b = results.get(name)
    return None if b is None else b.get(field)

# One row per measurement; `met` is None where the row has no goal to check.
rows = []
def row(what, result, goal="", met=None):
    if result is None:
        result = "n/a"
    elif met is False:
        result += " (not met)"
    rows.append((what, result, goal))

def values(names, field):
    found = [get(name, field) for name in names]
    return None if None in found else found

def joined(numbers, fmt):
    return None if numbers is None else " / ".join(fmt.format(n) for n in numbers)

def below(numbers, limit):
    return None if numbers is None else all(n < limit for n in numbers)

sizes = ("16", "64", "256", "4096")
tracked = values([f"TrackedAgainstMalloc/{size}" for size in sizes], "ratio")
row("tracked new/delete vs malloc/free, 16 / 64 / 256 / 4096 B", joined(tracked, "{:.2f}x"),
    "within 3x up to 256 B", below(tracked and tracked[:3], 3.0))
row("unlabelled new/delete (standard containers) vs malloc/free, 16 / 64 / 256 / 4096 B",
    joined(values([f"UnlabelledAgainstMalloc/{size}" for size in sizes], "ratio"), "{:.2f}x"))
live = [f"TrackedReleaseAmongLiveBlocks/{count}" for count in ("4096", "65536", "262144")]
release = joined(values(live, "tracked_release_ns"), "{:.0f}")
against_free = joined(values(live, "ratio"), "{:.1f}x")
row("release of a tracked block among 4k / 65k / 262k live blocks",
    release and against_free and f"{release} ns ({against_free} a free among as many)")
for direction, label in (("Send", "packet send vs raw zlib + AES"),
                         ("Receive", "packet receive vs raw AES + zlib")):
    ratios = values([f"Packet{direction}AgainstRaw/{size}" for size in ("1024", "65536")],
                    "ratio")
    row(f"{label}, 1 KB / 64 KB", joined(ratios, "{:.2f}x"), "within 1.2x", below(ratios, 1.2))
# The 3x goal is the closed gate's: the call between two turns of the request manager.
for name, state, goal in (("RunCallbacksGateClosed", "gate closed", "within 3x, 0"),
                          ("RunCallbacksGateOpen", "gate open (before log-on)", "")):
    ratio, allocations = get(name, "ratio"), get(name, "allocations_per_call")
    row(f"idle `HalvaronAPI_RunCallbacks`, {state}, vs two `clock_gettime`",
        None if ratio is None else f"{ratio:.2f}x, {allocations:g} allocations", goal,
        None if ratio is None or not goal else ratio < 3.0 and allocations == 0)
parse = "ParseStatisticsList10000Against1000"
row("statistics list, 10,000 vs 1,000 records", joined(values([parse], "ratio"), "{:.2f}x"),
    "about 10x (linear)")
records = get(parse, "records_per_second")
row("statistics list parsing", records and f"{records / 1e6:.2f} M records/s")
largest = "LargestStatisticsListResident"
held, peak = get(largest, "held_mib"), get(largest, "peak_rise_mib")
per_record, list_kb = get(largest, "held_bytes_per_record"), get(largest, "wire_kb")
row("resident memory of the largest list taken in (65,536 records)",
    None if held is None else f"+{peak:.0f} MiB at the peak, +{held:.0f} MiB held "
    f"({per_record:.0f} B a record; its line {list_kb / 1000:.1f} MB)")
tokens = values(["TokenizeShortAnswers", "TokenizeStatisticsList/10000", "TokenizeEscapes"],
                "bytes_per_second")
row("tokenizer: short lines / long quoted list / escapes",
    tokens and joined([t / 1e6 for t in tokens], "{:.0f}") + " MB/s")
idle = values(["ConnectionThreadIdle"], "cpu_percent_of_core")
row("connection thread, library initialised and idle",
    idle and f"{idle[0]:.3f} % of a core", "below 0.1 %", below(idle, 0.1))
bare = values(["ConnectionThreadIdle"], "bare_cpu_percent_of_core")
row("a bare thread sleeping 30 ms per turn (reference)", bare and f"{bare[0]:.3f} % of a core")

stalled = "WorstGameThreadWait"
worst, sealing = get(stalled, "worst_wait_ms"), get(stalled, "worst_sealing_ms")
row("worst game-thread wait, service that stops reading (64 KiB sends)",
    None if worst is None else f"{worst:.0f} ms (compression and encryption: {sealing:.0f} ms)",
    "within 20 ms + 200 ms", None if worst is None else worst <= 220)
slow = "LargeMessageToASteadySlowReader"
slowCases = ["/1024/256", "/4096/1024", "/6144/4096"]
delivery = values([slow + c for c in slowCases], "delivery_vs_size_over_rate")
waits = values([slow + c for c in slowCases], "game_wait_ms")
seals = values([slow + c for c in slowCases], "sealing_ms")
row("large message to a steady slow reader, 1 MiB at 256 KiB/s / 4 MiB at 1 MiB/s / "
    "6 MiB at 4 MiB/s: delivery vs size / rate",
    delivery and joined(delivery, "{:.2f}x") + " (game's wait: " + joined(waits, "{:.0f}") +
    " ms; compression and encryption: " + joined(seals, "{:.0f}") + " ms)",
    "whole; game's wait within 20 ms + 200 ms", delivery and max(waits) <= 220)
lines = "ManyLinesMessage"
rise, wire = get(lines, "peak_rise_mib"), get(lines, "wire_kb")
row("memory peak of one 92 KB message of 7.9 million answer lines",
    None if rise is None else f"+{rise:.0f} MiB ({rise / 64:.1f}x the 64 MiB message bound)",
    "a small multiple of 64 MiB", None if rise is None else rise < 4 * 64)

during = "TransmissionsDuringALongMessage"
lockWait, notSent = get(during, "worst_wait_ms"), get(during, "not_sent")
seconds = get(during, "message_seconds")
row("worst game-thread transmission while that message is handled under the connection's lock",
    None if lockWait is None else
    f"{lockWait:.0f} ms ({notSent:.0f} not sent during its {seconds:.1f} s)",
    "within 20 ms + 200 ms", None if lockWait is None else lockWait <= 220)

cpu = "unknown"
with open("/proc/cpuinfo") as f:
    for line in f:
        if line.startswith("model name"):
            cpu = line.split(":", 1)[1].strip()
            break
nproc = os.cpu_count()
load = os.getloadavg()[0]
print()
print(f"Machine: {cpu}, nproc {nproc}, load average {float(sys.argv[2]):.1f} at the start "
      f"and {load:.1f} at the end of the run")
print("Release build of what ships (production platform layer, memory tracker on); the two "
      "sides of each ratio in alternating rounds of one process.")
print()
print("| measurement | result | goal |")
print("|---|---|---|")
for what, value, goal in rows:
    print(f"| {what} | {value} | {goal} |")
PY
