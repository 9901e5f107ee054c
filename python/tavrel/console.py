"""A board's console as a test sees it, and the waits on it.

Both kinds of board (the virtual board driven through the runner, a real
board on a serial port) keep their console as a list of `Line`s and move
time on through `_advance()`; `expect`, `expect_not` and `run_until` are
written once here on top of that.
"""

import re
from dataclasses import dataclass
from typing import List, Optional, Pattern, Union


@dataclass(frozen=True)
class Line:
    """One console line: the time of its first character in seconds from
    reset (virtual on the virtual board, wall-clock from the port's opening
    on a real one), and its text without the line ending."""

    time: float
    text: str

    def __str__(self) -> str:
        return f"[{self.time:12.6f}] {self.text}"


@dataclass(frozen=True)
class Match:
    """A console line that an `expect` matched, with the regular expression's
    match object (`groups()`, `group()` and `[n]` reach its groups)."""

    line: Line
    match: "re.Match[str]"

    @property
    def time(self) -> float:
        return self.line.time

    @property
    def text(self) -> str:
        return self.line.text

    def group(self, *which):
        return self.match.group(*which)

    def groups(self):
        return self.match.groups()

    def __getitem__(self, which):
        return self.match[which]


class ExpectTimeout(AssertionError):
    """An `expect` saw no matching line before its timeout."""


class UnexpectedLine(AssertionError):
    """An `expect_not` saw a matching line."""


class BoardStopped(AssertionError):
    """The board stopped (Error_Handler, a fault) while an `expect` waited."""


# How many of the last console lines a failure message quotes.
TAIL_LINES = 10

# Times go to the runner in whole nanoseconds: a deadline is rounded to them,
# and counts as reached within half of one.
_NS = 1e-9


def _deadline(t: float) -> float:
    return round(t, 9)


def _compile(pattern: Union[str, Pattern[str]]) -> Pattern[str]:
    return pattern if isinstance(pattern, re.Pattern) else re.compile(pattern)


class ConsoleBoard:
    """What every board offers a test. Subclasses fill `_lines`, set
    `stopped`, and implement `now` and `_advance`."""

    #: "virtual seconds" or "seconds": how the time in messages reads.
    time_unit = "s"

    def __init__(self, name: str):
        self.name = name
        self._lines: List[Line] = []
        self._cursor = 0  # the first line no expect has passed over yet
        #: How the board stopped (a text), or None while it runs.
        self.stopped: Optional[str] = None

    # --- for the subclasses -------------------------------------------------

    @property
    def now(self) -> float:
        """The board's time now, in seconds from reset."""
        raise NotImplementedError

    def _advance(self, deadline: float, until_line: bool) -> None:
        """Moves time towards `deadline`; with `until_line`, may return as
        soon as some console line arrived (of any board). Returns at once
        when the board has stopped or the deadline has come."""
        raise NotImplementedError

    # --- the test's view ----------------------------------------------------

    @property
    def console(self) -> List[Line]:
        """Every console line so far, with its time."""
        return list(self._lines)

    def expect(self, pattern, timeout: float = 10.0) -> Match:
        """Waits for the next console line that `pattern` (a regular
        expression, searched in each line) matches, at most `timeout`
        seconds from now, and returns the match. Lines already passed over
        by an earlier `expect` are not looked at again. Fails the test on a
        timeout, and at once when the board stops."""
        regex = _compile(pattern)
        deadline = _deadline(self.now + timeout)
        while True:
            while self._cursor < len(self._lines):
                line = self._lines[self._cursor]
                self._cursor += 1
                found = regex.search(line.text)
                if found:
                    return Match(line, found)
            if self.stopped is not None:
                raise BoardStopped(
                    f"board {self.name} stopped while waiting for /{regex.pattern}/: "
                    f"{self.stopped}\n{self._tail()}")
            if self._reached(deadline):
                raise ExpectTimeout(
                    f"board {self.name}: no line matched /{regex.pattern}/ by "
                    f"{self.now:.6f} {self.time_unit} (timeout {timeout:g} s)\n{self._tail()}")
            self._advance(deadline, until_line=True)

    def expect_not(self, pattern, within: float) -> None:
        """Fails the test if a console line that `pattern` matches comes
        within `within` seconds from now (or is already there, not yet
        passed over by an `expect`). Leaves the lines for a later `expect`."""
        regex = _compile(pattern)
        deadline = _deadline(self.now + within)
        look = self._cursor
        while True:
            while look < len(self._lines):
                line = self._lines[look]
                look += 1
                if regex.search(line.text):
                    raise UnexpectedLine(
                        f"board {self.name}: /{regex.pattern}/ matched at {line.time:.6f} "
                        f"{self.time_unit}, within {within:g} s: {line.text!r}\n{self._tail()}")
            if self._reached(deadline):
                return
            self._advance(deadline, until_line=True)

    def run_until(self, t: float) -> None:
        """Lets the board run until time `t` (seconds from reset). A board
        that stops meanwhile does not fail this: see `stopped`."""
        t = _deadline(t)
        while not self._reached(t):
            self._advance(t, until_line=False)
            if self.stopped is not None and self._stopped_time_frozen():
                return

    def _reached(self, deadline: float) -> bool:
        return self.now >= deadline - _NS / 2

    def _stopped_time_frozen(self) -> bool:
        # The virtual board's time goes on after a stop; a real board's
        # port that failed has no time of its own left.
        return False

    def _tail(self) -> str:
        lines = self._lines[-TAIL_LINES:]
        if not lines:
            return "the console is empty"
        return "last console lines:\n" + "\n".join("  " + str(line) for line in lines)
