"""The runner as a process: a failure fails the test with its standard error,
and no runner is left behind, whatever ends the test session."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import PYTHON_DIR, process_gone, wait_gone
from tavrel import Bench, RunnerError

# Stand-ins for a broken runner: each answers the first command (the start-up
# check) like the runner, then misbehaves.
FAKES = {
    "crash": """
        import os, signal, sys
        sys.stdin.readline(); print("@ ok 0.000000000", flush=True)
        sys.stdin.readline()
        sys.stderr.write("tavrel-run: something broke\\n"); sys.stderr.flush()
        os.kill(os.getpid(), signal.SIGSEGV)
    """,
    "silent": """
        import sys, time
        sys.stdin.readline(); print("@ ok 0.000000000", flush=True)
        sys.stdin.readline(); time.sleep(600)
    """,
}


def fake_runner(tmp_path, kind):
    path = tmp_path / f"fake-{kind}"
    preamble = "import sys\nif '--help' in sys.argv: sys.exit(0)\n"
    path.write_text(f"#!{sys.executable}\n" + preamble + textwrap.dedent(FAKES[kind]))
    path.chmod(0o755)
    return path


@pytest.mark.parametrize("args, message", [
    (["--seed", "x"], "--seed: 'x' is not a whole number"),
    # The commands say how far the run goes.
    (["--until", "3"], "--control excludes --until"),
])
def test_runner_that_refuses_its_options_fails_with_its_message(runner, args, message):
    with pytest.raises(RunnerError, match=r"(?s)exit status 2.*" + message):
        Bench(runner=runner, extra_args=args)


def test_runner_that_crashes_fails_with_its_standard_error(tmp_path):
    with Bench(runner=fake_runner(tmp_path, "crash")) as bench:
        with pytest.raises(RunnerError, match=r"(?s)SIGSEGV.*something broke"):
            bench.boards[0].expect("anything", timeout=1.0)


def test_runner_that_stops_answering_is_killed(tmp_path):
    with Bench(runner=fake_runner(tmp_path, "silent"), wall_timeout=1.0) as bench:
        pid = bench.pid
        with pytest.raises(RunnerError, match="no answer to 'run 5.000000000' within 1 s"):
            bench.boards[0].run_until(5.0)
        assert wait_gone(pid, 5.0)


def test_closing_the_bench_ends_the_runner(runner):
    bench = Bench(runner=runner)
    pid = bench.pid
    bench.boards[0].expect("system start", timeout=1.0)
    bench.close()
    assert wait_gone(pid, 5.0)
    bench.close()  # twice is harmless


# A test session that starts a board, notes the runner's process id, and
# waits: the case then ends the session from outside.
SESSION = """
    import os, time
    def test_waits(board, pidfile):
        board.expect("system start", timeout=1.0)
        with open(pidfile + ".tmp", "w") as f:
            f.write(str(board.bench.pid))
        os.rename(pidfile + ".tmp", pidfile)
        time.sleep(120)
"""

CONFTEST = """
    import sys
    import pytest
    sys.path.insert(0, {python!r})
    from tavrel.plugin import *
    @pytest.fixture
    def pidfile():
        return {pidfile!r}
"""

ENDINGS = [
    # Ctrl-C in a terminal: SIGINT to the whole foreground process group.
    ("ctrl-c", lambda proc: os.killpg(proc.pid, signal.SIGINT)),
    ("sigint-to-pytest", lambda proc: proc.send_signal(signal.SIGINT)),
    ("sigterm-to-pytest", lambda proc: proc.send_signal(signal.SIGTERM)),
    # No clean-up at all in the test session: the runner sees its pipe close.
    ("sigkill-to-pytest", lambda proc: proc.send_signal(signal.SIGKILL)),
]


@pytest.mark.parametrize("end", [e[1] for e in ENDINGS], ids=[e[0] for e in ENDINGS])
def test_no_runner_is_left_behind(runner, tmp_path, end):
    pidfile = tmp_path / "runner.pid"
    (tmp_path / "test_session.py").write_text(textwrap.dedent(SESSION))
    (tmp_path / "conftest.py").write_text(
        textwrap.dedent(CONFTEST).format(python=str(PYTHON_DIR), pidfile=str(pidfile)))
    proc = subprocess.Popen(
        [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", str(tmp_path),
         "--tavrel-runner", runner],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True,
        env=dict(os.environ, PYTHONDONTWRITEBYTECODE="1"))
    try:
        deadline = time.monotonic() + 30
        while not pidfile.exists():
            assert proc.poll() is None, proc.stdout.read().decode()
            assert time.monotonic() < deadline, "the session started no board"
            time.sleep(0.05)
        pid = int(pidfile.read_text())
        assert not process_gone(pid)
        end(proc)
        proc.wait(timeout=30)
        assert wait_gone(pid, 10.0), f"runner {pid} still running"
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()


@pytest.mark.parametrize("core", [[], ["--image"]], ids=["native", "image"])
def test_runner_ends_when_its_pipe_closes_during_a_run(runner, core):
    if core:
        from tavrel.virtual import DEFAULT_IMAGE

        if not DEFAULT_IMAGE.is_file():
            pytest.skip(f"no ARM image at {DEFAULT_IMAGE}: build it with ./tavrel build-arm")
    # A run to 100,000 virtual s takes minutes of wall time on either core.
    proc = subprocess.Popen([runner, "--control", "--no-air"] + core, stdin=subprocess.PIPE,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        proc.stdin.write(b"run 100000\n")
        proc.stdin.flush()
        time.sleep(0.3)
        assert proc.poll() is None
        proc.stdin.close()
        assert proc.wait(timeout=10) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
