"""A fault at one file of a program under test: the preloaded shim
tests/faults/fault_shim.c makes the system calls that write, flush, close,
open, rename or change the mode of the files matching a pattern fail as a
full disk, a failing drive, a FUSE file system or a killed process would.

    env = fault_env("write", "*/builds/.mygame-html5.zip.brindlecot-tmp-*",
                    "ENOSPC", log=tmp_path / "faults.log")
    result = run_publish(args, cwd=inst, env=env)
    assert fault_fired(tmp_path / "faults.log")
"""
import os
import pathlib

from conftest import BUILD_DIR

OPS = ("write", "zero-write", "eintr-write", "fsync", "close", "open", "rename-kill", "fchmod")


def shim_path():
    return BUILD_DIR / "tests" / "faults" / "libbrindlecot_fault_shim.so"


def fault_env(op, path_glob, errno_name="EIO", after=0, log=None):
    """The variables that put op's fault at the files whose absolute path
    matches path_glob (fnmatch, '*' crossing '/')."""
    assert op in OPS, op
    shim = shim_path()
    assert shim.is_file(), f"{shim} is not built"
    env = {
        "LD_PRELOAD": str(shim),
        "BRINDLECOT_FAULT_OP": op,
        "BRINDLECOT_FAULT_PATH": path_glob,
        "BRINDLECOT_FAULT_ERRNO": errno_name,
        "BRINDLECOT_FAULT_AFTER": str(after),
        # A sanitizer build insists on its runtime coming first; the shim
        # only passes calls on, so it may come before it.
        "ASAN_OPTIONS": "verify_asan_link_order=0:" + os.environ.get("ASAN_OPTIONS", ""),
    }
    if log is not None:
        env["BRINDLECOT_FAULT_LOG"] = str(log)
    return env


def fault_fired(log):
    """The lines the shim wrote each time it put its fault in ("OP PATH")."""
    log = pathlib.Path(log)
    return log.read_text().splitlines() if log.exists() else []
