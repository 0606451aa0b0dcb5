#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer in a tree of their own, and runs each for the seconds
# given (default 30), two at a time.
#
#   scripts/fuzz.sh [seconds] [target...]     targets: bundle bitmap wave commandline
#
# The corpora grow in <tree>/corpus/<target> from the seeds the build makes. An input
# that fails is saved as <tree>/crashes/<target>/crash-*; once the fault is mended, keep
# it in tests/fuzz/regressions/<target>/, where the replay test runs it in every build.
set -uo pipefail
source "$(dirname "$0")/lib.sh"

FUZZ_SECONDS=${1:-30}
shift || true
FUZZ_TARGETS=("$@")
[ ${#FUZZ_TARGETS[@]} -gt 0 ] || FUZZ_TARGETS=(bundle bitmap wave commandline)
FUZZ_BUILD=${TOLVANE_FUZZ_BUILD:-$TOLVANE_BUILD-fuzz}

ensure_packages "${BUILD_PACKAGES[@]}" clang libclang-rt-14-dev || exit 1

TOLVANE_BUILD=$FUZZ_BUILD configure_tolvane RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ || exit 1
if ! grep -q '^TOLVANE_HAVE_LIBFUZZER:INTERNAL=1' "$FUZZ_BUILD/CMakeCache.txt"; then
  say "clang in $FUZZ_BUILD has no libFuzzer; see $FUZZ_BUILD.configure.log"
  exit 1
fi
# Only the fuzzers and their seeds: the rest of the tree is the gcc build's business.
TOLVANE_BUILD=$FUZZ_BUILD TOLVANE_TARGETS=fuzzers build_tolvane RelWithDebInfo || exit 1

# Runs one fuzzer; its log is <tree>/fuzz-<target>.log.
run_fuzzer() {
  local target=$1
  mkdir -p "$FUZZ_BUILD/corpus/$target" "$FUZZ_BUILD/crashes/$target"
  "$FUZZ_BUILD/tests/fuzz/fuzz_$target" -max_total_time="$FUZZ_SECONDS" -timeout=10 \
    -dict="$TOLVANE_ROOT/tests/fuzz/$target.dict" -artifact_prefix="$FUZZ_BUILD/crashes/$target/" \
    "$FUZZ_BUILD/corpus/$target" "$FUZZ_BUILD/seeds/$target" >"$FUZZ_BUILD/fuzz-$target.log" 2>&1
}

say "fuzzing ${FUZZ_TARGETS[*]} for $FUZZ_SECONDS s each, two at a time"
declare -A PIDS=()
for target in "${FUZZ_TARGETS[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 2 ]; do wait -n; done
  run_fuzzer "$target" &
  PIDS[$target]=$!
done

failed=0
for target in "${FUZZ_TARGETS[@]}"; do
  wait "${PIDS[$target]}"
  code=$?
  log="$FUZZ_BUILD/fuzz-$target.log"
  runs=$(sed -n 's/^Done \([0-9]*\) runs in \([0-9]*\) second.*/\1 inputs in \2 s/p' "$log" | tail -n 1)
  if [ "$code" -eq 0 ]; then
    say "fuzz_$target: ${runs:-?}, no failure"
  else
    failed=$((failed + 1))
    say "fuzz_$target FAILED (exit $code); its input: $(ls "$FUZZ_BUILD/crashes/$target" | head -n 3 | tr '\n' ' ')"
    grep -E -m 20 -A 12 'ERROR: |runtime error|fuzz target:' "$log" >&2
  fi
done
echo "fuzz: $(( ${#FUZZ_TARGETS[@]} - failed )) passed, $failed failed"
[ "$failed" -eq 0 ]
