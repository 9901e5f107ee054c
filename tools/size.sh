#!/usr/bin/env bash
# Flash and RAM use of the firmware image: builds the ARM image if needed,
# then prints the use by section and region and the largest symbols.
# usage: tools/size.sh [number of symbols to list, default 20]
set -euo pipefail

TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
ARM_BUILD=${TAVREL_ARM_BUILD:-$TOP/build/arm}
COUNT=20
case $# in
  0) ;;
  1)
    case "$1" in
      -h | --help)
        sed -n '2,4p' "$0" | sed 's/^# \{0,1\}//'
        exit 0
        ;;
    esac
    if ! [[ "$1" =~ ^[0-9]{1,6}$ ]]; then
      echo "size: '$1' is not a number of symbols (0 to 999999)" >&2
      exit 2
    fi
    COUNT=$1
    ;;
  *)
    echo "size: one argument at most, the number of symbols (./tavrel size --help)" >&2
    exit 2
    ;;
esac
FLASH_SIZE=$((512 * 1024))
RAM_SIZE=$((64 * 1024))

# Configured once; from then on a no-op check when nothing changed.
TAVREL_ARM_BUILD=$ARM_BUILD "$TOP/tavrel" build-arm >/dev/null

IMAGE=$ARM_BUILD/Tavrel
if [ ! -f "$IMAGE" ]; then
  echo "size: no firmware image in $ARM_BUILD" >&2
  exit 1
fi

echo "image: $IMAGE"
echo
echo "section             address     size  region"
# Allocated sections only; .data occupies RAM and, for its initial values, flash.
flash=0
ram=0
while read -r name type addr size flags; do
  addr=$((16#$addr))
  size=$((16#$size))
  case $flags in *A*) ;; *) continue ;; esac
  [ "$size" -eq 0 ] && continue
  if [ "$addr" -ge $((0x20000000)) ]; then
    ram=$((ram + size))
    if [ "$type" = NOBITS ]; then
      region="RAM"
    else
      region="RAM + flash (initial values)"
      flash=$((flash + size))
    fi
  else
    region="flash"
    flash=$((flash + size))
  fi
  printf "%-18s 0x%08x %7d  %s\n" "$name" "$addr" "$size" "$region"
done < <(arm-none-eabi-readelf -S -W "$IMAGE" |
         sed -n 's/^ *\[ *[0-9]*\] *\([^ ]*\) *\([^ ]*\) *\([0-9a-f]*\) *[0-9a-f]* *\([0-9a-f]*\) *[0-9a-f]* *\([A-Z]*\).*/\1 \2 \3 \4 \5/p')
printf "\nflash: %7d of %7d bytes (%d.%d%%)\n" "$flash" "$FLASH_SIZE" \
  $((flash * 100 / FLASH_SIZE)) $((flash * 1000 / FLASH_SIZE % 10))
printf "RAM:   %7d of %7d bytes (%d.%d%%), including the 1024-byte stack; no heap\n" \
  "$ram" "$RAM_SIZE" $((ram * 100 / RAM_SIZE)) $((ram * 1000 / RAM_SIZE % 10))

echo
echo "largest symbols (flash: T/t code, R/r constants; RAM: D/d data, B/b zeroed):"
# awk, not head: it reads nm's output to the end, so that nm is not killed by
# SIGPIPE (which pipefail would turn into the script's status).
arm-none-eabi-nm -S --size-sort -r -C "$IMAGE" | awk -v n="$COUNT" 'NR <= n' |
  while read -r _ size kind name; do
    printf "%7d  %s  %s\n" "$((16#$size))" "$kind" "$name"
  done
