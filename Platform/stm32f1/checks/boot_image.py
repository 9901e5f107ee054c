#!/usr/bin/env python3
"""Boots the firmware image on an emulated Cortex-M3 (the Unicorn engine)
from its vector table to the hand-over to the radio test application, with a
minimal model of the peripherals: oscillators and PLL ready as soon as they
are enabled, the clock switch following, USART1 always ready to shift a
character out, SPI1 answering 0. Checks that

  - the reset handler, the C library start-up and main run without a fault,
  - the console prints exactly "system start.\\r\\n" before LoRa_Init,
  - nothing asked the (non-existent) heap for memory,
  - the stack stayed inside its 1024 bytes (and reports how deep it went).

usage: boot_image.py <elf>     (exit 77 when the Unicorn engine is missing)
"""

import subprocess
import sys

try:
    from unicorn import (UC_ARCH_ARM, UC_HOOK_CODE, UC_MODE_MCLASS, UC_MODE_THUMB, Uc,
                         UcError)
    from unicorn.arm_const import UC_ARM_REG_PC, UC_ARM_REG_SP
except ImportError:
    print("boot: the Unicorn engine (Debian package python3-unicorn) is not installed; skipped")
    sys.exit(77)

FLASH, FLASH_SIZE = 0x08000000, 512 * 1024
RAM, RAM_SIZE = 0x20000000, 64 * 1024
STACK_SIZE = 1024
PERIPH, PERIPH_SIZE = 0x40000000, 0x30000
SCS, SCS_SIZE = 0xE000E000, 0x1000
RCC_CR, RCC_CFGR = 0x40021000, 0x40021004
USART1_SR, USART1_DR = 0x40013800, 0x40013804
SPI1_SR, SPI1_DR = 0x40013008, 0x4001300C
INSTRUCTION_LIMIT = 5_000_000
EXPECTED = "system start.\r\n"


def symbols(elf):
    table = {}
    for line in subprocess.run(["arm-none-eabi-nm", elf], check=True, capture_output=True,
                               text=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3:
            table[parts[2]] = int(parts[0], 16)
    return table


def main():
    elf = sys.argv[1]
    syms = symbols(elf)
    image = subprocess.run(["arm-none-eabi-objcopy", "-O", "binary", elf, "/dev/stdout"],
                           check=True, capture_output=True).stdout

    uc = Uc(UC_ARCH_ARM, UC_MODE_THUMB | UC_MODE_MCLASS)
    uc.mem_map(FLASH, FLASH_SIZE)
    uc.mem_write(FLASH, image)
    uc.mem_map(RAM, RAM_SIZE)
    uc.mem_write(RAM, b"\xa5" * RAM_SIZE)  # RAM holds garbage after power-up

    registers = {RCC_CR: 0x83}
    console = bytearray()

    def read(uc, offset, size, base):
        address = base + offset
        if address == RCC_CR:
            cr = registers.get(RCC_CR, 0)
            for on, ready in ((1 << 0, 1 << 1), (1 << 16, 1 << 17), (1 << 24, 1 << 25)):
                cr = cr | ready if cr & on else cr & ~ready
            return cr
        if address == RCC_CFGR:
            cfgr = registers.get(RCC_CFGR, 0)
            return (cfgr & ~0xC) | ((cfgr & 0x3) << 2)
        if address == USART1_SR:
            return 0xC0
        if address == SPI1_SR:
            return 0x03
        if address == SPI1_DR:
            return 0
        word = registers.get(address & ~3, 0)
        return (word >> ((address & 3) * 8)) & ((1 << (8 * size)) - 1)

    def write(uc, offset, size, value, base):
        address = base + offset
        if address == USART1_DR:
            console.append(value & 0xFF)
            return
        aligned = address & ~3
        shift = (address & 3) * 8
        mask = ((1 << (8 * size)) - 1) << shift
        registers[aligned] = (registers.get(aligned, 0) & ~mask) | ((value << shift) & mask)

    uc.mmio_map(PERIPH, PERIPH_SIZE, read, PERIPH, write, PERIPH)
    uc.mmio_map(SCS, SCS_SIZE, read, SCS, write, SCS)

    stops = {syms[n]: n for n in ("LoRa_Init", "_Z9LoRa_Initv") if n in syms}
    traps = {syms[n]: n for n in ("Default_Handler", "HardFault_Handler", "Error_Handler",
                                  "NMI_Handler", "BusFault_Handler", "UsageFault_Handler",
                                  "MemManage_Handler") if n in syms}
    state = {"lowest_sp": RAM + STACK_SIZE, "stop": None, "count": 0}

    def on_code(uc, address, size, _):
        state["count"] += 1
        sp = uc.reg_read(UC_ARM_REG_SP)
        state["lowest_sp"] = min(state["lowest_sp"], sp)
        if address in stops or address in traps or state["count"] > INSTRUCTION_LIMIT:
            state["stop"] = stops.get(address) or traps.get(address) or "instruction limit"
            uc.emu_stop()

    uc.hook_add(UC_HOOK_CODE, on_code)
    initial_sp, reset = [int.from_bytes(image[i:i + 4], "little") for i in (0, 4)]
    uc.reg_write(UC_ARM_REG_SP, initial_sp)
    problems = []
    try:
        uc.emu_start(reset | 1, FLASH + FLASH_SIZE)
    except UcError as error:
        pc = uc.reg_read(UC_ARM_REG_PC)
        problems.append(f"the core faulted at {pc:#010x}: {error}")

    text = console.decode("latin-1")
    used = RAM + STACK_SIZE - state["lowest_sp"]
    print(f"boot: stopped at {state['stop']} after {state['count']} instructions")
    print(f"boot: console {text!r}")
    print(f"boot: stack used up to here: {used} of {STACK_SIZE} bytes")
    if state["stop"] not in stops.values():
        problems.append(f"did not reach LoRa_Init (stopped at {state['stop']})")
    if "_Z9LoRa_Initv" in stops.values() and text != EXPECTED:
        problems.append(f"console shows {text!r}, expected {EXPECTED!r}")
    if not text.startswith(EXPECTED):
        problems.append("the banner did not reach USART1")
    if "tavrel_heap_refusals" in syms:
        refusals = int.from_bytes(uc.mem_read(syms["tavrel_heap_refusals"], 4), "little")
        if refusals:
            problems.append(f"the heap was asked for memory {refusals} times")
    if initial_sp != RAM + STACK_SIZE or state["lowest_sp"] < RAM:
        problems.append("the stack left its 1024 bytes")
    for p in problems:
        print("  - " + p)
    print("boot: " + ("FAILED" if problems else "ok"))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
