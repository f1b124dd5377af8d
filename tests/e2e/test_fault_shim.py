"""The fault shim's own abilities (tests/faults/fault_shim.c through
faults.py), each seen once: a small Python child makes the calls (its os
functions and ctypes go through the C library the shim wraps), and the
publisher meets a fault at an open it makes with openat2."""
import json
import os
import signal
import subprocess

import pytest

from conftest import DEBIAN_PYTHON, PUBLISH, build_installation
from faults import fault_env, fault_fired, wait_fired, wait_held

# Far above what the child takes: only a child that hangs meets it.
HANG = 120

# Runs the steps given as JSON and prints one JSON result per step: what
# the call returned, or the errno's name when it failed.
CHILD = r'''
import ctypes, errno, json, os, signal, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.syscall.restype = ctypes.c_long
# The C handler writes a byte here as it runs, before any Python code does.
wakeup = os.pipe()
class OpenHow(ctypes.Structure):
    _fields_ = [("flags", ctypes.c_uint64), ("mode", ctypes.c_uint64),
                ("resolve", ctypes.c_uint64)]
def failed(error):
    raise OSError(error, os.strerror(error))
def handler():
    for end in wakeup:
        os.set_blocking(end, False)
    signal.set_wakeup_fd(wakeup[1])
    signal.signal(signal.SIGUSR1, lambda s, f: None)
    return "set"
def handled():
    try:
        return len(os.read(wakeup[0], 16)) > 0
    except BlockingIOError:
        return False
def openat2(directory, name):
    d = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    how = OpenHow(os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o644, 0)
    fd = libc.syscall(ctypes.c_long(437), ctypes.c_long(d), ctypes.c_char_p(name.encode()),
                      ctypes.byref(how), ctypes.c_size_t(ctypes.sizeof(how)))
    error = ctypes.get_errno()
    os.close(d)
    if fd < 0:
        failed(error)
    os.close(fd)
    return "made"
def write(path, times):
    # What each write gave, and after the first whether a handler had run.
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND, 0o644)
    try:
        try:
            first = os.write(fd, b"x" * 10)
        except OSError as e:
            first = errno.errorcode[e.errno]
        return [first, handled()] + [os.write(fd, b"x" * 10) for _ in range(times - 1)]
    finally:
        os.close(fd)
def remove(path):
    return "done" if libc.remove(path.encode()) == 0 else failed(ctypes.get_errno())
def read(path):
    with open(path, "rb") as f:
        return f.read().decode()
def in_dir(call, directory, name):
    d = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    try:
        return call(name, dir_fd=d) or "done"
    finally:
        os.close(d)
STEPS = {
    "handler": handler, "write": write, "read": read, "remove": remove, "openat2": openat2,
    "unlink": lambda path: os.unlink(path) or "done",
    "unlinkat": lambda d, n: in_dir(os.unlink, d, n),
    "rmdirat": lambda d, n: in_dir(os.rmdir, d, n),
}
for step in json.loads(sys.argv[1]):
    try:
        result = STEPS[step[0]](*step[1:])
    except OSError as e:
        result = errno.errorcode[e.errno]
    print(json.dumps(result), flush=True)
'''


def start_child(steps, env, cwd=None):
    """The child, running steps with env's variables over this process's."""
    return subprocess.Popen([DEBIAN_PYTHON, "-c", CHILD, json.dumps(steps)], cwd=cwd,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=dict(os.environ, **env))


def results_of(child):
    try:
        out, err = child.communicate(timeout=HANG)
    except subprocess.TimeoutExpired:
        child.kill()
        child.communicate()
        pytest.fail("the child was still going after %d s" % HANG)
    assert child.returncode == 0, err.decode()
    return [json.loads(l) for l in out.decode().splitlines()]


def run_child(steps, env, cwd=None):
    return results_of(start_child(steps, env, cwd))


def test_hold_signal_puts_the_fault_in_only_once_a_handler_has_run(tmp_path):
    target = tmp_path / "target"
    log = tmp_path / "faults.log"
    child = start_child([["handler"], ["write", str(target), 1]],
                        fault_env("write", str(target), "EIO", log=log, hold="signal"))
    assert wait_fired(log, child, HANG) == ["write %s" % target]
    child.send_signal(signal.SIGUSR1)
    # The fault came back only after the handler had run.
    assert results_of(child) == ["set", ["EIO", True]]


def test_hold_write_holds_the_first_write_until_a_signal_then_lets_every_write_through(
        tmp_path):
    target = tmp_path / "target"
    log = tmp_path / "faults.log"
    child = start_child([["handler"], ["write", str(target), 3]],
                        fault_env("hold-write", str(target), log=log))
    assert wait_fired(log, child, HANG) == ["hold-write %s" % target]
    child.send_signal(signal.SIGUSR1)
    assert results_of(child) == ["set", [10, True, 10, 10]]
    assert target.read_bytes() == b"x" * 30
    assert fault_fired(log) == ["hold-write %s" % target], "a hold fires once"


def test_hold_stop_stands_the_process_still_until_it_is_continued(tmp_path):
    target = tmp_path / "target"
    log = tmp_path / "faults.log"
    child = start_child([["read", str(target)]],
                        fault_env("hold-open", str(target), log=log, hold="stop"))
    try:
        assert wait_held(log, child, HANG) == ["hold-open %s" % target]
        # Made while the child stands before its open: the open finds it.
        target.write_text("made while it stood still")
    finally:
        child.send_signal(signal.SIGCONT)
    assert results_of(child) == ["made while it stood still"]


# op(s), errno, count, the child's steps (run in a folder holding the
# folder "dir" and the files f1, f2, f3; paths relative to it, or to the
# folder a step opens), what each step gives
CASES = [
    ("count limits the firings", "unlink", "EINTR", 1,
     [["unlink", "f1"], ["unlink", "f1"]], ["EINTR", "done"]),
    ("every removal call", "unlink", "EACCES", 0,
     [["unlink", "f1"], ["unlinkat", ".", "f2"], ["rmdirat", ".", "dir"], ["remove", "f3"]],
     ["EACCES"] * 4),
    ("openat2 made with syscall()", "open", "ENOSPC", 0,
     [["openat2", ".", "f9"]], ["ENOSPC"]),
    ("several ops at once", "open,unlink", "ENAMETOOLONG", 0,
     [["read", "f1"], ["unlink", "f1"]], ["ENAMETOOLONG", "ENAMETOOLONG"]),
    ("EISDIR by name", "unlink", "EISDIR", 0, [["unlink", "f1"]], ["EISDIR"]),
]


@pytest.mark.parametrize("what,op,error,count,steps,expected", CASES, ids=[c[0] for c in CASES])
def test_faults_by_op_errno_and_count(tmp_path, what, op, error, count, steps, expected):
    (tmp_path / "dir").mkdir()
    for name in ("f1", "f2", "f3"):
        (tmp_path / name).write_text(name)
    log = tmp_path / "faults.log"
    env = fault_env(op, str(tmp_path) + "/[fd]*", error, log=log, count=count)
    assert run_child(steps, env, cwd=tmp_path) == expected
    # One line per fault put in, naming the absolute path.
    fired = fault_fired(log)
    assert len(fired) == expected.count(error), fired
    assert sorted({l.split(" ", 1)[1] for l in fired}) == sorted(
        {str(tmp_path / s[-1]) for s in steps}), fired


def test_a_name_that_does_not_match_goes_through(tmp_path):
    (tmp_path / "kept").write_text("kept")
    env = fault_env("open,unlink", str(tmp_path / "other"), "EIO")
    assert run_child([["read", str(tmp_path / "kept")], ["unlink", str(tmp_path / "kept")]],
                     env) == ["kept", "done"]


def test_the_publishers_openat2_meets_an_open_fault(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    env = fault_env("open", "*/builds/.mygame-linux-amd64.bin.brindlecot-tmp-*", "ENOSPC",
                    log=log)
    r = subprocess.run([PUBLISH, "--set", "log.timing", "false", "--only-package", "mygame"],
                       cwd=str(inst), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=HANG, env=dict(os.environ, **env))
    out = r.stdout.decode("utf-8", "replace")
    assert fault_fired(log), out
    assert r.returncode == 1, out
    assert "No space left on device" in out, out
    assert not (inst / "builds" / "mygame-linux-amd64.bin").exists()
