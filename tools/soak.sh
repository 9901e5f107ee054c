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
cd "$TOP"

"$TOP/tavrel" deps >&2
if ! log=$(TAVREL_HOST_BUILD=$BUILD "$TOP/tavrel" build-host tavrel-soak 2>&1); then
  printf '%s\n' "$log" >&2
  echo "tavrel: the build of the soak failed" >&2
  exit 1
fi
# --image without a file: the ARM build's image, built if missing.
args=()
while [ $# -gt 0 ]; do
  args+=("$1")
  if [ "$1" = --image ] && { [ $# -eq 1 ] || [ "${2#--}" != "$2" ]; }; then
    if [ ! -f "$ARM/Tavrel" ]; then
      echo "tavrel: building the ARM image (first run only)..." >&2
      if ! log=$(TAVREL_ARM_BUILD=$ARM "$TOP/tavrel" build-arm 2>&1); then
        printf '%s\n' "$log" >&2
        echo "tavrel: the build of the ARM image failed" >&2
        exit 1
      fi
    fi
    args+=("$ARM/Tavrel")
  fi
  shift
done
exec "$BUILD/tools/tavrel-soak" --out build/soak "${args[@]}"
