"""What a run says of its result files is what happened to them: a package
whose close fails never stands at its name, so nothing calls it earlier;
a stop's clean-up sees an interrupted removal through and says a removal
that still fails; a failed open names what stood at each temporary name
tried and the error that ended the tries; a name too long for its folder
is refused before anything is written or fetched. The faults come from
the preloaded shim (tests/e2e/faults.py)."""
import os
import signal
import subprocess

import pytest
from PIL import Image

from conftest import PUBLISH, build_installation
from faults import fault_env, fault_fired, wait_fired, wait_held
from http_test_server import LoopbackServer, Route
from publish_env import lines, run_publish, texts

MARK = ".brindlecot-tmp-"
PACKAGES = {
    "linux-amd64": "builds/mygame-linux-amd64.bin",
    "html5": "builds/mygame-html5.zip",
}


def temporary_glob(package):
    folder, name = package.rsplit("/", 1)
    return "*/%s/.%s%s*" % (folder, name, MARK)


def temporaries(folder):
    return sorted(n for n in os.listdir(folder) if MARK in n) if folder.is_dir() else []


def earlier_lines(result):
    return [t for t in texts(result, "! ") if "earlier" in t]


# --- a failed close: nothing at the name, nothing called earlier ----------

@pytest.mark.parametrize("earlier", [True, False], ids=["earlier", "none"])
@pytest.mark.parametrize("platform", sorted(PACKAGES))
def test_a_package_whose_close_fails_never_takes_its_name(tmp_path, platform, earlier):
    package = PACKAGES[platform]
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform])
    if earlier:
        assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    log = tmp_path / "faults.log"
    # Every close of the package, under its temporary name or its own, fails
    # as NFS reports a write that failed late.
    name = package.rsplit("/", 1)[1]
    r = run_publish(["--only-package", "mygame"], inst,
                    env=fault_env("close", "*/builds/*%s*" % name, "EIO", log=log))
    assert fault_fired(log), lines(r)
    assert r.returncode == 1, lines(r)
    errors = texts(r, "! ")
    assert any("'%s'" % package in e and "Input/output error" in e for e in errors), errors
    said = earlier_lines(r)
    if earlier:
        # It stood there until the failed build removed it: that much is true.
        assert len(said) == 1 and said[0].startswith(
            "The earlier package '%s' was removed because this run's build of it failed"
            % package), said
    else:
        assert said == [], errors
    assert not (inst / package).exists()
    assert temporaries(inst / "builds") == []


# --- a stop says only what it removed -------------------------------------

def add_game_files(inst, count=40):
    """Entries enough that the package's writer meets a checkpoint after
    its first write."""
    data = inst / "mygame" / "data"
    data.mkdir(exist_ok=True)
    for i in range(count):
        (data / ("f%02d.txt" % i)).write_bytes(b"line %d\n" % i * 200)


@pytest.mark.parametrize("interrupted", [1, 0], ids=["once", "always"])
def test_a_stop_during_a_package_write_says_what_it_removed_and_what_it_left(tmp_path,
                                                                            interrupted):
    package = PACKAGES["linux-amd64"]
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    add_game_files(inst)
    log = tmp_path / "faults.log"
    # The package's first write waits for the signal; every removal of its
    # temporary is then interrupted, once or every time.
    env = fault_env("hold-write,unlink", temporary_glob(package), "EINTR", log=log,
                    count=interrupted)
    p = subprocess.Popen([PUBLISH, "--set", "log.timing", "false", "--only-package", "mygame"],
                         cwd=str(inst), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.STDOUT, env=dict(os.environ, **env))
    assert wait_fired(log, p), "the package was never written"
    p.send_signal(signal.SIGTERM)
    out, _ = p.communicate(timeout=120)
    out = out.decode("utf-8", "replace")
    assert p.returncode == -signal.SIGTERM, out
    assert any(l.startswith("unlink ") for l in fault_fired(log)), "no removal was interrupted"
    stops = [l[2:] for l in out.splitlines() if l.startswith("! Interrupted by")]
    assert len(stops) == 1, out
    left = temporaries(inst / "builds")
    assert not (inst / package).exists()
    if interrupted:
        assert "removed the unfinished %s" % package in stops[0], stops
        assert left == []
    else:
        assert len(left) == 1, left
        assert "removed the unfinished" not in stops[0], stops
        assert ("left the unfinished %s as builds/%s (Interrupted system call; the next run "
                "removes it)" % (package, left[0])) in stops[0], stops
        # ... and so it does.
        r = run_publish(["--only-package", "mygame"], inst)
        assert r.returncode == 0, lines(r)
        assert ("Removed unfinished files left by a run that was stopped: builds/%s" % left[0]
                in texts(r, "- ")), lines(r)
        assert temporaries(inst / "builds") == []


def test_a_failed_build_whose_temporary_would_not_go_says_so(tmp_path):
    package = PACKAGES["linux-amd64"]
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    r = run_publish(["--only-package", "mygame"], inst,
                    env=fault_env("write,unlink", temporary_glob(package), "EIO", log=log))
    assert r.returncode == 1, lines(r)
    left = temporaries(inst / "builds")
    assert len(left) == 1, left
    assert ("Couldn't remove 'builds/%s', the unfinished temporary file of '%s': "
            "Input/output error; the next run that writes there removes it"
            % (left[0], package)) in texts(r, "! "), lines(r)


# --- a temporary is held from the moment it is made -----------------------

def test_a_temporary_swept_before_its_lock_is_made_again(tmp_path):
    """The one moment a temporary is not yet held, between its creation and
    its lock: a sweep may take it then. The run finds its file gone and
    makes it again instead of writing a file that has no name."""
    body = os.urandom(300000)
    server = LoopbackServer({"/a": Route(200, body), "/b": Route(200, b"b" * 1000)})
    try:
        work = tmp_path / "work"
        (work / "dl").mkdir(parents=True)
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        log = tmp_path / "faults.log"
        first = subprocess.Popen(
            [PUBLISH, "--set", "log.timing", "false", "--download", server.url("/a"),
             "dl/a.bin"], cwd=str(work), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            env=dict(env, **fault_env("hold-flock", "*/dl/.a.bin%s*" % MARK, log=log,
                                      hold="stop")))
        try:
            # Stopped, all of it, with its temporary made and not yet held.
            assert wait_held(log, first), "the first run never made its temporary"
            temp = "dl/.a.bin%s%d" % (MARK, first.pid)
            assert (work / temp).exists()
            second = subprocess.run([PUBLISH, "--set", "log.timing", "false", "--download",
                                     server.url("/b"), "dl/b.bin"], cwd=str(work),
                                    stdin=subprocess.DEVNULL, capture_output=True,
                                    timeout=300, env=env)
            assert second.returncode == 0, lines(second)
            assert ("Removed unfinished files left by a run that was stopped: %s" % temp
                    in texts(second, "- ")), lines(second)
        finally:
            first.send_signal(signal.SIGCONT)
        out, _ = first.communicate(timeout=120)
        assert first.returncode == 0, out.decode("utf-8", "replace")
        assert (work / "dl" / "a.bin").read_bytes() == body
        assert sorted(os.listdir(work / "dl")) == ["a.bin", "b.bin"]
    finally:
        server.stop()


# --- the real cause of a failed open --------------------------------------

def test_a_failed_open_names_each_temporary_name_tried_and_the_error_that_ended_them(tmp_path):
    package = PACKAGES["linux-amd64"]
    final = package.rsplit("/", 1)[1]
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    builds = inst / "builds"
    builds.mkdir()

    def plant():
        # Directories at the first and the last name, from the child that
        # becomes the publisher: only it knows the pid.
        pid = os.getpid()
        for attempt in (0, 7):
            os.mkdir(builds / (".%s%s%d%s" % (final, MARK, pid, "-%d" % attempt if attempt
                                              else "")))
    log = tmp_path / "faults.log"
    env = dict(os.environ, **fault_env("open", "*/builds/.%s%s*-1" % (final, MARK), "ENOSPC",
                                       log=log))
    r = subprocess.run([PUBLISH, "--set", "log.timing", "false", "--only-package", "mygame"],
                       cwd=str(inst), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=300, env=env, preexec_fn=plant)
    assert fault_fired(log), lines(r)
    assert r.returncode == 1, lines(r)
    first = min(temporaries(builds), key=len)
    errors = texts(r, "! ")
    assert ("Can't make the temporary file that '%s' is written as: 'builds/%s': a directory "
            "stands there (Is a directory); 'builds/%s-1': No space left on device"
            % (package, first, first)) in errors, errors
    assert not any("every one of" in e for e in errors), errors
    assert any("'%s'" % package in e and e.endswith("No space left on device")
               for e in errors if not e.startswith("Can't make")), errors
    assert len(temporaries(builds)) == 2, "only the planted directories stay"


# --- a name too long, before anything is written or fetched ---------------

LONG = "i" * 252 + ".ico"  # 256 bytes: one more than the file systems here take


def test_an_icon_whose_name_is_too_long_is_refused_before_it_is_written(tmp_path):
    work = tmp_path / "work"
    (work / "icons").mkdir(parents=True)
    Image.new("RGBA", (64, 64), (200, 40, 40, 255)).save(str(work / "icon.png"))
    r = run_publish(["--make-ico", "icon.png", "icons/" + LONG], work)
    assert r.returncode == 1, lines(r)
    errors = texts(r, "! ")
    assert any("'icons/%s'" % LONG in e and "256 bytes long" in e and "at most 255 bytes" in e
               for e in errors), errors
    assert os.listdir(work / "icons") == []


def test_a_download_whose_name_is_too_long_fetches_nothing(tmp_path):
    server = LoopbackServer({"/file": Route(200, b"x" * 1000)})
    try:
        work = tmp_path / "work"
        (work / "dl").mkdir(parents=True)
        name = "d" * 256
        env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        r = subprocess.run([PUBLISH, "--set", "log.timing", "false", "--download",
                            server.url("/file"), "dl/" + name], cwd=str(work),
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=300, env=env)
        assert r.returncode == 1, lines(r)
        assert any("'dl/%s'" % name in e and "at most 255 bytes" in e
                   for e in texts(r, "! ")), lines(r)
        assert server.requests == [], "nothing may be fetched for a file that can't be named"
        assert os.listdir(work / "dl") == []
    finally:
        server.stop()
