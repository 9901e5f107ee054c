#!/usr/bin/env bash
# ./tavrel soak [--scenarios N] [--seed S] [--image [ELF]] [--jobs N]
# [--shard K/N] [--report FILE], or ./tavrel soak --merge FILE...: plays random air
# scenarios to the firmware on the virtual board and checks each run
# (tools/soak). Builds the soak program quietly (the build's messages go to
# standard error only when it fails), and the ARM image for --image when it
# is missing; a failing scenario is kept in build/soak.
set -euo pipefail
TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
BUILD=${TAVREL_HOST_BUILD:-$TOP/build/host}
ARM=${TAVREL_ARM_BUILD:-$TOP/build/arm}

# --help, once the soak is built, needs no package or build check.
if [ -x "$BUILD/tools/tavrel-soak" ]; then
  for arg in "$@"; do
    case "$arg" in -h | --help) exec "$BUILD/tools/tavrel-soak" --help ;; esac
  done
fi

"$TOP/tavrel" deps >&2
if ! log=$(TAVREL_HOST_BUILD=$BUILD "$TOP/tavrel" build-host tavrel-soak 2>&1); then
  printf '%s\n' "$log" >&2
  echo "tavrel: the build of the soak failed" >&2
  exit 1
fi
# --image without a file: the ARM build's image.
args=()
while [ $# -gt 0 ]; do
  args+=("$1")
  if [ "$1" = --image ] && { [ $# -eq 1 ] || [ "${2#--}" != "$2" ]; }; then
    # Built if missing, brought up to date if not (a no-op check).
    [ -f "$ARM/Tavrel" ] || echo "tavrel: building the ARM image (first run only)..." >&2
    if ! log=$(TAVREL_ARM_BUILD=$ARM "$TOP/tavrel" build-arm 2>&1); then
      printf '%s\n' "$log" >&2
      echo "tavrel: the build of the ARM image failed" >&2
      exit 1
    fi
    args+=("$ARM/Tavrel")
  fi
  shift
done
# The caller's paths (--image ELF) stay the caller's: no change of directory.
# The failing scenarios go to the checkout's build/soak, named so that the
# replay command printed works from where the soak was typed.
out=$TOP/build/soak
[ "$PWD" = "$TOP" ] && out=build/soak
exec "$BUILD/tools/tavrel-soak" --out "$out" ${args[@]+"${args[@]}"}
