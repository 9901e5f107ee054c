#!/usr/bin/env python3
"""Checks on the linked STM32F103xE firmware image, run by CTest in the ARM
build tree. Each check reads the ELF file (and its .map) with the GNU ARM
binutils and exits non-zero with a list of findings when the image is wrong.

  check_image.py vectors <elf>        vector table entries
  check_image.py sections <elf>       section placement in flash and RAM
  check_image.py heap <elf>           no heap code and no C library stdio linked
  check_image.py no-exceptions <elf>  no exception handling, RTTI or unwind tables
  check_image.py budget <elf> --flash-max N --ram-max N
"""

import argparse
import re
import struct
import subprocess
import sys
import tempfile

FLASH_START, FLASH_SIZE = 0x08000000, 512 * 1024
RAM_START, RAM_SIZE = 0x20000000, 64 * 1024
STACK_SIZE = 1024
DEVICE_IRQS = 60

SYSTEM_VECTORS = [
    "Reset_Handler", "NMI_Handler", "HardFault_Handler", "MemManage_Handler",
    "BusFault_Handler", "UsageFault_Handler", None, None, None, None,
    "SVC_Handler", "DebugMon_Handler", None, "PendSV_Handler", "SysTick_Handler",
]
EXTI_VECTORS = {6: "EXTI0_IRQHandler", 7: "EXTI1_IRQHandler", 8: "EXTI2_IRQHandler",
                9: "EXTI3_IRQHandler", 10: "EXTI4_IRQHandler"}

# The image links no heap code and none of the C library's stdio: the console
# has its own formatter (console.cpp), and nothing allocates. From the C
# library it takes memory copy and fill, and libgcc's helpers.
HEAP_PATTERN = re.compile(r"^(_?_?(malloc|free|calloc|realloc|memalign|sbrk)\w*|"
                          r"_(malloc|free|calloc|realloc|memalign|sbrk)_r|"
                          r"_malloc_usable_size_r|__malloc_\w+|_Zn[wa]\w*|_Zd[la]\w*)$")
STDIO_PATTERN = re.compile(r"^(_?_?v?f?i?printf\w*|_v\w*printf_r|_?_?\w*puts\w*|"
                           r"__s(fvwrite|init|fp|flush|wsetup|wbuf|makebuf|whatbuf|read|write|"
                           r"seek|close)\w*|_?_?s?f?write_r|_fflush_r|fflush|_fwalk\w*|"
                           r"_impure_\w+|__sf|__sf_fake\w*|_write|_read|_lseek|_close|_fstat|"
                           r"_isatty)$")

EH_SYMBOLS = re.compile(r"^(__cxa_(throw|begin_catch|end_catch|allocate_exception|rethrow|"
                        r"call_unexpected)|__gxx_personality_\w+|_Unwind_\w+|"
                        r"__aeabi_unwind_cpp_pr\d|__gnu_unwind_\w+|_ZTI\w+|_ZTS\w+|"
                        r"_ZTVN10__cxxabiv\w+|__cxa_pure_virtual_unused)$")
EH_SECTIONS = (".ARM.exidx", ".ARM.extab", ".eh_frame", ".gcc_except_table", ".eh_frame_hdr")


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    """name -> (address, size, type) of the defined symbols."""
    table = {}
    for line in run("arm-none-eabi-nm", "-S", elf).splitlines():
        parts = line.split()
        if len(parts) == 4:
            address, size, kind, name = parts
            table[name] = (int(address, 16), int(size, 16), kind)
        elif len(parts) == 3 and parts[1] not in ("U", "w", "v"):
            table[parts[2]] = (int(parts[0], 16), 0, parts[1])
    return table


def sections(elf):
    """name -> dict(addr, size, type, flags) from the section headers."""
    table = {}
    for line in run("arm-none-eabi-readelf", "-S", "-W", elf).splitlines():
        m = re.match(r"\s*\[\s*\d+\]\s+(\S+)\s+(\S+)\s+([0-9a-f]{8})\s+[0-9a-f]+\s+([0-9a-f]+)"
                     r"\s+\S+\s+(\S*)", line)
        if m:
            table[m.group(1)] = {"addr": int(m.group(3), 16), "size": int(m.group(4), 16),
                                 "type": m.group(2), "flags": m.group(5)}
    return table


def load_addresses(elf):
    """section name -> load address (LMA) from the section list."""
    table = {}
    for line in run("arm-none-eabi-objdump", "-h", elf).splitlines():
        parts = line.split()
        if len(parts) >= 6 and parts[0].isdigit():
            table[parts[1]] = int(parts[4], 16)
    return table


def in_flash(address, size=0):
    return FLASH_START <= address and address + size <= FLASH_START + FLASH_SIZE


def in_ram(address, size=0):
    return RAM_START <= address and address + size <= RAM_START + RAM_SIZE


def finish(name, problems, notes=()):
    for note in notes:
        print(note)
    if problems:
        print(f"{name}: FAILED")
        for p in problems:
            print("  - " + p)
        return 1
    print(f"{name}: ok")
    return 0


# ---------------------------------------------------------------- checks

def check_vectors(elf):
    problems = []
    syms = symbols(elf)
    if "__Vectors" not in syms:
        return finish("vectors", ["no __Vectors symbol"])
    address, size, _ = syms["__Vectors"]
    entries = 1 + len(SYSTEM_VECTORS) + DEVICE_IRQS
    if address != FLASH_START:
        problems.append(f"__Vectors at {address:#010x}, not at the start of flash")
    if size != entries * 4:
        problems.append(f"__Vectors is {size} bytes, expected {entries * 4}")
    with tempfile.NamedTemporaryFile() as raw:
        run("arm-none-eabi-objcopy", "-O", "binary", "-j", ".isr_vector", elf, raw.name)
        data = raw.read()
    if len(data) < entries * 4:
        return finish("vectors", problems + [f".isr_vector holds {len(data)} bytes only"])
    words = struct.unpack(f"<{entries}I", data[:entries * 4])

    stack_top = syms.get("_estack", (None,))[0]
    stack_bottom = syms.get("_sstack", (None,))[0]
    if words[0] != stack_top:
        problems.append(f"entry 0 (initial SP) {words[0]:#010x} is not _estack")
    if stack_top is None or stack_bottom is None or stack_top - stack_bottom != STACK_SIZE:
        problems.append("the initial SP is not the top of a 1024-byte stack")

    by_address = {}
    for name, (addr, _, kind) in syms.items():
        if kind in "Tt":
            by_address.setdefault(addr, []).append(name)

    def expect(index, name):
        value = words[index]
        if name is None:
            if value != 0:
                problems.append(f"entry {index} is reserved but holds {value:#010x}")
            return
        if name not in syms:
            problems.append(f"entry {index}: {name} is not in the image")
            return
        if value & 1 == 0:
            problems.append(f"entry {index} ({name}) lacks the Thumb bit")
        if value & ~1 != syms[name][0]:
            names = ", ".join(by_address.get(value & ~1, ["?"]))
            problems.append(f"entry {index} should be {name}, points to {names}")

    for i, name in enumerate(SYSTEM_VECTORS, start=1):
        expect(i, name)
    for irq in range(DEVICE_IRQS):
        expect(16 + irq, EXTI_VECTORS.get(irq, "Default_Handler"))

    # The firmware's handlers are its own, not the default one under another name.
    default = syms.get("Default_Handler", (None,))[0]
    for name in [n for n in SYSTEM_VECTORS if n] + list(EXTI_VECTORS.values()):
        if name in syms and syms[name][0] == default:
            problems.append(f"{name} is the default handler")
    # The default handler stops: its first instruction branches to itself.
    if default is not None:
        listing = run("arm-none-eabi-objdump", "-d", "--disassemble=Default_Handler", elf)
        first = re.search(r"^\s*([0-9a-f]+):\s+[0-9a-f ]+\s+b(?:\.n|\.w)?\s+([0-9a-f]+)",
                          listing, re.M)
        if not first or int(first.group(1), 16) != default or int(first.group(2), 16) != default:
            problems.append("Default_Handler does not loop on itself")
    return finish("vectors", problems)


def check_sections(elf):
    problems = []
    secs = sections(elf)
    lmas = load_addresses(elf)
    syms = symbols(elf)
    vec = secs.get(".isr_vector")
    if not vec or vec["addr"] != FLASH_START:
        problems.append(".isr_vector is not at 0x08000000")
    for name, sec in secs.items():
        if "A" not in sec["flags"] or sec["size"] == 0:
            continue
        writable = "W" in sec["flags"]
        if name in (".data", ".bss", ".stack"):
            if not in_ram(sec["addr"], sec["size"]):
                problems.append(f"{name} at {sec['addr']:#010x} is not in RAM")
        elif writable and name not in (".preinit_array", ".init_array"):
            problems.append(f"unexpected writable section {name}")
        elif not in_flash(sec["addr"], sec["size"]):
            problems.append(f"{name} at {sec['addr']:#010x} is not in flash")
    data = secs.get(".data")
    if data and data["size"]:
        lma = lmas.get(".data", 0)
        if not in_flash(lma, data["size"]) or lma % 4:
            problems.append(f".data loads from {lma:#010x}, not word-aligned flash")
        if syms.get("_sidata", (None,))[0] != lma:
            problems.append("_sidata is not the load address of .data")
    stack = secs.get(".stack")
    if not stack or stack["addr"] != RAM_START or stack["size"] != STACK_SIZE:
        problems.append("the 1024-byte stack is not at the bottom of RAM")
    if any("heap" in name for name in secs):
        problems.append("the image has a heap section")
    return finish("sections", problems)


def check_heap(elf):
    problems = []
    for name in sorted(symbols(elf)):
        if name == "printf":
            continue  # the firmware's own formatter
        if HEAP_PATTERN.match(name):
            problems.append(f"heap code linked: {name}")
        elif STDIO_PATTERN.match(name):
            problems.append(f"C library stdio linked: {name}")
    notes = [] if problems else ["no heap code and no C library stdio is linked"]
    return finish("heap", problems, notes)


def check_no_exceptions(elf):
    problems = []
    for name in sorted(symbols(elf)):
        if EH_SYMBOLS.match(name):
            problems.append(f"exception or RTTI symbol linked: {name}")
    for name in sections(elf):
        if name.startswith(EH_SECTIONS):
            problems.append(f"unwind or exception section present: {name}")
    return finish("no-exceptions", problems)


def usage(elf):
    """(flash bytes, static RAM bytes excluding the stack, stack bytes)."""
    flash = ram = stack = 0
    for name, sec in sections(elf).items():
        if "A" not in sec["flags"]:
            continue
        if name == ".stack":
            stack += sec["size"]
        elif in_ram(sec["addr"]):
            ram += sec["size"]
            if sec["type"] != "NOBITS":
                flash += sec["size"]  # initial values kept in flash
        elif sec["type"] != "NOBITS":
            flash += sec["size"]
    return flash, ram, stack


def check_budget(elf, flash_max, ram_max):
    flash, ram, stack = usage(elf)
    notes = [f"flash {flash} bytes (budget {flash_max})",
             f"static RAM {ram + stack} bytes = data+bss {ram} + stack {stack} (budget {ram_max})"]
    problems = []
    if flash > flash_max:
        problems.append(f"flash use {flash} exceeds the budget of {flash_max} bytes")
    if ram + stack > ram_max:
        problems.append(f"static RAM {ram + stack} exceeds the budget of {ram_max} bytes")
    return finish("budget", problems, notes)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("check",
                        choices=["vectors", "sections", "heap", "no-exceptions", "budget"])
    parser.add_argument("elf")
    parser.add_argument("--flash-max", type=int, default=FLASH_SIZE)
    parser.add_argument("--ram-max", type=int, default=RAM_SIZE)
    args = parser.parse_args()
    if args.check == "vectors":
        return check_vectors(args.elf)
    if args.check == "sections":
        return check_sections(args.elf)
    if args.check == "heap":
        return check_heap(args.elf)
    if args.check == "no-exceptions":
        return check_no_exceptions(args.elf)
    return check_budget(args.elf, args.flash_max, args.ram_max)


if __name__ == "__main__":
    sys.exit(main())
