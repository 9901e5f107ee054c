#!/usr/bin/env bash
# ./tavrel fuzz [--seconds N]: builds the libFuzzer targets of fuzz/ with
# clang, ASan and UBSan in build/fuzz, runs each for N seconds (default 60)
# from its starting corpus, and prints per target the inputs executed and the
# coverage reached (libFuzzer's cov: edges, ft: features). Fails if any
# target crashed, hit a sanitizer report, a time-out or a broken check; the
# input that did it is kept in build/fuzz/artifacts.
set -euo pipefail
TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${TAVREL_FUZZ_BUILD:-$TOP/build/fuzz}
JOBS=${TAVREL_JOBS:-2}
SECONDS_EACH=60
TARGETS=(scenario sx1276_model sx1276_driver)

usage() {
  echo "usage: ./tavrel fuzz [--seconds N]"
}
bad() {
  echo "fuzz: $1" >&2
  usage >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds)
      [ $# -ge 2 ] || bad "--seconds needs a number of seconds"
      SECONDS_EACH=$2
      shift 2
      ;;
    --seconds=*)
      SECONDS_EACH=${1#--seconds=}
      shift
      ;;
    -h | --help)
      usage
      exit 0
      ;;
    *) bad "unknown argument '$1'" ;;
  esac
done
[[ "$SECONDS_EACH" =~ ^[1-9][0-9]{0,8}$ ]] ||
  bad "--seconds: '$SECONDS_EACH' is not a whole number of seconds from 1 to 999999999"

cmake -S "$TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Sanitize \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVREL_FUZZ=ON >/dev/null
cmake --build "$BUILD" -j "$JOBS" --target fuzzers

# New inputs go to a work corpus in the build tree; the starting inputs in the
# repository are only read.
mkdir -p "$BUILD/artifacts"
failed=()
for t in "${TARGETS[@]}"; do
  work=$BUILD/corpus/$t
  log=$BUILD/$t.log
  mkdir -p "$work"
  echo "fuzz: $t for ${SECONDS_EACH} s"
  status=0
  ASAN_OPTIONS=${ASAN_OPTIONS:-abort_on_error=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1} \
    "$BUILD/fuzz/fuzz_$t" -max_total_time="$SECONDS_EACH" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$BUILD/artifacts/$t-" "$work" "$TOP/fuzz/corpus/$t" >"$log" 2>&1 ||
    status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  corp=$(sed -n 's/.* corp: \([0-9]*\/[0-9]*[a-zA-Z]*\).*/\1/p' <<<"$done_line")
  if [ "$status" -eq 0 ]; then
    printf 'fuzz: %-14s %s executions, cov %s, ft %s, corpus %s: ok\n' \
      "$t" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}"
  else
    printf 'fuzz: %-14s FAILED (status %s) after %s executions; log %s\n' \
      "$t" "$status" "${runs:-?}" "$log"
    # The report: from the first sanitizer or check message on.
    grep -n -m1 -E 'ERROR: |runtime error|==[0-9]+==|^(chip model|driver|scenario parser)' "$log" |
      cut -d: -f1 | { read -r first && tail -n "+$first" "$log" | head -40; } || tail -40 "$log"
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]} (inputs in $BUILD/artifacts)" >&2
  exit 1
fi
echo "fuzz: every target ran ${SECONDS_EACH} s without a failure"
