#!/usr/bin/env bash
# Measures the capture beside its floor: the whole show captured at 1920x1080 at the
# default step, and the floor (bench/capture_floor.cpp): the same frames drawn by the
# same engine into the same offscreen picture on the same virtual clock, with nothing
# read back and nothing encoded. They run in pairs, one after the other, on a private
# X server, both raised to nice -10 like the other benchmarks. Prints the report and
# writes it to out/bench-capture-<date>.md. A pair takes about five minutes on two cores.
#
#   scripts/bench-capture.sh [pairs (default 2)] [capture options, e.g. --seconds 20]
set -uo pipefail
source "$(dirname "$0")/lib.sh"

pairs=${1:-2}
shift || true
priority=-10

ensure_packages "${BUILD_PACKAGES[@]}" xvfb x11-utils ffmpeg || exit 1
say "building"
build_tolvane "${TOLVANE_BENCH_BUILD_TYPE:-RelWithDebInfo}" || exit 1

trap stop_servers EXIT
trap 'exit 130' INT TERM
start_xvfb || exit 1
export DISPLAY=":$XVFB_NUMBER"
renice -n "$priority" -p "${STARTED_PIDS[@]}" >/dev/null 2>&1 || say "running at normal priority"

stamp=$(date +%Y%m%d-%H%M%S)
dir="$TOLVANE_ROOT/out/bench-capture-$stamp"
report="$TOLVANE_ROOT/out/bench-capture-$stamp.md"
mkdir -p "$dir" || exit 1
load_before=$(cut -d' ' -f1-3 /proc/loadavg)

# Runs one measured command: measure <name> <command...>; appends "wall cpu" (seconds,
# the processor time of the command and every process it waited for) to <name>.times
# and returns the command's exit status.
measure() {
  local name=$1 start end status
  shift
  start=$(date +%s.%N)
  TIMEFORMAT='%U %S'
  { time nice -n "$priority" "$@" >"$dir/$name.log" 2>"$dir/$name.err"; } 2>"$dir/$name.time"
  status=$?
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" '{ printf "%.2f %.2f\n", b - a, $1 + $2 }' "$dir/$name.time" >>"$dir/$name.times"
  return "$status"
}

for i in $(seq 1 "$pairs"); do
  say "pair $i of $pairs: the capture, then its floor"
  measure capture "$TOLVANE_BUILD/capture/tolvane-capture" --out "$dir/capture-$i.mp4" "$@" ||
    { say "the capture failed; see $dir/capture.err"; exit 1; }
  measure floor "$TOLVANE_BUILD/bench/tolvane-bench-capture-floor" "$@" ||
    { say "the floor failed; see $dir/floor.err"; exit 1; }
  cp "$dir/capture.err" "$dir/capture-$i.err"
done

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
capture_wall=$(cut -d' ' -f1 "$dir/capture.times" | median)
floor_wall=$(cut -d' ' -f1 "$dir/floor.times" | median)
capture_cpu=$(cut -d' ' -f2 "$dir/capture.times" | median)
floor_cpu=$(cut -d' ' -f2 "$dir/floor.times" | median)
show=$(awk '/duration/ { print $2; exit }' "$dir/capture.err")
frames=$(awk '/duration/ { print $4; exit }' "$dir/capture.err")
size=$(awk '/  size/ { print $2, $3; exit }' "$dir/capture.err")
ratios=$(paste -d' ' "$dir/capture.times" "$dir/floor.times" | awk '{ printf "%s%.2f", (NR > 1 ? ", " : ""), $1 / $3 }')

{
  echo "# Capture against its floor, $(date '+%Y-%m-%d %H:%M')"
  echo
  echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ //'), $(nproc) cores, Linux $(uname -r)"
  echo "options: ${*:-(defaults: 1920x1080, a frame every 16 ms, the whole show)}; $frames frames, $show s of video, $size"
  echo "load average before: $load_before; after: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo
  echo "| Figure (median of $pairs) | Capture | Floor | Ratio | Bar |"
  echo "|---|---|---|---|---|"
  awk -v c="$capture_wall" -v f="$floor_wall" 'BEGIN { printf "| Wall time | %.1f s | %.1f s | %.2f | ≤ 1.3 |\n", c, f, c / f }'
  awk -v c="$capture_wall" -v s="$show" 'BEGIN { printf "| Wall time against the show'"'"'s length | %.1f s | %.3f s | %.2f | ≤ 2 |\n", c, s, c / s }'
  awk -v c="$capture_cpu" -v f="$floor_cpu" 'BEGIN { printf "| Processor time (with ffmpeg) | %.1f s | %.1f s | %.2f | |\n", c, f, c / f }'
  echo
  echo "Wall-time ratio of each pair: $ratios"
} >"$report"
cat "$report"
say "report: $report (logs in $dir)"
