#!/usr/bin/env bash
# The song stored as FLAC against the song stored by zstd: the program as built beside
# the same program with its bundle written again without FLAC (the bundle tool's
# --no-flac, at the build's level), side by side. Their sizes and the song's stored size,
# then the start-up from the exec to the end of the first swap, warm and cold (the
# program's file dropped from the page cache just before), and the song's step of it
# (from "found resource SONG" to the sound device's set-up), the runs of the two
# interleaved, as scripts/bench.sh measures it. Prints medians and ratios and writes them
# to out/bench-song-<date>.md (the raw files stay in out/bench-song-<date>/).
#
#   scripts/bench-song.sh [runs of each (default 9)] [--previous SONG.wav] [--previous-level N]
#
# --previous: the second program carries that song instead of the build's (an earlier
# build's build/assets/SONG), stored as the build before FLAC stored it: the build's song
# by FLAC against the previous song, side by side. --previous-level: the second program's
# assets at that zstd level instead of the build's (an earlier build's level).
set -uo pipefail
source "$(dirname "$0")/lib.sh"

runs=9 previous="" previous_level=""
while [ $# -gt 0 ]; do
  case $1 in
    --previous) previous=${2:?--previous needs a WAV file}; shift 2 ;;
    --previous-level) previous_level=${2:?--previous-level needs a zstd level}; shift 2 ;;
    *) runs=$1; shift ;;
  esac
done
priority=-10

ensure_packages "${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" python3 || exit 1
say "building"
TOLVANE_TARGETS="tolvane-show tolvane-bench-launch tolvane-swaptrace tolvane-bench-evict tolvane-bench-upload" \
  build_tolvane RelWithDebInfo || exit 1
bin=$TOLVANE_BUILD/bench

stamp=$(date +%Y%m%d-%H%M%S)
dir=$TOLVANE_ROOT/out/bench-song-$stamp
report=$TOLVANE_ROOT/out/bench-song-$stamp.md
mkdir -p "$dir/flac" "$dir/zstd"
# Each program in a folder of its own, as it writes its temporary files beside itself.
cp "$TOLVANE_BUILD/tolvane" "$dir/flac/tolvane"
level=$(sed -n 's/^TOLVANE_BUNDLE_LEVEL:STRING=//p' "$TOLVANE_BUILD/CMakeCache.txt")
level=${previous_level:-${level:-18}}
say "writing the program with the song by zstd (level $level)"
manifest=$TOLVANE_BUILD/assets/manifest.txt
if [ -n "$previous" ]; then
  say "the second program carries the previous song, $previous"
  sed "s|^SONG=.*|SONG=$(realpath "$previous")|" "$manifest" >"$dir/previous-manifest.txt"
  manifest=$dir/previous-manifest.txt
  echo "the second program (\"zstd\") carries the previous song, $previous" >"$dir/machine.txt"
fi
echo "the second program's assets at zstd level $level" >>"$dir/machine.txt"
"$TOLVANE_BUILD/tolvane-bundle" --program "$TOLVANE_BUILD/bundle/program" --output "$dir/zstd/tolvane" \
  --level "$level" --no-flac --manifest "$manifest" || exit 1

trap stop_servers EXIT
trap 'exit 130' INT TERM
start_desktop_servers || exit 1
renice -n "$priority" -p "${STARTED_PIDS[@]}" >/dev/null 2>&1 || say "running at normal priority"
export TOLVANE_BENCH_PRELOAD="$bin/libtolvane-swaptrace.so"

echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/machine.txt"
say "reading the song out of each program's bundle, in process"
for kind in flac zstd; do
  "$bin/tolvane-bench-upload" "$dir/$kind/tolvane" --benchmark_filter=BM_DecodeSong \
    --benchmark_out="$dir/decode-$kind.txt" --benchmark_out_format=console >/dev/null 2>&1 ||
    say "the song's benchmark failed on the $kind program"
done
say "start-up: $runs runs of each program, warm and cold, interleaved (and one unmeasured round first)"
for i in $(seq 0 "$runs"); do
  for kind in flac zstd; do
    for cache in cold warm; do
      [ "$cache" = cold ] && "$bin/tolvane-bench-evict" "$dir/$kind/tolvane" >>"$dir/evictions.txt"
      name=$cache-$kind-$i
      TOLVANE_TRACE="$dir/$name.trace" TOLVANE_TRACE_SWAPS=1 nice -n "$priority" "$bin/tolvane-bench-launch" \
        "$dir/$name.result" 5 "$dir/$name.log" "$dir/$kind/tolvane"
    done
  done
done
rm -f "$dir"/*-0.*
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/machine.txt"

python3 - "$dir" "$runs" >"$report" <<'EOF'
import os, statistics, struct, sys
directory, runs = sys.argv[1], int(sys.argv[2])

def fields(path):
    values = {}
    for line in open(path, errors="replace"):
        parts = line.split()
        if len(parts) >= 2 and parts[0] not in values:
            values[parts[0]] = parts[1]
    return values

def line_time(path, text):
    for line in open(path, errors="replace"):
        if text in line:
            return int(line.split()[0])
    return None

def song_storage(program):
    data = open(program, "rb").read()
    start, size = struct.unpack_from("<QQ", data, len(data) - 24)
    count = struct.unpack_from("<I", data, start + 8)[0]
    at = start + 16
    for _ in range(count):
        length, _, _, storage, _, stored, content, _ = struct.unpack_from("<IIIIQQQQ", data, at)
        name = data[at + 48:at + 48 + length].decode()
        if name == "SONG":
            return storage, stored, content
        at += 48 + length
    return None

ms = lambda ns: f"{ns / 1e6:.1f} ms"
print(f"# The song stored as FLAC against zstd ({runs} runs of each, interleaved)\n")
print(open(os.path.join(directory, "machine.txt")).read())
kinds = {"flac": "FLAC", "zstd": "zstd"}
print("| Figure | Song by FLAC | Song by zstd | Ratio FLAC / zstd |\n|---|---|---|---|")
sizes = {k: os.path.getsize(os.path.join(directory, k, "tolvane")) for k in kinds}
songs = {k: song_storage(os.path.join(directory, k, "tolvane")) for k in kinds}
print(f"| Song, stored bytes of its bytes | {songs['flac'][1]} of {songs['flac'][2]} (storage {songs['flac'][0]}) | "
      f"{songs['zstd'][1]} of {songs['zstd'][2]} (storage {songs['zstd'][0]}) | {songs['flac'][1] / songs['zstd'][1]:.3f} |")
print(f"| Size of the program file | {sizes['flac']} | {sizes['zstd']} | {sizes['flac'] / sizes['zstd']:.3f} |")
def decode_time(kind):
    path = os.path.join(directory, f"decode-{kind}.txt")
    for line in open(path, errors="replace") if os.path.exists(path) else []:
        if line.startswith("BM_DecodeSong"):
            return line.split()[1:3]
    return ["?", ""]
times = {k: decode_time(k) for k in kinds}
print(f"| Reading the song out of the bundle, in process (mean of 9) | {' '.join(times['flac'])} | "
      f"{' '.join(times['zstd'])} | |")
rounds = {}
for cache in ("warm", "cold"):
    start, song = {}, {}
    for kind in kinds:
        start[kind], song[kind] = [], []
        for i in range(1, runs + 1):
            name = os.path.join(directory, f"{cache}-{kind}-{i}")
            result, trace = fields(name + ".result"), fields(name + ".trace")
            start[kind].append(int(trace["swap"]) - int(result["exec_ns"]))
            found = line_time(name + ".log", 'found resource "SONG"')
            ready = line_time(name + ".log", "ALSA setup done")
            song[kind].append(ready - found)
    for label, values in ((f"Start-up to the first swap, {cache}", start), (f"Song and sound device, {cache}", song)):
        f, z = statistics.median(values["flac"]), statistics.median(values["zstd"])
        print(f"| {label} | {ms(f)} | {ms(z)} | {f / z:.3f} |")
    rounds[cache] = ", ".join(f"{a / 1e6:.0f} / {b / 1e6:.0f}" for a, b in zip(start["flac"], start["zstd"]))
print()
for cache, text in rounds.items():
    print(f"Start-up rounds, {cache}, FLAC / zstd in ms: {text}.\n")
EOF
cat "$report"
say "report: $report (raw files in $dir)"
