"""Tests of Tavrel's firmware in Python: a pytest plugin that drives the
virtual board (the runner, step by step) or a real board on its serial port.

    def test_banner(board):
        m = board.expect(r"lora init finish", timeout=1.0)
        assert m.time < 0.1
"""

from .airlog import AirLog, AirLogError, parse_air_log, read_air_log
from .console import BoardStopped, ExpectTimeout, Line, Match, UnexpectedLine
from .serial_board import SerialBoard
from .virtual import Air, Bench, CommandError, RunnerError, VirtualBoard

__all__ = ["Air", "AirLog", "AirLogError", "Bench", "BoardStopped", "CommandError",
           "ExpectTimeout", "Line", "Match", "RunnerError", "SerialBoard", "UnexpectedLine",
           "VirtualBoard", "parse_air_log", "read_air_log"]
