"""A real board on its serial port (115200 8N1): the same tests in wall-clock
time. A thread reads the port all the time, so that each line's time is when
its first byte arrived, whatever the test was doing then. Time counts from the
port's opening: reset the board then (or have it reset by the adapter)."""

import threading
import time
from typing import Optional

import pytest

from .console import ConsoleBoard, Line

# Why a test that needs the virtual board is skipped on a real one.
NEEDS_VIRTUAL = "needs the virtual board: {} (--tavrel-port runs a real board)"


class _NoAir:
    def send(self, *args, **kwargs):
        pytest.skip(NEEDS_VIRTUAL.format("air injection"))


class SerialBoard(ConsoleBoard):
    time_unit = "s"
    virtual = False

    def __init__(self, port: str, baud: int = 115200, name: str = "A"):
        import serial  # python3-serial

        super().__init__(name)
        self.port = port
        self.air = _NoAir()
        self._cond = threading.Condition()
        self._closing = False
        self._serial = serial.Serial(port, baud, bytesize=serial.EIGHTBITS,
                                     parity=serial.PARITY_NONE, stopbits=serial.STOPBITS_ONE,
                                     timeout=0.02)
        self._t0 = time.monotonic()
        self._thread = threading.Thread(target=self._read, name=f"tavrel-{port}", daemon=True)
        self._thread.start()

    @property
    def now(self) -> float:
        return time.monotonic() - self._t0

    def _read(self) -> None:
        partial = b""
        started: Optional[float] = None
        while not self._closing:
            try:
                chunk = self._serial.read(4096)
            except Exception as error:  # the port went away (unplugged, closed)
                with self._cond:
                    if not self._closing:
                        self.stopped = f"the serial port {self.port} failed: {error}"
                    self._cond.notify_all()
                return
            if not chunk:
                continue
            arrived = self.now
            lines = []
            pieces = chunk.split(b"\n")
            for k, piece in enumerate(pieces):
                if started is None and (piece or k < len(pieces) - 1):
                    started = arrived
                partial += piece
                if k < len(pieces) - 1:
                    text = partial.rstrip(b"\r").decode("utf-8", errors="replace")
                    lines.append(Line(started, text))
                    partial = b""
                    started = None
            if lines:
                with self._cond:
                    self._lines.extend(lines)
                    self._cond.notify_all()

    def _advance(self, deadline: float, until_line: bool) -> None:
        with self._cond:
            seen = len(self._lines)
            while self.now < deadline and self.stopped is None:
                if until_line and len(self._lines) > seen:
                    return
                self._cond.wait(timeout=max(0.0, min(0.1, deadline - self.now)))

    def _stopped_time_frozen(self) -> bool:
        return True

    @property
    def console(self):
        with self._cond:
            return list(self._lines)

    def fault(self, name: str, at: Optional[float] = None) -> None:
        pytest.skip(NEEDS_VIRTUAL.format("fault injection"))

    @property
    def air_log(self):
        pytest.skip(NEEDS_VIRTUAL.format("the air log"))

    def close(self) -> None:
        self._closing = True
        self._thread.join(timeout=2.0)
        self._serial.close()
