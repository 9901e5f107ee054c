"""The pytest plugin: the `board` fixture, the `make_boards` factory, and the
--tavrel-* options. Load it with `-p tavrel.plugin` (python/ on PYTHONPATH),
or from a conftest.py with `from tavrel.plugin import *`."""

import os
from pathlib import Path

import pytest

from .serial_board import NEEDS_VIRTUAL, SerialBoard
from .virtual import DEFAULT_IMAGE, DEFAULT_RUNNER, Bench

__all__ = ["pytest_addoption", "pytest_configure", "pytest_runtest_setup",
           "pytest_runtest_makereport", "board", "make_boards"]

_made_key = pytest.StashKey[list]()


def pytest_addoption(parser):
    group = parser.getgroup("tavrel", "Tavrel boards")
    group.addoption("--tavrel-runner", metavar="PATH", default=None,
                    help="the virtual-board runner (default: $TAVREL_RUN, else this "
                         "checkout's build/host/tools/tavrel-run)")
    group.addoption("--tavrel-image", action="store_true", default=False,
                    help="run the ARM image on the emulated core instead of the native build")
    group.addoption("--tavrel-elf", metavar="ELF", default=None,
                    help="the ARM image for --tavrel-image and several boards (default: this "
                         "checkout's build/arm/Tavrel)")
    group.addoption("--tavrel-port", metavar="DEVICE", default=None,
                    help="run the tests on a real board on this serial port (115200 8N1), "
                         "in wall-clock time; what needs the virtual board is skipped")
    group.addoption("--tavrel-baud", metavar="BAUD", type=int, default=115200,
                    help="the serial port's speed (default 115200)")


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "tavrel(**options): options of the board fixture's virtual board: seed, "
                   "faults, spacing, stagger, scenario, image")
    config.addinivalue_line(
        "markers", "tavrel_virtual(what): the test needs the virtual board for `what` (air "
                   "injection, faults, ...): skipped at once on a real board")


def pytest_runtest_setup(item):
    marker = item.get_closest_marker("tavrel_virtual")
    if marker and item.config.getoption("--tavrel-port"):
        what = marker.args[0] if marker.args else "virtual time"
        pytest.skip(NEEDS_VIRTUAL.format(what))


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if report.when != "call" or not report.failed:
        return
    for board in item.stash.get(_made_key, []):
        lines = board.console
        text = "\n".join(str(line) for line in lines) if lines else "(empty)"
        report.sections.append((f"tavrel board {board.name} console", text))


def _image_path(config, wanted):
    if wanted not in (None, False, True):
        return Path(wanted)
    return Path(config.getoption("--tavrel-elf") or DEFAULT_IMAGE)


@pytest.fixture
def make_boards(request):
    """make_boards(n=1, **options) -> [board, ...]: n boards on one air (the
    ARM image, when n > 1). Options: seed, faults (a list of --fault
    values, from reset), spacing (metres), stagger (seconds), scenario (a
    scenario file played by the peer), image (True, or the ELF file). Each
    call starts a bench of its own; every one ends with the test."""
    config = request.config
    made = []
    boards = []
    request.node.stash[_made_key] = boards

    def make(n=1, **options):
        port = config.getoption("--tavrel-port")
        if port:
            if n != 1:
                pytest.skip(NEEDS_VIRTUAL.format("several boards on one air"))
            for what in ("faults", "scenario"):
                if options.get(what):
                    pytest.skip(NEEDS_VIRTUAL.format(f"the option {what}"))
            board = SerialBoard(port, config.getoption("--tavrel-baud"))
            made.append(board)
            boards.append(board)
            return [board]
        wanted = options.pop("image", None)
        image = None
        if n > 1 or wanted or config.getoption("--tavrel-image"):
            image = _image_path(config, wanted)
            if not image.is_file():
                pytest.skip(f"no ARM image at {image}: build it with ./tavrel build-arm")
        runner = config.getoption("--tavrel-runner") or os.environ.get("TAVREL_RUN") \
            or DEFAULT_RUNNER
        if not Path(runner).is_file():
            pytest.fail(f"no runner at {runner}: build it with ./tavrel build-host tavrel-run, "
                        f"or give --tavrel-runner PATH", pytrace=False)
        bench = Bench(n, runner=runner, image=image, **options)
        made.append(bench)
        boards.extend(bench.boards)
        return bench.boards

    yield make
    for thing in made:
        thing.close()


@pytest.fixture
def board(request, make_boards):
    """One board from reset: the virtual board (native build, or the ARM
    image with --tavrel-image), or the real one with --tavrel-port. The
    test's `@pytest.mark.tavrel(...)` gives make_boards' options."""
    marker = request.node.get_closest_marker("tavrel")
    options = dict(marker.kwargs) if marker else {}
    return make_boards(1, **options)[0]
