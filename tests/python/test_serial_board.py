"""The real-board mode, without hardware: the runner's console on a
pseudo-terminal in real time stands in for a board's serial port."""

import os
import re
import subprocess
import sys
import time
from pathlib import Path

import pytest

from tavrel import BoardStopped, SerialBoard

EXAMPLES = Path(__file__).resolve().parents[2] / "examples"


@pytest.fixture
def serial_board(pty_runner):
    link, proc = pty_runner
    board = SerialBoard(str(link))
    yield board, proc
    board.close()


def test_lines_carry_wall_clock_times(serial_board):
    board, _ = serial_board
    hello = board.expect("^lora send :hello$", timeout=6.0)
    done = board.expect("^TxDone$", timeout=1.0)
    # On the virtual board TxDone comes 124 ms after the step's line; the
    # host's scheduling may move either stamp a little.
    assert 0.06 < done.time - hello.time < 0.25
    assert hello.time <= board.now


VIRTUAL_ONLY = [
    ("air injection", lambda b: b.air.send(b"x")),
    ("fault injection", lambda b: b.fault("miso=00")),
    ("the air log", lambda b: b.air_log),
]


@pytest.mark.parametrize("what, act", [v[:2] for v in VIRTUAL_ONLY],
                         ids=[v[0] for v in VIRTUAL_ONLY])
def test_what_needs_the_virtual_board_is_skipped(serial_board, what, act):
    board, _ = serial_board
    with pytest.raises(pytest.skip.Exception, match=f"needs the virtual board: {what}"):
        act(board)


def test_a_port_that_goes_away_fails_the_pending_expect_at_once(serial_board):
    board, proc = serial_board
    board.expect("^lora send :hello$", timeout=6.0)
    proc.terminate()
    started = time.monotonic()
    with pytest.raises(BoardStopped, match="serial port"):
        board.expect("^never$", timeout=30.0)
    assert time.monotonic() - started < 5.0


def test_the_examples_pass_on_the_port(pty_runner, runner):
    link, _ = pty_runner
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rs", "-p", "no:cacheprovider", str(EXAMPLES),
         "--tavrel-port", str(link), "--tavrel-runner", runner],
        capture_output=True, text=True, timeout=120,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert re.search(r"^1 passed, 12 skipped", result.stdout, re.M), result.stdout
    for what in ("air injection", "fault injection", "several boards on one air"):
        assert f"needs the virtual board: {what}" in result.stdout
