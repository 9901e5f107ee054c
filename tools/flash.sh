#!/usr/bin/env bash
# Writes the firmware image to the board's flash through an ST-LINK probe on
# its SWD port, then resets the MCU:
#  - by default with st-flash (Debian's stlink-tools): the raw image
#    build/arm/Tavrel.bin at 0x08000000;
#  - with --openocd with OpenOCD (Debian's openocd), ST-LINK interface and
#    STM32F1 target configurations: the ELF image build/arm/Tavrel is
#    programmed, verified against the flash, the MCU reset, and OpenOCD exits.
# The tool is installed if missing and the image built if none is given.
# Exits 3, saying so, when no probe is attached; 1 when the writing fails.
# usage: tools/flash.sh [--openocd] [image]
#   image: st-flash takes a raw binary; OpenOCD an ELF, an Intel hex (.hex)
#   or a raw binary (.bin, written at 0x08000000).
set -euo pipefail

TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
ARM_BUILD=${TAVREL_ARM_BUILD:-$TOP/build/arm}
FLASH_BASE=0x08000000

usage() {
  echo "usage: ./tavrel flash [--openocd] [image]" >&2
  exit 2
}

tool=st-flash
image=""
for arg in "$@"; do
  case "$arg" in
    --openocd) tool=openocd ;;
    -h | --help)
      sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) usage ;;
    *)
      [ -z "$image" ] || usage
      image=$arg
      ;;
  esac
done

# install_tool COMMAND PACKAGE: the Debian package, if the command is missing.
install_tool() {
  command -v "$1" >/dev/null 2>&1 && return 0
  "$TOP/tavrel" install "$2"
}

no_probe() {
  echo "flash: no ST-LINK probe attached ($1 found none); connect the" >&2
  echo "       board's SWD port through an ST-LINK and try again" >&2
  exit 3
}

if [ "$tool" = openocd ]; then
  install_tool openocd openocd
else
  install_tool st-flash stlink-tools
fi

if [ -z "$image" ]; then
  cmake -S "$TOP" -B "$ARM_BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/arm-none-eabi.cmake" >/dev/null
  cmake --build "$ARM_BUILD" >/dev/null
  if [ "$tool" = openocd ]; then image=$ARM_BUILD/Tavrel; else image=$ARM_BUILD/Tavrel.bin; fi
fi
if [ ! -f "$image" ]; then
  echo "flash: no image $image (the firmware image does not link yet?)" >&2
  exit 1
fi

if [ "$tool" = openocd ]; then
  # A raw binary needs its address; ELF and Intel hex carry theirs.
  address=""
  case "$image" in *.bin) address=" $FLASH_BASE" ;; esac
  echo "flash: programming $image through OpenOCD"
  log=$(mktemp)
  trap 'rm -f "$log"' EXIT
  status=0
  openocd -f interface/stlink.cfg -f target/stm32f1x.cfg \
    -c "program {$image}$address verify reset exit" 2>&1 | tee "$log" || status=$?
  [ "$status" -eq 0 ] && exit 0
  # The ST-LINK driver's word when it finds no probe on USB.
  if grep -Eqi "open failed|no device found" "$log"; then no_probe "OpenOCD"; fi
  if grep -qi "unable to connect to the target" "$log"; then
    echo "flash: the probe is there but the MCU does not answer on SWD (power, wiring)" >&2
  fi
  echo "flash: OpenOCD could not write the image (its messages are above)" >&2
  exit 1
fi

# st-info lists the probes it finds; none means nothing to write through.
probes=$(st-info --probe 2>&1 || true)
if ! grep -Eq "Found [1-9][0-9]* stlink programmers?" <<<"$probes"; then
  no_probe "st-info --probe"
fi

echo "flash: writing $image ($(stat -c %s "$image") bytes) at $FLASH_BASE"
st-flash --reset write "$image" "$FLASH_BASE"
