#!/usr/bin/env bash
# Writes the firmware image to the board's flash through an ST-LINK probe
# (st-flash from Debian's stlink-tools, installed if missing), then resets
# the MCU. Exits non-zero, saying so, when no probe is attached.
# usage: tools/flash.sh [image.bin]
set -euo pipefail

TOP=${TAVREL_TOP:-$(cd "$(dirname "$0")/.." && pwd)}
ARM_BUILD=${TAVREL_ARM_BUILD:-$TOP/build/arm}
FLASH_BASE=0x08000000

if ! command -v st-flash >/dev/null 2>&1; then
  echo "flash: installing stlink-tools" >&2
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq stlink-tools >&2
fi

if [ $# -ge 1 ]; then
  BIN=$1
else
  cmake -S "$TOP" -B "$ARM_BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$TOP/cmake/arm-none-eabi.cmake" >/dev/null
  cmake --build "$ARM_BUILD" >/dev/null
  BIN=$ARM_BUILD/Tavrel.bin
fi
if [ ! -f "$BIN" ]; then
  echo "flash: no image $BIN (the firmware image does not link yet?)" >&2
  exit 1
fi

# st-info lists the probes it finds; none means nothing to write through.
probes=$(st-info --probe 2>&1 || true)
if ! grep -Eq "Found [1-9][0-9]* stlink programmers?" <<<"$probes"; then
  echo "flash: no ST-LINK probe attached (st-info --probe found none); connect the" >&2
  echo "       board's SWD port through an ST-LINK and try again" >&2
  exit 3
fi

echo "flash: writing $BIN ($(stat -c %s "$BIN") bytes) at $FLASH_BASE"
st-flash --reset write "$BIN" "$FLASH_BASE"
