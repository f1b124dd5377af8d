"""A write that makes no progress ends the run instead of spinning: the
fault shim (tests/e2e/faults.py) fakes a file system whose writes to the
package's temporary take no byte (as some FUSE and network file systems
answer) or are interrupted every time. The run fails by itself, naming the
package and the cause; a SIGTERM caught while it is at that write ends it
by the signal, with its stop line."""
import os
import signal
import subprocess

import pytest

from conftest import PUBLISH, build_installation
from faults import fault_env, fault_fired, wait_fired

PACKAGE = "builds/mygame-linux-amd64.bin"
TEMPORARY = "*/builds/.mygame-linux-amd64.bin.brindlecot-tmp-*"
ARGS = ["--only-package", "--platforms=linux-amd64", "mygame"]
# What a failed write of the package says, each fault's cause in words.
CAUSES = {"zero-write": "Input/output error", "eintr-write": "Interrupted system call"}
# Far above what a failing run takes: only a run that never ends meets it.
HANG = 120


def start(inst, env):
    return subprocess.Popen([PUBLISH, "--set", "log.timing", "false"] + ARGS, cwd=str(inst),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, **env))


def finish(process, seconds, what):
    """The run's output once it has ended; a run still going after
    seconds is killed and fails the test."""
    try:
        out, _ = process.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        process.kill()
        process.communicate()
        pytest.fail("the run was still going %d s %s" % (seconds, what))
    return out.decode("utf-8", "replace")


def failure_lines(out):
    return [l[2:] for l in out.splitlines() if l.startswith("! ")]


def left_in_builds(inst):
    builds = inst / "builds"
    return sorted(os.listdir(builds)) if builds.is_dir() else []


@pytest.mark.parametrize("op", sorted(CAUSES))
def test_a_write_without_progress_fails_the_run_naming_the_package(tmp_path, op):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    p = start(inst, fault_env(op, TEMPORARY, log=log))
    out = finish(p, HANG, "after it started")
    assert fault_fired(log), "the fault never fired: " + out
    assert p.returncode == 1, out
    said = [l for l in failure_lines(out) if "'%s'" % PACKAGE in l]
    assert said and CAUSES[op] in said[0], out
    assert "Packaging failed!" in failure_lines(out)
    assert left_in_builds(inst) == [], "no package nor temporary may stay"


@pytest.mark.parametrize("op", sorted(CAUSES))
def test_a_stop_signal_ends_a_run_whose_writes_make_no_progress(tmp_path, op):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    # The shim holds the first faulty write until the signal is caught: the
    # run meets its fault with the stop pending, never before (it would
    # fail by itself at once, and a signal caught after the run was over
    # ends the process without a stop line).
    p = start(inst, fault_env(op, TEMPORARY, log=log, hold="signal"))
    fired = wait_fired(log, p, HANG)
    p.send_signal(signal.SIGTERM)
    out = finish(p, HANG, "after a SIGTERM")
    assert fired, "the fault never fired: " + out
    assert p.returncode == -signal.SIGTERM, out
    stops = [l for l in failure_lines(out) if l.startswith("Interrupted by")]
    assert len(stops) == 1 and stops[0].startswith("Interrupted by SIGTERM: "), out
    assert any("'%s'" % PACKAGE in l and CAUSES[op] in l for l in failure_lines(out)), out
    assert left_in_builds(inst) == [], "no package nor temporary may stay"
