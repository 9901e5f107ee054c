"""The virtual board: the runner (tavrel-run) in its control mode, driven one
command at a time over a pipe, so that virtual time moves only when the test
asks (see tools/runner/control.h for the protocol)."""

import atexit
import functools
import os
import re
import select
import signal
import subprocess
import tempfile
import time
import weakref
from pathlib import Path
from typing import Dict, List, Optional, Sequence

from .airlog import AirLog, read_air_log
from .console import ConsoleBoard, Line

# This checkout's runner and image, where ./tavrel builds them.
TOP = Path(__file__).resolve().parents[2]
DEFAULT_RUNNER = TOP / "build" / "host" / "tools" / "tavrel-run"
DEFAULT_IMAGE = TOP / "build" / "arm" / "Tavrel"

# Wall-clock bound on one command: a runner that neither answers nor exits
# in that time is killed and the test fails.
DEFAULT_WALL_TIMEOUT = 300.0

_CONSOLE = re.compile(r"^\[\s*(\d+\.\d+)\] (.*)$")
_NAMED = re.compile(r"^([A-Z]): (.*)$")


class RunnerError(RuntimeError):
    """The runner failed: it would not start, crashed, or stopped answering.
    The message carries its exit status and standard error."""


class CommandError(ValueError):
    """The runner refused a command (a bad packet or fault, a time that has
    passed); nothing changed on the board."""


# Every runner still running, ended at exit whatever happens to the test
# session (the runner also ends by itself when its pipe closes).
_live: "weakref.WeakSet[Bench]" = weakref.WeakSet()


@atexit.register
def _end_all() -> None:
    for bench in list(_live):
        bench.close()


@functools.lru_cache(maxsize=None)
def runner_has_option(runner: str, option: str) -> bool:
    """Whether the runner's --help lists `option`."""
    try:
        text = subprocess.run([runner, "--help"], stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=30).stdout
    except (OSError, subprocess.TimeoutExpired):
        return False
    return re.search(r"(^|\s)" + re.escape(option) + r"\b", text) is not None


class Bench:
    """One runner process: one board, or several (the ARM image) on one air.
    Its boards are `boards[0]`, `boards[1]`, ... (named A, B, ...)."""

    def __init__(self, boards: int = 1, *, runner=None, image=None, seed: Optional[int] = None,
                 faults: Sequence[str] = (), spacing: Optional[float] = None,
                 stagger: Optional[float] = None, scenario=None, air_log: bool = True,
                 extra_args: Sequence[str] = (), wall_timeout: float = DEFAULT_WALL_TIMEOUT):
        self.runner = str(runner or os.environ.get("TAVREL_RUN") or DEFAULT_RUNNER)
        self.wall_timeout = wall_timeout
        self._now = 0.0
        self._proc: Optional[subprocess.Popen] = None
        self._buffer = b""
        self._tmp = tempfile.TemporaryDirectory(prefix="tavrel-")
        self._air_log_path: Optional[str] = None
        args = [self.runner, "--control"]
        if boards != 1:
            args += ["--boards", str(int(boards))]
        if image:
            args += ["--image"] + ([] if image is True else [str(image)])
        if seed is not None:
            args += ["--seed", str(int(seed))]
        for fault in faults:
            args += ["--fault", str(fault)]
        if spacing is not None:
            args += ["--spacing", repr(float(spacing))]
        if stagger is not None:
            args += ["--stagger", repr(float(stagger))]
        args += ["--air", str(scenario)] if scenario is not None else ["--no-air"]
        if air_log and runner_has_option(self.runner, "--air-log"):
            self._air_log_path = os.path.join(self._tmp.name, "air.jsonl")
            args += ["--air-log", self._air_log_path]
        args += list(extra_args)
        self.args = args
        self.boards: List[VirtualBoard] = [VirtualBoard(self, chr(ord("A") + k))
                                           for k in range(int(boards))]
        self._stderr = open(os.path.join(self._tmp.name, "stderr"), "w+b")
        try:
            # Same process group as the test: Ctrl-C reaches the runner too.
            self._proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                          stderr=self._stderr, bufsize=0)
        except OSError as error:
            self._stderr.close()
            self._tmp.cleanup()
            raise RunnerError(f"cannot start the runner {self.runner}: {error}") from error
        _live.add(self)
        try:
            self.command("time")  # the runner started and answers
        except BaseException:
            self.close()
            raise

    # --- the protocol -------------------------------------------------------

    @property
    def now(self) -> float:
        return self._now

    @property
    def pid(self) -> Optional[int]:
        """The runner's process id; None once closed."""
        return self._proc.pid if self._proc else None

    def command(self, text: str) -> float:
        """Sends one command and reads its reply; returns the virtual time."""
        if "\n" in text or "\r" in text:
            raise ValueError(f"a command is one line: {text!r}")
        if self._proc is None or self._proc.poll() is not None:
            raise self._failure("the runner is not running")
        try:
            self._proc.stdin.write(text.encode() + b"\n")
        except OSError:
            raise self._failure(f"the runner went away before '{text}'") from None
        while True:
            line = self._read_line(text)
            if line.startswith("@ ok "):
                self._now = float(line[5:])
                return self._now
            if line.startswith("@ error "):
                raise CommandError(f"{text}: {line[8:]}")
            if line.startswith("@ stop "):
                self.boards[ord(line[7]) - ord("A")].stopped = line[9:]
                continue
            console = _CONSOLE.match(line)
            if console:
                self._console_line(float(console.group(1)), console.group(2))
            # Other lines are the runner's own remarks ("-- ...").

    def _console_line(self, t: float, text: str) -> None:
        board = self.boards[0]
        if len(self.boards) > 1:
            named = _NAMED.match(text)
            if not named:
                return
            board = self.boards[ord(named.group(1)) - ord("A")]
            text = named.group(2)
        board._lines.append(Line(t, text))

    def _read_line(self, waiting_for: str) -> str:
        deadline = time.monotonic() + self.wall_timeout
        fd = self._proc.stdout.fileno()
        while b"\n" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                self._kill()
                raise self._failure(f"no answer to '{waiting_for}' within "
                                    f"{self.wall_timeout:g} s of wall time; the runner was killed")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                self._wait(5.0)
                raise self._failure(f"the runner ended while answering '{waiting_for}'")
            self._buffer += chunk
        line, _, self._buffer = self._buffer.partition(b"\n")
        return line.decode("utf-8", errors="replace")

    def _stderr_text(self) -> str:
        try:
            self._stderr.flush()
            self._stderr.seek(0)
            return self._stderr.read().decode("utf-8", errors="replace").strip()
        except (OSError, ValueError):
            return ""

    def _failure(self, what: str) -> RunnerError:
        status = self._proc.poll() if self._proc else None
        if status is None:
            how = "still running"
        elif status < 0:
            how = f"killed by signal {-status} ({signal.Signals(-status).name})"
        else:
            how = f"exit status {status}"
        err = self._stderr_text()
        return RunnerError(f"{what} ({how}); command line: {' '.join(self.args)}\n"
                           f"standard error:\n{err if err else '(empty)'}")

    # --- the end ------------------------------------------------------------

    def _wait(self, seconds: float) -> None:
        try:
            self._proc.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            self._kill()

    def _kill(self) -> None:
        if self._proc and self._proc.poll() is None:
            self._proc.kill()
            self._proc.wait()

    def close(self) -> None:
        """Ends the runner (quit, then the pipe closed; killed if it does not
        end within a few seconds). Safe to call more than once."""
        if self._proc is None:
            return
        proc, self._proc = self._proc, None
        if proc.poll() is None:
            try:
                proc.stdin.write(b"quit\n")
            except OSError:
                pass
        for stream in (proc.stdin, proc.stdout):
            try:
                stream.close()
            except OSError:
                pass
        try:
            proc.wait(timeout=5.0)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        self._stderr.close()
        self._tmp.cleanup()
        _live.discard(self)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # --- shared by the boards -----------------------------------------------

    def advance(self, deadline: float, until_line: bool) -> None:
        self.command(f"{'line' if until_line else 'run'} {deadline:.9f}")

    def air_log(self) -> AirLog:
        if self._air_log_path is None:
            import pytest
            pytest.skip("the runner has no --air-log")
        return read_air_log(self._air_log_path)


def _number(name: str, value) -> str:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{name} must be a number, not {value!r}")
    return repr(value) if isinstance(value, float) else str(value)


class Air:
    """The air around the virtual boards: what a test puts on it."""

    _CHOICES = {"header": ("explicit", "implicit"), "iq": ("normal", "inverted")}

    def __init__(self, bench: Bench):
        self._bench = bench

    def send(self, payload=b"", *, at: Optional[float] = None, freq: Optional[float] = None,
             sf: Optional[int] = None, bw: Optional[float] = None, cr: Optional[int] = None,
             preamble: Optional[int] = None, header: Optional[str] = None,
             crc: Optional[bool] = None, iq: Optional[str] = None, sync: Optional[int] = None,
             rssi: Optional[float] = None, snr: Optional[float] = None,
             power: Optional[float] = None, distance: Optional[float] = None,
             corrupt: bool = False) -> float:
        """Puts one LoRa packet on the air at virtual time `at` (seconds from
        reset; now when None). `payload` is bytes or text. The modem's
        settings default to the board's (470 MHz, SF9, 125 kHz, 4/5, preamble
        8, explicit header, CRC on, sync word 0x12); the level is either
        `rssi` (dBm, with `snr` in dB) at every receiver, or the sender's
        `power` (dBm) at `distance` metres. `corrupt` sends it with a CRC
        error. Returns the start time."""
        if isinstance(payload, str):
            payload = payload.encode()
        words = ["now" if at is None else f"{_number('at', at)}"]
        for key, value in (("freq", freq), ("sf", sf), ("bw", bw), ("cr", cr),
                           ("preamble", preamble), ("rssi", rssi), ("snr", snr),
                           ("power", power), ("distance", distance)):
            if value is not None:
                words.append(f"{key}={_number(key, value)}")
        for key, value in (("header", header), ("iq", iq)):
            if value is not None:
                if value not in self._CHOICES[key]:
                    raise ValueError(f"{key} must be one of {self._CHOICES[key]}, not {value!r}")
                words.append(f"{key}={value}")
        if crc is not None:
            words.append(f"crc={'on' if crc else 'off'}")
        if sync is not None:
            words.append(f"sync=0x{int(sync):02X}")
        if payload:
            words.append("hex=" + bytes(payload).hex().upper())
        if corrupt:
            words.append("corrupt=crc")
        self._bench.command("send " + " ".join(words))
        return self._bench.now if at is None else float(at)


class VirtualBoard(ConsoleBoard):
    """One board of a `Bench`, as a test sees it."""

    time_unit = "virtual s"
    virtual = True

    def __init__(self, bench: Bench, name: str):
        super().__init__(name)
        self.bench = bench
        self.air = Air(bench)

    @property
    def now(self) -> float:
        return self.bench.now

    def _advance(self, deadline: float, until_line: bool) -> None:
        self.bench.advance(deadline, until_line)

    def fault(self, name: str, at: Optional[float] = None) -> None:
        """Gives this board the fault `name` (as the runner's --fault: miso=00,
        miso=ff, chip-off, dio0-open, dio1-open, no-crystal, pll-unlock,
        spi-noise=RATE) now, or from virtual time `at`."""
        if not isinstance(name, str) or not re.fullmatch(r"[\w.=-]+", name):
            raise ValueError(f"not a fault name: {name!r}")
        when = "" if at is None else f"@{float(_number('at', at)):.9f}"
        self.bench.command(f"fault {self.name} {name}{when}")

    @property
    def air_log(self) -> AirLog:
        """The runner's air log so far, as records (dicts)."""
        return self.bench.air_log()
