#!/usr/bin/env python3
"""The editor's debug configuration (.vscode/launch.json and tasks.json) as
VS Code would use it, without VS Code: the task's command starts the runner,
its background pattern tells when the server waits, and each launch
configuration's debugger, program, server address and commands drive a gdb
batch session to main and back to reset. The port of the configuration is
swapped for a free one, so that the test runs beside others.

usage: vscode_config_test.py SOURCE_DIR HOST_BUILD ARM_BUILD
"""
import json
import os
import re
import shlex
import socket
import subprocess
import sys
import time


def fail(message):
    print("FAIL: " + message)
    sys.exit(1)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def expand(value, workspace, port):
    return value.replace("${workspaceFolder}", workspace).replace("3333", str(port))


def start_task(task, workspace, port, env):
    command = [expand(task["command"], workspace, port)]
    command += [expand(a, workspace, port) for a in task.get("args", [])]
    ready = re.compile(task["problemMatcher"]["background"]["endsPattern"])
    runner = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, env=env, text=True)
    deadline = time.time() + 300  # a first run builds the runner
    while time.time() < deadline:
        line = runner.stdout.readline()
        if not line:
            break
        if ready.search(line):
            return runner
    runner.kill()
    fail("the task never printed its background end pattern; stderr: " + runner.stderr.read())


def gdb_batch(gdb, program, target, commands):
    args = [gdb, "-batch", "-nx", program, "-ex", target]
    for c in commands:
        args += ["-ex", c]
    done = subprocess.run(["timeout", "120"] + args, capture_output=True, text=True)
    return done.returncode, done.stdout + done.stderr


def main():
    if len(sys.argv) != 4:
        fail(__doc__)
    workspace, host_build, arm_build = sys.argv[1:]
    if not os.path.exists(os.path.join(arm_build, "Tavrel")):
        print("SKIP: no ARM image in " + arm_build)
        return 0
    if subprocess.run(["sh", "-c", "command -v gdb-multiarch"], capture_output=True).returncode:
        print("SKIP: gdb-multiarch is not installed")
        return 0
    with open(os.path.join(workspace, ".vscode", "launch.json")) as f:
        launch = json.load(f)
    with open(os.path.join(workspace, ".vscode", "tasks.json")) as f:
        tasks = {t["label"]: t for t in json.load(f)["tasks"]}
    env = dict(os.environ, TAVREL_HOST_BUILD=host_build, TAVREL_ARM_BUILD=arm_build)

    kinds = set()
    for config in launch["configurations"]:
        name = config["name"]
        kinds.add(config["type"])
        task = tasks.get(config.get("preLaunchTask"))
        if task is None or not task.get("isBackground"):
            fail(name + ": its preLaunchTask is no background task of tasks.json")
        port = free_port()
        if config["type"] == "cortex-debug":
            if config.get("servertype") != "external":
                fail(name + ": Cortex-Debug must use the external server")
            gdb = config["gdbPath"]
            program = expand(config["executable"], workspace, port)
            # The peripheral view's description, built into the host tree.
            svd = config.get("svdFile")
            if svd is not None:
                built = expand(svd, workspace, port).replace(
                    os.path.join(workspace, "build", "host"), host_build)
                if not os.path.isfile(built):
                    fail(name + ": its svdFile is not built: " + built)
            # Cortex-Debug's external server: extended-remote, then the launch commands.
            target = "target extended-remote " + expand(config["gdbTarget"], workspace, port)
            launch_commands = config.get("overrideLaunchCommands", [])
            restart_commands = config.get("overrideRestartCommands", [])
            entry = config.get("runToEntryPoint", "main")
        elif config["type"] == "cppdbg":
            gdb = config["miDebuggerPath"]
            program = expand(config["program"], workspace, port)
            target = "target remote " + expand(config["miDebuggerServerAddress"], workspace, port)
            launch_commands = [c["text"] for c in config.get("postRemoteConnectCommands", [])]
            restart_commands = launch_commands
            entry = "main"
        else:
            fail(name + ": unknown configuration type " + config["type"])
        runner = start_task(task, workspace, port, env)
        try:
            status, out = gdb_batch(gdb, program, target, launch_commands + [
                "break " + entry, "continue", "print $pc == (void (*)(void))" + entry] +
                restart_commands + ["maintenance flush register-cache",
                                    "print $pc == (*(unsigned *)0x08000004 & ~1)", "kill"])
        finally:
            runner.kill()
            runner.wait()
        if status != 0:
            fail(name + ": gdb ended with status %d:\n%s" % (status, out))
        if "Breakpoint 1, main ()" not in out:
            fail(name + ": the session did not reach main:\n" + out)
        values = re.findall(r"^\$\d+ = (.*)$", out, re.M)
        if values != ["true", "true"]:
            fail(name + ": at main, then at the reset vector after the restart: %s\n%s" % (values, out))
        if "not supported" in out:
            fail(name + ": a command was refused:\n" + out)
        print("ok: " + name)
    if kinds != {"cortex-debug", "cppdbg"}:
        fail("both a Cortex-Debug and a cppdbg configuration are expected, found %s" % sorted(kinds))
    return 0


if __name__ == "__main__":
    sys.exit(main())
