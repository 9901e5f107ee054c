#!/usr/bin/env python3
"""Checks the README's transcripts against real runs.

An example is marked by an HTML comment right before its indented block:

    <!-- check: COMMAND -->          the block is COMMAND's whole output
    <!-- check excerpt: COMMAND -->  the block's lines appear, in a row, in it

A line "..." in a block stands for any number of lines. COMMAND is run by
bash in a scratch directory where `./tavrel run` is the runner under test and
`build/arm/Tavrel` the ARM image; `wait_for_port FILE` prints the port a
runner started with `--gdb 0` writes to FILE. What legitimately varies from
run to run is left out of the comparison: the wall time, the speed-up, the
number of a pseudo-terminal, a port, the checkout's path (absolute, or
relative to the build directory), the width of runs of blanks (gdb aligns
with tabs) and blank lines.

usage: check_readme.py README RUNNER IMAGE_DIR SOURCE_DIR
Exit status 0 when every marked example matches, 1 when one does not (each
difference is printed), 2 on a bad argument or a README without examples,
77 (skipped) without the ARM image.
"""

import difflib
import os
import re
import signal
import subprocess
import sys
import tempfile

MARK = re.compile(r"^<!-- check( excerpt)?: (.*) -->$")
TIMEOUT_S = 60  # a whole example, gdb session included, takes a few seconds

PRELUDE = r"""
set -o pipefail
# wait_for_port FILE: the port of the "-- gdb server on localhost:PORT" line
# a runner writes to FILE, within 30 s.
wait_for_port() {
  for _ in $(seq 300); do
    port=$(sed -n 's/^-- gdb server on localhost:\([0-9]*\),.*/\1/p' "$1")
    if [ -n "$port" ]; then echo "$port"; return 0; fi
    sleep 0.1
  done
  echo "no gdb server line in $1" >&2
  return 1
}
"""


def examples(readme):
    """(line number, excerpt?, command, expected lines) of each marked block."""
    lines = readme.split("\n")
    found = []
    for i, line in enumerate(lines):
        m = MARK.match(line.strip())
        if not m:
            continue
        j = i + 1
        while j < len(lines) and not lines[j].strip():
            j += 1
        block = []
        while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
            block.append(lines[j][4:])
            j += 1
        while block and not block[-1].strip():
            block.pop()
        found.append((i + 1, m.group(1) is not None, m.group(2), block))
    return found


SANITIZER_NOTE = re.compile(r"^==[0-9]+==WARNING: ASan doesn't fully support makecontext/swapcontext")


def normalise(line, source_dir):
    line = line.replace(source_dir.rstrip("/") + "/", "")
    line = re.sub(r"(?<![\w./])(\.\./)+", "", line)  # a source path relative to the build
    line = re.sub(r"wall time [0-9.]+ s", "wall time _ s", line)
    line = re.sub(r"speed-up [0-9.e+]+x", "speed-up _x", line)
    line = re.sub(r"/dev/pts/[0-9]+", "/dev/pts/_", line)
    line = re.sub(r"localhost:[0-9]+", "localhost:_", line)
    return " ".join(line.split())


def matches(expected, actual, excerpt):
    """Whether the expected lines, "..." a gap, match the actual ones."""
    if excerpt:
        expected = ["..."] + expected + ["..."]
    segments = [[]]
    for line in expected:
        if line == "...":
            segments.append([])
        else:
            segments[-1].append(line)
    pos = 0
    for k, seg in enumerate(segments):
        first, last = k == 0, k == len(segments) - 1
        if first and last:
            return actual == seg
        if first:
            if actual[: len(seg)] != seg:
                return False
            pos = len(seg)
            continue
        if last:
            return len(actual) - len(seg) >= pos and (not seg or actual[-len(seg):] == seg)
        for start in range(pos, len(actual) - len(seg) + 1):
            if actual[start : start + len(seg)] == seg:
                pos = start + len(seg)
                break
        else:
            return False
    return True


def run(command, scratch):
    """The command's output (both streams), or None and a reason."""
    proc = subprocess.Popen(
        ["bash", "-c", PRELUDE + command],
        cwd=scratch,
        stdout=subprocess.PIPE,
        stderr=subprocess.STDOUT,
        stdin=subprocess.DEVNULL,
        start_new_session=True,  # its own group: a timeout ends every process it started
    )
    try:
        out, _ = proc.communicate(timeout=TIMEOUT_S)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return None, f"still running after {TIMEOUT_S} s"
    return out.decode("utf-8", "backslashreplace"), None


def main(argv):
    if len(argv) != 5:
        print(__doc__.strip().split("\n\n")[-2], file=sys.stderr)
        return 2
    readme_path = argv[1]
    runner, image_dir, source_dir = (os.path.abspath(a) for a in argv[2:])
    if not os.path.isfile(os.path.join(image_dir, "Tavrel")):
        print(f"check_readme: no ARM image in {image_dir}: build it with ./tavrel build-arm")
        return 77
    with open(readme_path, encoding="utf-8") as f:
        found = examples(f.read())
    if not found:
        print(f"check_readme: no marked example in {readme_path}", file=sys.stderr)
        return 2
    failures = 0
    with tempfile.TemporaryDirectory(prefix="tavrel-readme-") as scratch:
        wrapper = os.path.join(scratch, "tavrel")
        with open(wrapper, "w") as f:
            f.write('#!/bin/sh\n[ "$1" = run ] || { echo "only ./tavrel run here" >&2; exit 99; }\n'
                    f'shift\nTAVREL_ARM_BUILD="{image_dir}" exec "{runner}" "$@"\n')
        os.chmod(wrapper, 0o755)
        os.makedirs(os.path.join(scratch, "build"))
        os.symlink(image_dir, os.path.join(scratch, "build", "arm"))
        for line, excerpt, command, block in found:
            out, problem = run(command, scratch)
            label = f"{readme_path}:{line}: {command}"
            if problem:
                print(f"FAIL {label}: {problem}")
                failures += 1
                continue
            expected = [normalise(x, source_dir) if x != "..." else x for x in block if x.strip()]
            # A sanitized build's runtime adds a note of its own on standard error.
            actual = [normalise(x, source_dir) for x in out.split("\n")
                      if x.strip() and not SANITIZER_NOTE.match(x)]
            if matches(expected, actual, excerpt):
                print(f"ok   {label}")
                continue
            failures += 1
            print(f"FAIL {label}: the README shows (-), the run printed (+):")
            diff = list(difflib.unified_diff(expected, actual, lineterm="", n=2))
            sys.stdout.writelines(x + "\n" for x in diff[:80])
            if len(diff) > 80:
                print(f"... ({len(diff) - 80} more lines of difference)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
