#!/usr/bin/env bash
# Writes the firmware image to the board's flash through an ST-LINK probe on
# its SWD port, then resets the MCU:
#  - by default with st-flash (Debian's stlink-tools): the raw image
#    build/arm/Tavrel.bin at 0x08000000;
#  - with --openocd with OpenOCD (Debian's openocd), ST-LINK interface and
#    STM32F1 target configurations: the ELF image build/arm/Tavrel is
#    programmed, verified against the flash, the MCU reset, and OpenOCD exits.
# The tool is installed if missing and the image built if none is given.
# Exits 3, saying so, when no probe is attached; 1 when the writing fails;
# 2 for a bad option or image.
# usage: tools/flash.sh [--openocd] [image]
#   image: an ARM ELF (its loadable segments, at their addresses), an Intel
#   HEX file (at its addresses) or a raw binary named *.bin (at 0x08000000);
#   its content tells which, and anything else is refused.
set -euo pipefail

TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
ARM_BUILD=${TAVREL_ARM_BUILD:-$TOP/build/arm}
FLASH_BASE=0x08000000

usage() {
  echo "flash: $1" >&2
  echo "usage: ./tavrel flash [--openocd] [image]" >&2
  exit 2
}

tool=st-flash
image=""
for arg in "$@"; do
  case "$arg" in
    --openocd) tool=openocd ;;
    -h | --help)
      sed -n '2,16p' "$0" | sed 's/^# \{0,1\}//'
      exit 0
      ;;
    -*) usage "unknown option '$arg'" ;;
    *)
      [ -z "$image" ] || usage "one image at most ('$image' and '$arg')"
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
  TAVREL_ARM_BUILD=$ARM_BUILD "$TOP/tavrel" build-arm >/dev/null
  if [ "$tool" = openocd ]; then image=$ARM_BUILD/Tavrel; else image=$ARM_BUILD/Tavrel.bin; fi
  if [ ! -f "$image" ]; then
    echo "flash: no image $image (the firmware image does not link yet?)" >&2
    exit 1
  fi
elif [ -d "$image" ]; then
  echo "flash: '$image' is a directory, not an image" >&2
  exit 2
elif [ ! -f "$image" ]; then
  echo "flash: no image $image" >&2
  exit 2
fi

# image_format FILE: elf, ihex or bin from the file's content (and, for a raw
# binary, which has no mark of its own, its name); "" for anything else.
image_format() {
  local head
  head=$(od -An -tx1 -N20 "$1" | tr -d ' \n')
  case "$head" in
    7f454c46*)
      # 32-bit (01), little-endian (01), machine ARM (0x28) at bytes 18-19.
      if [ "${head:8:4}" = 0101 ] && [ "${head:36:4}" = 2800 ]; then echo elf; fi
      return 0
      ;;
  esac
  # Intel HEX: records ":" + hex digit pairs on every line, ending with the
  # end-of-file record.
  if [ "${head:0:2}" = 3a ] &&
    ! LC_ALL=C grep -qvE $'^:([0-9A-Fa-f]{2}){5,}\r?$' "$1" &&
    LC_ALL=C grep -qiE $'^:00000001FF\r?$' "$1"; then
    echo ihex
    return
  fi
  case "$image" in
    *.bin | *.BIN)
      local size
      size=$(stat -c %s "$1")
      if [ "$size" -gt 0 ] && [ "$size" -le $((512 * 1024)) ]; then echo bin; fi
      ;;
  esac
  return 0
}

format=$(image_format "$image")
if [ -z "$format" ]; then
  echo "flash: '$image' is not an ARM ELF, an Intel HEX file or a raw *.bin of 1 byte to 512 KiB" >&2
  exit 2
fi

if [ "$tool" = openocd ]; then
  # A raw binary needs its address; ELF and Intel hex carry theirs.
  address=""
  [ "$format" = bin ] && address=" $FLASH_BASE"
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

case "$format" in
  bin)
    echo "flash: writing $image ($(stat -c %s "$image") bytes) at $FLASH_BASE"
    st-flash --reset write "$image" "$FLASH_BASE"
    ;;
  ihex)
    echo "flash: writing $image (Intel HEX, at its addresses)"
    st-flash --reset --format ihex write "$image"
    ;;
  elf)
    # st-flash writes raw bytes or Intel HEX: the ELF's loadable segments go
    # as Intel HEX, each at its load address.
    install_tool arm-none-eabi-objcopy binutils-arm-none-eabi
    hex=$(mktemp --suffix=.hex)
    trap 'rm -f "$hex"' EXIT
    arm-none-eabi-objcopy -O ihex "$image" "$hex"
    echo "flash: writing the loadable segments of $image (as Intel HEX, at their addresses)"
    st-flash --reset --format ihex write "$hex"
    ;;
esac
