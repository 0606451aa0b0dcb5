#!/usr/bin/env bash
# Measures the program against its floors: start-up, frames, memory, sound and CPU.
# Installs what it needs, builds, starts a private X server (1920x1080x24) with openbox
# and a PulseAudio server with a null sink, runs every measurement, prints the report
# and writes it to out/bench-<date>.md (the raw files stay in out/bench-<date>/), and
# stops its servers. Takes about seven minutes.
#
#   scripts/bench.sh [start-up runs (default 7)] [whole runs (default 2)]
#
# TOLVANE_BUILD picks the build directory (default build/); a new one is configured
# as RelWithDebInfo, or as TOLVANE_BENCH_BUILD_TYPE says.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

startups=${1:-7}
wholes=${2:-2}
priority=-10

ensure_packages "${BUILD_PACKAGES[@]}" "${SERVER_PACKAGES[@]}" || exit 1
say "building"
build_tolvane "${TOLVANE_BENCH_BUILD_TYPE:-RelWithDebInfo}" || exit 1
bin="$TOLVANE_BUILD/bench"
program="$TOLVANE_BUILD/tolvane"

trap stop_servers EXIT
trap 'exit 130' INT TERM
start_desktop_servers || exit 1
# Other work on the machine disturbs the figures less when the bench's own servers and
# measured processes come first; program and floors are raised alike.
renice -n "$priority" -p "${STARTED_PIDS[@]}" >/dev/null 2>&1 || say "running at normal priority"

stamp=$(date +%Y%m%d-%H%M%S)
dir="$TOLVANE_ROOT/out/bench-$stamp"
report="$TOLVANE_ROOT/out/bench-$stamp.md"
mkdir -p "$dir"
pack="$SERVER_RUNTIME/pack.bin"
export TOLVANE_BENCH_PRELOAD="$bin/libtolvane-swaptrace.so"

# Runs one measured process: launch <name> [program and arguments]. Environment
# settings for the tracer go before the call.
launch() {
  local name=$1
  shift
  rm -f "$dir/$name.trace"
  TOLVANE_TRACE="$dir/$name.trace" nice -n "$priority" "$bin/tolvane-bench-launch" "$dir/$name.result" 5 \
    "$dir/$name.log" "$@"
}

# The same stripped program with every asset stored as it is: the figure the compressed
# bundle is measured against; and the program that decompresses each asset only when it
# is asked for, with the same bundle, stripped alike.
raw="$bin/tolvane-raw"
sequential="$bin/tolvane-sequential"
say "making the program with the raw bundle, and the one that does not read ahead"
"$TOLVANE_BUILD/tolvane-bundle" --program "$TOLVANE_BUILD/bundle/program" --output "$raw" \
  --manifest "$TOLVANE_BUILD/assets/manifest.txt" || exit 1
objcopy --strip-all "$bin/tolvane-bench-sequential" "$SERVER_RUNTIME/sequential" &&
  "$TOLVANE_BUILD/tolvane-bundle" --program "$SERVER_RUNTIME/sequential" --output "$sequential" \
    --bundle-of "$TOLVANE_BUILD/bundle/assets" || exit 1
echo "size $(stat -c %s "$program") $(stat -c %s "$sequential") $(stat -c %s "$raw")" >"$dir/sizes.txt"

say "making the floor's pack of texture bytes"
"$bin/tolvane-bench-pack" "$program" "$pack" || exit 1

{
  echo "$(date '+%Y-%m-%d %H:%M')"
  echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, $(free -g | awk '/Mem:/{print $2}') GiB, Linux $(uname -r)"
  echo "build: $(grep -m1 CMAKE_BUILD_TYPE: "$TOLVANE_BUILD/CMakeCache.txt" | cut -d= -f2) in $TOLVANE_BUILD"
  echo "display: Xvfb 1920x1080x24 with openbox; sound: PulseAudio null sink through ALSA \"default\""
  echo "priority of the bench's servers and measured processes: nice $priority"
  echo "load average before the runs: $(cut -d' ' -f1-3 /proc/loadavg)"
} >"$dir/machine.txt"

say "in-process benchmarks of the start-up's big steps"
"$bin/tolvane-bench-upload" "$program" --benchmark_out="$dir/upload.txt" --benchmark_out_format=console \
  >/dev/null 2>"$dir/upload.err" || say "the in-process benchmarks failed; see $dir/upload.err"

say "start-up: $startups runs each of the program and its floor, interleaved (and one unmeasured pair first)"
for i in $(seq 0 "$startups"); do
  TOLVANE_TRACE_SWAPS=1 launch "startup-program-$i" "$program"
  TOLVANE_TRACE_SWAPS=1 launch "startup-floor-$i" "$bin/tolvane-bench-floor" "$pack"
done
rm -f "$dir"/startup-*-0.*
grep -m1 -o 'context made: .*' "$dir/startup-floor-1.log" | sed 's/context made: /renderer: /' >>"$dir/machine.txt"

# Start-up of the program beside the same program with the raw bundle, cold (the
# program's file dropped from the page cache first, as after a download) and warm, in
# turn; the evictions' lines say how much of each file was left in the cache.
say "start-up against the raw bundle: $startups runs each of three programs, cold and warm, interleaved (and one unmeasured round first)"
for i in $(seq 0 "$startups"); do
  for kind in compressed sequential raw; do
    file=$program
    [ "$kind" = sequential ] && file=$sequential
    [ "$kind" = raw ] && file=$raw
    "$bin/tolvane-bench-evict" "$file" >>"$dir/evictions.txt"
    TOLVANE_TRACE_SWAPS=1 launch "bundle-cold-$kind-$i" "$file"
    TOLVANE_TRACE_SWAPS=1 launch "bundle-warm-$kind-$i" "$file"
  done
done
rm -f "$dir"/bundle-*-0.*

# Whole runs: the program with a listener on the sink's monitor, then the reference
# loop. The listener starts well before the program, so that the sink has settled on
# the listener's short latency, and stops once the sound has begun, so that its
# wake-ups every 10 ms do not weigh on the program's frames.
for i in $(seq 1 "$wholes"); do
  say "whole run $i of $wholes: the program (77 s), then the reference loop (77 s)"
  fifo="$SERVER_RUNTIME/monitor.fifo"
  rm -f "$fifo" && mkfifo "$fifo"
  "$bin/tolvane-bench-listen" "$dir/whole-program-$i.sound" 100 "$TOLVANE_BUILD/assets/SONG" <"$fifo" &
  listener=$!
  parec -d demo.monitor --format=s16le --rate=44100 --channels=1 --raw --latency-msec=10 >"$fifo" &
  recorder=$!
  sleep 3
  (sleep 10 && kill "$recorder" 2>/dev/null) &
  stopper=$!
  launch "whole-program-$i" "$program"
  kill "$recorder" 2>/dev/null
  wait "$stopper" "$recorder" "$listener" 2>/dev/null
  launch "whole-floor-$i" "$bin/tolvane-bench-floor" "$pack" 77
done
echo "load average after the runs: $(cut -d' ' -f1-3 /proc/loadavg)" >>"$dir/machine.txt"

"$bin/tolvane-bench-report" "$dir" >"$report" || exit 1
cat "$report"
say "report: $report (raw files in $dir)"
