#!/usr/bin/env python3
"""Writes the starting corpus of the fuzz targets (fuzz/corpus/<target>/).

Each input is a short, meaningful session in the targets' input language
(fuzz/input.h: bytes read front to back, little-endian, ranges modulo their
width); the fuzzer mutates from there. Run it after changing a target's
input language: python3 fuzz/make_corpus.py
"""
import os

HERE = os.path.dirname(os.path.abspath(__file__))


class Seed:
    def __init__(self):
        self.b = bytearray()

    def u8(self, v):
        self.b.append(v & 0xFF)
        return self

    def u16(self, v):
        return self.u8(v).u8(v >> 8)

    def u32(self, v):
        return self.u16(v).u16(v >> 16)

    def u64(self, v):
        return self.u32(v).u32(v >> 32)

    def flag(self, v):
        return self.u8(1 if v else 0)

    def range(self, lo, hi, v):
        """The encoding of v in lo..hi, as Input::range reads it."""
        width = hi - lo
        off = v - lo
        if width < 0x100:
            return self.u8(off)
        if width < 0x10000:
            return self.u16(off)
        if width < 0x100000000:
            return self.u32(off)
        return self.u64(off)

    def raw(self, data):
        self.b += bytes(data)
        return self


def write(target, name, session):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(bytes(session.b))


# ---------------------------------------------------------------- the chip model

MS = 1_000_000


class Model(Seed):
    """fuzz/sx1276_model_fuzz.cpp's operations."""

    def frame(self, *data):
        self.range(0, 9, 0)
        self.range(1, 300, len(data))
        return self.raw(data)

    def write_reg(self, addr, *values):
        return self.frame(0x80 | addr, *values)

    def read_reg(self, addr, n=1):
        return self.frame(addr, *([0] * n))

    def select_toggle(self):
        return self.range(0, 9, 2)

    def byte(self, v):
        return self.range(0, 9, 3).u8(v)

    def step(self, ns):
        # shift such that 2^shift <= ns < 2^(shift + 1)
        shift = ns.bit_length() - 1
        base = 1 << shift
        self.range(0, 9, 4).range(0, 34, shift)
        return self.range(0, base - 1, ns - base)

    def reset_toggle(self):
        return self.range(0, 9, 6)

    def level(self, rssi, snr):
        # real(lo, hi) = lo + (hi - lo) * u16 / 65535
        self.flag(True)
        self.u16(round((rssi + 150) / 150 * 65535))
        return self.u16(round((snr + 30) / 60 * 65535))

    def lora_packet(self, payload, delay_ns=MS, sf=9, bw=7, cr=1, crc=True, corrupt=False):
        self.range(0, 9, 7).range(0, 100 * MS, delay_ns)
        self.range(0, 3, 0)  # 470 MHz
        self.range(6, 12, sf).range(0, 9, bw).range(1, 4, cr)
        self.flag(False).flag(crc).flag(False)  # explicit header, CRC, no LDRO
        self.range(6, 65535, 8).u8(0x12).flag(False)  # preamble, sync word, IQ
        self.level(-60, 9)
        if crc:
            self.flag(corrupt)
        return self.range(0, 255, len(payload)).raw(payload)

    def fsk_packet(self, payload, delay_ns=MS):
        self.range(0, 9, 8).flag(True)
        self.range(0, 100 * MS, delay_ns)
        self.range(0, 3, 0)  # 470 MHz
        self.u16(round((4800 - 1200) / (300000 - 1200) * 65535))  # bit rate about 4.8 kbit/s
        self.range(600, 200000, 5000)
        self.range(0, 64, 5)
        self.flag(True).range(0, 8, 3).raw([0xC1, 0x94, 0xC1])
        self.flag(True).flag(True).flag(False)  # variable length, CRC, no whitening
        self.level(-70, 10)
        self.flag(False)
        return self.range(0, 255, len(payload)).raw(payload)

    def lora_standby(self):
        self.write_reg(0x01, 0x80).write_reg(0x01, 0x81).step(MS)
        self.write_reg(0x06, 0x75, 0x80, 0x00)  # 470 MHz
        return self.write_reg(0x1D, 0x72).write_reg(0x1E, 0x94)  # 125 kHz 4/5, SF9 CRC


def model_corpus():
    rx = Model().flag(True).lora_standby()
    rx.write_reg(0x0F, 0x00).write_reg(0x0D, 0x00).write_reg(0x01, 0x85).step(MS)
    rx.lora_packet(b"hello board").step(500 * MS)
    rx.read_reg(0x12).read_reg(0x13).read_reg(0x10).write_reg(0x0D, 0x00).read_reg(0x00, 11)
    write("sx1276_model", "lora-receive", rx)

    tx = Model().flag(True).lora_standby()
    tx.write_reg(0x0E, 0x00).write_reg(0x0D, 0x00).write_reg(0x00, *b"hello")
    tx.write_reg(0x22, 5).write_reg(0x01, 0x83).step(200 * MS).read_reg(0x12).write_reg(0x12, 0xFF)
    write("sx1276_model", "lora-send", tx)

    fsk = Model().flag(True).write_reg(0x01, 0x01).step(MS)
    fsk.write_reg(0x06, 0x75, 0x80, 0x00).write_reg(0x27, 0x12).write_reg(0x28, 0xC1, 0x94, 0xC1)
    fsk.write_reg(0x30, 0x90).write_reg(0x01, 0x05).step(MS)
    fsk.fsk_packet(b"fsk bytes").step(100 * MS).read_reg(0x3E, 2).read_reg(0x00, 10)
    write("sx1276_model", "fsk-receive", fsk)

    rst = Model().flag(True).select_toggle().byte(0x81).reset_toggle().step(MS).byte(0x80)
    rst.reset_toggle().select_toggle().step(6 * MS).read_reg(0x42).read_reg(0x01)
    write("sx1276_model", "reset-mid-frame", rst)

    cad = Model().flag(True).lora_standby().lora_packet(b"busy", delay_ns=0).step(10 * MS)
    cad.write_reg(0x01, 0x87).step(30 * MS).read_reg(0x12)
    write("sx1276_model", "cad", cad)


# ---------------------------------------------------------------- the driver


class Driver(Seed):
    """fuzz/sx1276_driver_fuzz.cpp's operations."""

    def reg(self, addr, value):
        return self.range(0, 5, 0).u8(addr).u8(value)

    def fifo(self, data):
        return self.range(0, 5, 1).range(0, 300, len(data)).raw(data)

    def dio1(self, high):
        return self.range(0, 5, 2).flag(high)

    def irq(self, line):
        return self.range(0, 5, 3).range(0, 5, line)

    def advance(self, ms):
        shift = ms.bit_length() - 1
        base = 1 << shift
        return self.range(0, 5, 4).range(0, 26, shift).range(0, base - 1, ms - base)

    def op(self, n):
        return self.range(0, 5, 5).range(0, 7, n)

    def lora_rx_config(self, continuous=True):
        self.op(0).flag(True).flag(True)  # LoRa, 470 MHz
        self.range(0, 3, 0).range(5, 13, 9).range(1, 4, 1)  # 125 kHz, SF9, 4/5
        self.u16(8).flag(False).u8(0).flag(True).flag(False).u8(0).flag(False)
        return self.flag(True).u32(0).u16(5).flag(continuous)

    def lora_tx_config(self):
        self.op(0).flag(True).flag(True)
        self.range(0, 3, 0).range(5, 13, 9).range(1, 4, 1)
        self.u16(8).flag(False).u8(0).flag(True).flag(False).u8(0).flag(False)
        return self.flag(False).u8(20).u32(0).range(0, 10000, 3000)

    def fsk_rx_config(self, fixed=False, length=0):
        self.op(0).flag(False).flag(True)  # FSK, 470 MHz
        self.range(0, 500000, 50000).range(0, 300000, 4800).range(1, 4, 1)
        self.u16(5).flag(fixed).u8(length).flag(True).u8(0).flag(False)
        return self.flag(True).u32(83333).u16(5).flag(False)

    def fsk_tx_config(self):
        self.op(0).flag(False).flag(True)
        self.range(0, 500000, 50000).range(0, 300000, 4800).range(1, 4, 1)
        self.u16(5).flag(False).u8(0).flag(True).u8(0).flag(False)
        return self.flag(False).u8(14).u32(25000).range(0, 10000, 2000)

    def send(self, payload):
        return self.op(1).u8(len(payload)).raw(payload)

    def set_rx(self, timeout):
        return self.op(2).range(0, 10000, timeout)


def driver_corpus():
    payload = bytes(range(200))
    d = Driver().lora_rx_config().set_rx(0)
    d.reg(0x12, 0x40).reg(0x13, 200).reg(0x10, 0x20).reg(0x19, 0xF0).reg(0x1A, 0x40)
    d.fifo(payload).irq(0)
    write("sx1276_driver", "lora-rxdone", d)

    d = Driver().lora_rx_config(continuous=False).set_rx(3000)
    d.reg(0x12, 0x60).irq(0).advance(4000).reg(0x12, 0x80).irq(1)
    write("sx1276_driver", "lora-crc-error-timeout", d)

    d = Driver().fsk_rx_config().set_rx(1000).dio1(True).irq(2)
    d.fifo(bytes([180]) + payload[:180]).irq(1).irq(1).irq(1).reg(0x3F, 0x02).irq(0)
    write("sx1276_driver", "fsk-variable-rxdone", d)

    d = Driver().fsk_rx_config(fixed=True, length=255).set_rx(0).reg(0x32, 255).dio1(True)
    d.fifo(payload + payload[:55]).irq(1).irq(1).irq(4).reg(0x3F, 0x02).irq(0)
    write("sx1276_driver", "fsk-fixed-rxdone", d)

    d = Driver().fsk_tx_config().send(payload).dio1(False).irq(1).irq(1).irq(1).irq(0)
    d.lora_tx_config().send(b"hello").advance(5000).op(3).reg(0x12, 0x05).irq(3)
    write("sx1276_driver", "send-timeout-cad", d)


if __name__ == "__main__":
    model_corpus()
    driver_corpus()
