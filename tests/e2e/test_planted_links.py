"""Links planted in an installation never carry a write outside it: the run
lock (a symbolic link to an outside file, a dangling one, a hard link), the
installation's own folders as links, and a staged directory or file made a
link while the tree is staged. Each case compares everything beside the
installation before and after and wants the line that names the path; a
link where a file is staged is removed and the file made anew.

A link planted while the tree is staged is put there while the run stands
still at the point it is planted for (the fault shim's hold "stop",
faults.py)."""
import os
import pathlib
import signal
import stat
import subprocess

import pytest

from conftest import PUBLISH, build_installation
from faults import fault_env, wait_held
from publish_env import lines, run_publish

SITE = pathlib.Path("builds", "mygame-html5-1")
FLAG = pathlib.Path("metadata", "BRINDLECOT_PRODUCTION_BUILD")


def snapshot(top):
    """Every entry below top: its mode and its bytes, or a link's target."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            rel = os.path.relpath(full, top)
            if stat.S_ISLNK(st.st_mode):
                seen[rel] = ("link", os.readlink(full))
            elif stat.S_ISDIR(st.st_mode):
                seen[rel] = ("dir", st.st_mode)
            else:
                seen[rel] = ("file", st.st_mode, pathlib.Path(full).read_bytes())
    return seen


@pytest.fixture
def setup(tmp_path):
    """An installation with the HTML5 stub alone (version 1) and an outside
    directory beside it holding a file and a folder."""
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    meta = inst / "mygame" / "metadata" / "game_metadata.txt"
    kept = [l for l in meta.read_bytes().splitlines() if not l.startswith(b"version")]
    meta.write_bytes(b"\n".join(kept + [b"version=1"]) + b"\n")
    outside = tmp_path / "outside"
    (outside / "folder").mkdir(parents=True)
    (outside / "victim.txt").write_bytes(b"outside bytes\n")
    os.chmod(outside / "victim.txt", 0o600)
    return inst, outside


def output_of(result):
    return lines(result) + result.stderr.decode("utf-8", "replace").splitlines()


def move_out(inst, outside, name):
    """The installation's folder name moved beside it, a link left in its
    place."""
    target = outside / name.lstrip(".")
    if (inst / name).exists():
        os.rename(inst / name, target)
    else:
        target.mkdir()
    os.symlink(target, inst / name)


def plant_lock_link(inst, outside):
    (inst / ".brindlecot" / "publish.lock").symlink_to(outside / "victim.txt")


def plant_lock_dangling(inst, outside):
    (inst / ".brindlecot" / "publish.lock").symlink_to(outside / "new.txt")


def plant_lock_hard(inst, outside):
    os.link(outside / "victim.txt", inst / ".brindlecot" / "publish.lock")


STARTUP_CASES = [
    ("lock a link", plant_lock_link,
     "Can't lock '.brindlecot/publish.lock': it is a symbolic link"),
    ("lock dangling", plant_lock_dangling,
     "Can't lock '.brindlecot/publish.lock': it is a symbolic link"),
    ("lock a hard link", plant_lock_hard,
     "Can't lock '.brindlecot/publish.lock': it has another name (a hard link)"),
    (".brindlecot a link", lambda i, o: move_out(i, o, ".brindlecot"),
     "Refusing to run: '.brindlecot' in the installation is a symbolic link"),
    ("logs a link", lambda i, o: move_out(i, o, "logs"),
     "Refusing to run: 'logs' in the installation is a symbolic link"),
    ("builds a link", lambda i, o: move_out(i, o, "builds"),
     "Refusing to run: 'builds' in the installation is a symbolic link"),
]


@pytest.mark.parametrize("what,plant,line", STARTUP_CASES, ids=[c[0] for c in STARTUP_CASES])
def test_a_link_in_the_installation_stops_the_run_before_anything_is_written(setup, what,
                                                                             plant, line):
    inst, outside = setup
    plant(inst, outside)
    before = snapshot(outside)
    r = run_publish(["--only-package", "--platforms=html5", "mygame"], inst)
    assert r.returncode != 0
    assert any(line in l for l in output_of(r)), output_of(r)
    assert snapshot(outside) == before
    assert not (inst / "builds" / "mygame-html5-1.zip").exists()


# Far above what a run here takes: only a run that hangs meets it.
RUN_SECONDS = 120
ARGS = ["--only-package", "--platforms=html5", "mygame"]


def run_held(inst, tmp_path, path_glob, plant):
    """The publisher stopped at its first open of a path matching path_glob,
    plant() called while it stands still, then run to its end."""
    log = tmp_path / "faults.log"
    env = dict(os.environ, **fault_env("hold-open", path_glob, log=log, hold="stop"))
    proc = subprocess.Popen([PUBLISH, "--set", "log.timing", "false"] + ARGS, cwd=str(inst),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    try:
        assert wait_held(log, proc, RUN_SECONDS), "the run never got there"
        plant()
    finally:
        proc.send_signal(signal.SIGCONT)
        try:
            out, err = proc.communicate(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
    return subprocess.CompletedProcess(proc.args, proc.returncode, out, err)


def refusals(r, named):
    folder = os.path.dirname(named.rstrip("/"))
    return [l for l in output_of(r) if named in l and
            ("symbolic link" in l or "keeps being put at its name" in l) or
            "Failed to delete '%s" % folder in l and "Directory not empty" in l]


# what, the path planted, where it points, the path as the line names it,
# where the run stands still for it (the first open of a path matching
# this): the staged game's folder before it is made (the stub's files are
# copied first), the flag once the game is staged, before it is written
RACE_CASES = [
    ("staged directory", SITE / "gamedata", lambda o: o / "folder",
     str(SITE / "gamedata") + "/", str(SITE) + "/*"),
    ("staged file", SITE / "gamedata" / FLAG, lambda o: o / "victim.txt",
     str(SITE / "gamedata" / FLAG), str(SITE / "gamedata" / FLAG)),
]


@pytest.mark.parametrize("what,planted,target,named,held_at", RACE_CASES,
                         ids=[c[0] for c in RACE_CASES])
def test_a_link_planted_while_a_tree_is_staged_fails_the_build_or_is_replaced(
        setup, tmp_path, what, planted, target, named, held_at):
    inst, outside = setup
    before = snapshot(outside)

    def plant():
        assert not os.path.lexists(inst / planted), "the run made it before it stood still"
        assert (inst / planted).parent.is_dir()
        os.symlink(target(outside), inst / planted)
    r = run_held(inst, tmp_path, "*/" + held_at, plant)
    assert snapshot(outside) == before
    if what == "staged file":
        # A link where a file goes is removed, unfollowed, and the file made
        # anew: the run is clean.
        assert r.returncode == 0, output_of(r)
        assert not os.path.islink(inst / planted) and (inst / planted).is_file()
        return
    # A link where a directory goes is refused.
    assert r.returncode != 0
    assert refusals(r, named), [l for l in output_of(r) if l.startswith("! ")]
    assert not (inst / "builds" / "mygame-html5-1.zip").exists()


def test_a_staged_file_whose_name_keeps_being_taken_fails_the_build(setup, tmp_path):
    """What a racer that puts a link back at the flag's name faster than the
    publisher clears it would make: every create of the flag finds a name
    taken."""
    inst, outside = setup
    before = snapshot(outside)
    flag = str(SITE / "gamedata" / FLAG)
    env = fault_env("open", "*/" + flag, "EEXIST", log=tmp_path / "faults.log")
    r = run_publish(ARGS, inst, timeout=RUN_SECONDS, env=env)
    assert snapshot(outside) == before
    assert r.returncode != 0
    assert refusals(r, flag), [l for l in output_of(r) if l.startswith("! ")]
    assert not (inst / "builds" / "mygame-html5-1.zip").exists()
