#!/usr/bin/env bash
# ./tavrel run [options]: runs the firmware on the virtual board. Installs
# missing packages, (re)builds the runner quietly, then hands over to it; the
# build's messages go to standard error only when it fails, so that standard
# output carries nothing but the runner's own output (see --raw).
set -euo pipefail
TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${TAVREL_HOST_BUILD:-$TOP/build/host}
RUNNER=$BUILD/tools/tavrel-run

# --help, once the runner is built, needs no package or build check.
if [ -x "$RUNNER" ]; then
  for arg in "$@"; do
    case "$arg" in -h | --help) exec "$RUNNER" --help ;; esac
  done
fi

# The package check, unless its record (see ./tavrel) is newer than both the
# package database and the package lists.
stamp=$TOP/build/.packages-installed
if ! { [ -f "$stamp" ] && [ "$stamp" -nt /var/lib/dpkg/status ] && [ "$stamp" -nt "$TOP/tavrel" ]; }; then
  "$TOP/tavrel" deps >&2
fi
if [ ! -x "$RUNNER" ]; then
  echo "tavrel: building the virtual board (first run only, takes a few minutes)..." >&2
fi
# A configured tree: ninja alone decides what to rebuild (it re-runs CMake
# itself when the configuration's inputs changed); else the full set-up.
if [ -f "$BUILD/build.ninja" ] && command -v ninja >/dev/null; then
  build=(ninja -C "$BUILD" tavrel-run)
else
  build=(env TAVREL_HOST_BUILD="$BUILD" "$TOP/tavrel" build-host tavrel-run)
fi
if ! log=$("${build[@]}" 2>&1); then
  printf '%s\n' "$log" >&2
  echo "tavrel: the build of the runner failed" >&2
  exit 1
fi
# --image without a file, and --boards, run the ARM build's image: build it
# if it is missing or out of date.
ARM=${TAVREL_ARM_BUILD:-$TOP/build/arm}
args=("$@")
default_image=false image_file=false
for i in "${!args[@]}"; do
  next=${args[$((i + 1))]:-}
  case ${args[$i]} in
    --image)
      if [ -z "$next" ] || [ "${next#--}" != "$next" ]; then default_image=true; else image_file=true; fi
      ;;
    --boards) default_image=true ;;
  esac
done
# A built image is brought up to date too (a no-op check when nothing changed).
if $default_image && ! $image_file; then
  [ -f "$ARM/Tavrel" ] || echo "tavrel: building the ARM image (first run only)..." >&2
  if [ -f "$ARM/build.ninja" ] && command -v ninja >/dev/null; then
    build=(ninja -C "$ARM")
  else
    build=(env TAVREL_ARM_BUILD="$ARM" "$TOP/tavrel" build-arm)
  fi
  if ! log=$("${build[@]}" 2>&1); then
    printf '%s\n' "$log" >&2
    echo "tavrel: the build of the ARM image failed" >&2
    exit 1
  fi
fi
export TAVREL_ARM_BUILD=$ARM
exec "$RUNNER" "$@"
