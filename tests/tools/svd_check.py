#!/usr/bin/env python3
"""Checks the generated SVD description of the MCU blocks.

1. Its structure: well-formed XML with the elements debuggers read (device
   name, address unit, the peripherals with name, base address, address block
   and registers; every register with name, offset, size and reset value;
   every field with name, offset and width inside the register), no two
   registers of a peripheral at one offset, no two fields sharing a bit.
2. Its agreement with the firmware's own register definitions
   (Platform/stm32f1/stm32f103_regs.h), written independently: on every
   address and bit that both name, they must agree. Names in the header are
   PERIPH_REG (an address, or an offset for the blocks with several
   instances), PERIPH_REG_FIELD (a one-bit field's mask), PERIPH_REG_FIELD_Pos
   and PERIPH_REG_FIELD_Msk. Each peripheral both describe must give at
   least a minimum of comparisons, so that a check comparing nothing fails.

usage: svd_check.py SVD HEADER
"""
import re
import sys
import xml.etree.ElementTree as ET

# The header's prefix of each SVD peripheral, and the least comparisons
# (registers and fields) each must give.
PREFIXES = {
    "RCC": ("RCC", 20),
    "FLASH": ("FLASH", 3),
    "AFIO": ("AFIO", 2),
    "EXTI": ("EXTI", 6),
    "GPIOA": ("GPIO", 6),
    "SPI1": ("SPI", 20),
    "USART1": ("USART", 20),
    "SysTick": ("SYSTICK", 6),
    "NVIC": ("NVIC", 4),
    "SCB": ("SCB", 4),
}
# Header base constants whose name is not PREFIX_BASE.
BASE_NAMES = {"FLASH": "FLASH_R_BASE"}


def number(text):
    return int(text, 0)


def child(element, tag, where):
    found = element.find(tag)
    if found is None or found.text is None or not found.text.strip():
        raise AssertionError(f"{where}: no <{tag}>")
    return found.text.strip()


def load_svd(path):
    """The peripherals as {name: (base, {register: (offset, {field: (pos, width)})})}."""
    root = ET.parse(path).getroot()
    if root.tag != "device":
        raise AssertionError("the root element is not <device>")
    child(root, "name", "device")
    if number(child(root, "addressUnitBits", "device")) != 8:
        raise AssertionError("addressUnitBits is not 8")
    if number(child(root, "width", "device")) != 32:
        raise AssertionError("width is not 32")
    peripherals = {}
    elements = root.findall("./peripherals/peripheral")
    if not elements:
        raise AssertionError("no peripherals")
    for p in elements:
        name = child(p, "name", "peripheral")
        if name in peripherals:
            raise AssertionError(f"peripheral {name} twice")
        base = number(child(p, "baseAddress", name))
        block = p.find("addressBlock")
        if block is None:
            raise AssertionError(f"{name}: no <addressBlock>")
        size = number(child(block, "size", name + " addressBlock"))
        registers = {}
        offsets = set()
        for r in p.findall("./registers/register"):
            rname = child(r, "name", name + " register")
            where = f"{name}.{rname}"
            offset = number(child(r, "addressOffset", where))
            if number(child(r, "size", where)) != 32:
                raise AssertionError(f"{where}: size is not 32")
            number(child(r, "resetValue", where))
            if rname in registers or offset in offsets:
                raise AssertionError(f"{where}: name or offset twice")
            if offset + 4 > size:
                raise AssertionError(f"{where}: outside the address block")
            offsets.add(offset)
            fields = {}
            used = 0
            for f in r.findall("./fields/field"):
                fname = child(f, "name", where + " field")
                pos = number(child(f, "bitOffset", f"{where}.{fname}"))
                width = number(child(f, "bitWidth", f"{where}.{fname}"))
                mask = ((1 << width) - 1) << pos
                if width < 1 or pos + width > 32 or fname in fields or mask & used:
                    raise AssertionError(f"{where}.{fname}: bad or overlapping field")
                used |= mask
                fields[fname] = (pos, width)
            registers[rname] = (offset, fields)
        if not registers:
            raise AssertionError(f"{name}: no registers")
        peripherals[name] = (base, registers)
    return peripherals


def load_header(path):
    """The header's constants (uintptr_t and uint32_t), evaluated in order."""
    text = open(path, encoding="utf-8").read()
    values = {}
    for name, expr in re.findall(r"constexpr\s+(?:uintptr_t|uint32_t)\s+(\w+)\s*=\s*([^;]+);", text):
        expr = re.sub(r"\b(0[xX][0-9a-fA-F]+|\d+)[uU]\b", r"\1", expr)
        expr = re.sub(r"\b([A-Za-z_]\w*)\b", lambda m: str(values[m.group(1)]) if m.group(1) in values else m.group(0), expr)
        try:
            values[name] = eval(expr, {"__builtins__": {}}, {})  # numbers and operators only
        except Exception:
            continue  # a constant built from the HAL's names: not a register fact
    return values


def register_of(registers, name):
    """The SVD register a header register name means (ISER is ISER0, SHPR SHPR1)."""
    for candidate in (name, name + "0", name + "1"):
        if candidate in registers:
            return candidate
    return None


def compare(peripherals, header):
    failures = []
    counts = {}
    for svd_name, (prefix, minimum) in PREFIXES.items():
        if svd_name not in peripherals:
            failures.append(f"{svd_name}: not in the SVD file")
            continue
        base, registers = peripherals[svd_name]
        header_base = header.get(BASE_NAMES.get(prefix, prefix + "_BASE"))
        compared = 0
        if header_base is not None:
            compared += 1
            if header_base != base:
                failures.append(f"{svd_name}: base {base:#x} in the SVD, {header_base:#x} in the header")
        # Longest register names first: SPI_CR1 before a register CR.
        names = sorted(registers, key=len, reverse=True)
        for constant, value in header.items():
            if not constant.startswith(prefix + "_"):
                continue
            rest = constant[len(prefix) + 1:]
            for reg in names + [n[:-1] for n in names if n.endswith(("0", "1"))]:
                if rest != reg and not rest.startswith(reg + "_"):
                    continue
                svd_reg = register_of(registers, reg)
                if svd_reg is None:
                    continue
                offset, fields = registers[svd_reg]
                if rest == reg:
                    # An address (blocks with one instance) or an offset.
                    expected = base + offset if header_base is not None else offset
                    compared += 1
                    if value != expected:
                        failures.append(f"{constant} = {value:#x}, the SVD's {svd_name}.{svd_reg} is at {expected:#x}")
                    break
                field_part = rest[len(reg) + 1:]
                kind = None
                for suffix in ("_Pos", "_Msk"):
                    if field_part.endswith(suffix):
                        field_part, kind = field_part[: -len(suffix)], suffix
                if field_part not in fields:
                    break  # a value code or a count, not a field of the SVD
                pos, width = fields[field_part]
                mask = ((1 << width) - 1) << pos
                if kind == "_Pos":
                    ok = value == pos
                elif kind == "_Msk":
                    ok = value == mask
                elif width == 1:
                    ok = value == mask
                else:
                    break  # a code for a wider field (SCB_AIRCR_VECTKEY): a value, not a mask
                compared += 1
                if not ok:
                    failures.append(f"{constant} = {value:#x}, the SVD's {svd_name}.{svd_reg}.{field_part} is bits {pos}..{pos + width - 1}")
                break
        counts[svd_name] = compared
        if compared < minimum:
            failures.append(f"{svd_name}: only {compared} facts compared (at least {minimum} expected)")
    return counts, failures


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    try:
        peripherals = load_svd(sys.argv[1])
    except (ET.ParseError, AssertionError, ValueError) as e:
        print(f"{sys.argv[1]}: {e}")
        return 1
    header = load_header(sys.argv[2])
    counts, failures = compare(peripherals, header)
    for name, n in counts.items():
        print(f"{name}: {n} addresses and bit fields agree" if not failures else f"{name}: {n} compared")
    print(f"{sum(counts.values())} compared over {len(counts)} peripherals, {len(peripherals)} in the SVD")
    for failure in failures:
        print("MISMATCH: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
