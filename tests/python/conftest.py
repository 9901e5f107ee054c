# Tests of the tavrel Python package itself: the plugin from this checkout,
# and helpers that start the runner and pytest as a user does.
import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

PYTHON_DIR = Path(__file__).resolve().parents[2] / "python"
sys.path.insert(0, str(PYTHON_DIR))

from tavrel.plugin import *  # noqa: E402,F401,F403


@pytest.fixture
def runner(request):
    """The runner under test (--tavrel-runner, else this checkout's)."""
    from tavrel.virtual import DEFAULT_RUNNER

    path = request.config.getoption("--tavrel-runner") or os.environ.get("TAVREL_RUN") \
        or str(DEFAULT_RUNNER)
    if not Path(path).is_file():
        pytest.fail(f"no runner at {path}", pytrace=False)
    return path


def process_gone(pid: int) -> bool:
    """True once `pid` has ended (a zombie no one reaped counts as ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def wait_gone(pid: int, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if process_gone(pid):
            return True
        time.sleep(0.05)
    return process_gone(pid)


@pytest.fixture
def pty_runner(runner, tmp_path):
    """The runner with its console on a pseudo-terminal in real time, as a
    real board on a serial port; yields the terminal's link and the process."""
    link = tmp_path / "console"
    proc = subprocess.Popen([runner, "--pty", "--pty-link", str(link), "--no-air"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        while not link.exists():
            assert proc.poll() is None, proc.stderr.read().decode()
            assert time.monotonic() < deadline, "the runner made no terminal link"
            time.sleep(0.01)
        yield link, proc
    finally:
        if proc.poll() is None:
            proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
