#!/usr/bin/env bash
# ./tavrel lint: static analysis of the firmware (Src, Inc, Test, Radio,
# Board), the platform layer (Platform) and the virtual board's hardware
# model (Sim) with clang-tidy (checks in .clang-tidy) and cppcheck. Prints
# every finding and exits non-zero if there is one.
#
# clang-tidy reads the compile commands of a host configuration made for it
# (build/lint: configured, not built, without link-time optimisation). The
# start-up file is compiled for the MCU only; it is analysed with the
# platform layer's flags.
# usage: tools/lint.sh [files...]   (default: every source and header of those folders)
set -euo pipefail

TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${TAVREL_LINT_BUILD:-$TOP/build/lint}
JOBS=${TAVREL_JOBS:-$(nproc 2>/dev/null || echo 2)}

# The files, named relative to the caller's directory, as paths from the
# checkout (the analysers run there).
files=()
for arg in "$@"; do
  case "$arg" in
    -h | --help)
      sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*)
      echo "lint: unknown option '$arg' (./tavrel lint --help)" >&2
      exit 2
      ;;
  esac
  if [ ! -f "$arg" ]; then
    echo "lint: '$arg' is not a file" >&2
    exit 2
  fi
  path=$(realpath "$arg")
  case "$path" in "$TOP"/*) path=${path#"$TOP"/} ;; esac
  files+=("$path")
done
set -- ${files[@]+"${files[@]}"}
cd "$TOP"

FIRMWARE_DIRS=(Src Inc Test Radio Board Platform)
SIM_DIRS=(Sim)
DEVICE_ONLY=(Platform/stm32f1/startup_stm32f103xe.cpp)

cmake -S "$TOP" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null

if [ $# -gt 0 ]; then
  sources=("$@")
else
  mapfile -t sources < <(find "${FIRMWARE_DIRS[@]}" "${SIM_DIRS[@]}" -name '*.cpp' | sort)
fi

status=0

# ---------------------------------------------------------------- clang-tidy

in_database() {
  python3 - "$BUILD/compile_commands.json" "$@" <<'PY'
import json, os, sys
known = {os.path.realpath(e["file"]) for e in json.load(open(sys.argv[1]))}
for f in sys.argv[2:]:
    print(f"{'db' if os.path.realpath(f) in known else 'device'} {f}")
PY
}

database=()
device=()
while read -r where file; do
  if [ "$where" = db ]; then database+=("$file"); else device+=("$file"); fi
done < <(in_database "${sources[@]}")

echo "lint: clang-tidy on ${#sources[@]} files" >&2
tidy_log=$(mktemp)
trap 'rm -f "$tidy_log"' EXIT
if [ ${#database[@]} -gt 0 ]; then
  printf '%s\n' "${database[@]}" |
    xargs -P "$JOBS" -n 1 clang-tidy -p "$BUILD" --quiet >>"$tidy_log" 2>/dev/null || status=1
fi
for file in "${device[@]}"; do
  case " ${DEVICE_ONLY[*]} " in *" $file "*) ;; *)
    echo "lint: $file is in no build; analysed with the platform layer's flags" >&2 ;;
  esac
  clang-tidy --quiet "$file" -- -std=c++20 -fno-exceptions -fno-rtti -DSTM32F103xE \
    -I Inc -I Platform/include -I Platform/stm32f1 >>"$tidy_log" 2>/dev/null || status=1
done
# Findings only: the summary lines clang-tidy adds are noise here.
grep -E '(warning|error):' "$tidy_log" | sort -u || true

# ---------------------------------------------------------------- cppcheck

echo "lint: cppcheck" >&2
CPPCHECK=(cppcheck --enable=warning,performance,portability --std=c++20 --inline-suppr --quiet
          --error-exitcode=1 --suppress=missingIncludeSystem
          "--template={file}:{line}:{column}: {severity}: {message} [{id}]")
firmware=()
sim=()
for file in "${sources[@]}"; do
  case $file in Sim/*) sim+=("$file") ;; *) firmware+=("$file") ;; esac
done
# The application's radio settings come from the build's configuration: the
# default build's, as its compile command for Test/test.cpp gives them.
mapfile -t radio_settings < <(python3 - "$BUILD/compile_commands.json" <<'PY'
import json, shlex, sys
for e in json.load(open(sys.argv[1])):
    if e["file"].endswith("Test/test.cpp"):
        words = shlex.split(e.get("command", "")) if "command" in e else e["arguments"]
        print("\n".join(w for w in words if w.startswith("-DTAVREL_")))
        break
PY
)
if [ ${#firmware[@]} -gt 0 ]; then
  "${CPPCHECK[@]}" -DSTM32F103xE "${radio_settings[@]}" -I Inc -I Board -I Radio -I Radio/sx1276 -I Test \
    -I Platform/include -I Platform/stm32f1 "${firmware[@]}" || status=1
fi
if [ ${#sim[@]} -gt 0 ]; then
  "${CPPCHECK[@]}" -I Sim/core -I Sim/stm32f1 -I Sim/sx1276 -I Sim/air -I Sim/machine \
    "${sim[@]}" || status=1
fi

if [ $status -eq 0 ]; then
  echo "lint: no findings" >&2
else
  echo "lint: findings above" >&2
fi
exit $status
