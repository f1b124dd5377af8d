"""A fault at one file of a program under test: the preloaded shim
tests/faults/fault_shim.c makes the system calls that write, flush, close,
open, remove, rename or change the mode of the files matching a pattern
fail as a full disk, a failing drive, a FUSE file system or a killed
process would; or it holds the program at one exact call until the test
has done its part.

    env = fault_env("write", "*/builds/.mygame-html5.zip.brindlecot-tmp-*",
                    "ENOSPC", log=tmp_path / "faults.log")
    result = run_publish(args, cwd=inst, env=env)
    assert fault_fired(tmp_path / "faults.log")

The ops (one, or several sharing the pattern, errno and count):
  write        writes fail with errno_name once `after` bytes went through
  zero-write   writes take no byte
  eintr-write  writes fail with EINTR
  fsync        fsync/fdatasync fail
  close        close fails (the descriptor is gone all the same)
  open         open, openat, fopen and openat2 (made with syscall()) fail
  rename-kill  the process is killed right after a rename to the name
  fchmod       fchmod/fchmodat fail
  unlink       unlink, unlinkat (files and directories) and remove fail
  hold-write   no fault: the first matching write is held, then every
               write goes through
  hold-open    the same for the first matching open
  hold-flock   the same for the first flock of a matching file

errno_name: one of ERRNOS. count: how many times each op's fault fires
(0: every time); later calls go through. unlink with "EINTR" and count=1
interrupts one removal only.

hold: what the first firing of each op does after its log line, before
its fault goes in (a hold op holds as "signal" unless told otherwise):
  "signal"  it waits (60 s at most) until one of the program's own signal
            handlers has run. A test that sends its signal once the log has
            a line (wait_fired) knows the signal is caught before the
            fault: the run meets its fault with the stop pending.
  "stop"    the process stops itself (SIGSTOP). wait_stopped tells when
            every thread of it stands still; the test does its part (plants
            a file, runs a second program) and then sends SIGCONT, or kills
            it.

    env = fault_env("hold-write", TEMPORARY, log=log)
    p = subprocess.Popen(..., env=dict(os.environ, **env))
    assert wait_fired(log, p)          # inside the package's first write
    p.send_signal(signal.SIGTERM)      # caught before the write goes on
"""
import os
import pathlib
import time

from conftest import BUILD_DIR

OPS = ("write", "zero-write", "eintr-write", "fsync", "close", "open", "rename-kill", "fchmod",
       "unlink", "hold-write", "hold-open",
       "hold-flock")
# The errors the shim knows by name (any other would be taken for EIO).
ERRNOS = ("EIO", "ENOSPC", "EDQUOT", "EFBIG", "EACCES", "EPERM", "EMFILE", "ENFILE", "EROFS",
          "EINTR", "EAGAIN", "ENOMEM", "ENAMETOOLONG", "EISDIR", "EEXIST")
HOLDS = ("signal", "stop")
# Far above the time any program here takes to reach its fault: only a run
# that never gets there meets it.
REACH_SECONDS = 120


def shim_path():
    return BUILD_DIR / "tests" / "faults" / "libbrindlecot_fault_shim.so"


def fault_env(op, path_glob, errno_name="EIO", after=0, log=None, count=0, hold=None):
    """The variables that put op's fault at the files whose absolute path
    matches path_glob (fnmatch, '*' crossing '/'). op is one op, a
    comma-separated list of them or a sequence of them."""
    ops = op.split(",") if isinstance(op, str) else list(op)
    for one in ops:
        assert one in OPS, one
    assert errno_name in ERRNOS, errno_name
    assert hold is None or hold in HOLDS, hold
    shim = shim_path()
    assert shim.is_file(), f"{shim} is not built"
    env = {
        "LD_PRELOAD": str(shim),
        "BRINDLECOT_FAULT_OP": ",".join(ops),
        "BRINDLECOT_FAULT_PATH": path_glob,
        "BRINDLECOT_FAULT_ERRNO": errno_name,
        "BRINDLECOT_FAULT_AFTER": str(after),
        "BRINDLECOT_FAULT_COUNT": str(count),
        # A sanitizer build insists on its runtime coming first; the shim
        # only passes calls on, so it may come before it.
        "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""),
    }
    if hold is not None:
        env["BRINDLECOT_FAULT_HOLD"] = hold
    if log is not None:
        env["BRINDLECOT_FAULT_LOG"] = str(log)
    return env


def fault_fired(log):
    """The lines the shim wrote each time it put its fault in ("OP PATH")."""
    log = pathlib.Path(log)
    return log.read_text().splitlines() if log.exists() else []


def wait_fired(log, process, seconds=REACH_SECONDS):
    """The shim's lines once it has written one, or [] when the process
    ended first or never got there in seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        lines = fault_fired(log)
        if lines or process.poll() is not None:
            return fault_fired(log)
        time.sleep(0.005)
    return fault_fired(log)


def _thread_states(pid):
    states = []
    try:
        tasks = os.listdir("/proc/%d/task" % pid)
    except FileNotFoundError:
        return states
    for task in tasks:
        try:
            with open("/proc/%d/task/%s/stat" % (pid, task)) as f:
                states.append(f.read().rsplit(")", 1)[1].split()[0])
        except (FileNotFoundError, ProcessLookupError, IndexError):
            pass
    return states


def wait_stopped(process, seconds=REACH_SECONDS):
    """True once every thread of the process is stopped (a "stop" hold);
    False when it ended first or never stopped in seconds."""
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and process.poll() is None:
        states = _thread_states(process.pid)
        if states and all(s in "Tt" for s in states):
            return True
        if states and all(s in "ZX" for s in states):
            return False
        time.sleep(0.005)
    return False


def wait_held(log, process, seconds=REACH_SECONDS):
    """For a "stop" hold: the shim's lines once the process stands still at
    its first firing; [] when it ended first."""
    lines = wait_fired(log, process, seconds)
    return lines if lines and wait_stopped(process, seconds) else []
