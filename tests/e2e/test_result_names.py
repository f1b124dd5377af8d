"""The names a result goes through: a desktop package can run the moment it
has its name, an obstacle at a temporary name is gone round (or named), a
temporary fits whatever the pid, a killed run's temporary goes with the
next result written beside it, and the closing lines tell what a failed
build removed and nothing untrue.

Faults are put in with the project's LD_PRELOAD shim (tests/e2e/faults.py):
it fakes a full disk or a failing drive at one file, or kills the process
right after a rename."""
import fcntl
import os
import pathlib
import shutil
import signal
import stat
import subprocess
import tempfile
import threading
import time
import zipfile

import pytest

from conftest import PUBLISH, build_installation
from faults import fault_env, fault_fired
from publish_env import lines, texts
from web_env import set_metadata

LINUX = "builds/mygame-linux-amd64.bin"
HTML5 = "builds/mygame-html5.zip"
MARK = ".brindlecot-tmp-"
TRIES = 8  # OUT_FILE_TEMP_TRIES
NOBODY = 65534


def run(args, cwd, env=None, preexec_fn=None, user=None, timeout=300):
    """The publisher with the timing column off; env's variables over
    os.environ; user NOBODY runs it through setpriv (the pid stays the
    publisher's, as setpriv execs it)."""
    full = dict(os.environ)
    full.update(env or {})
    full = {k: v for k, v in full.items() if "proxy" not in k.lower()}
    command = [PUBLISH, "--set", "log.timing", "false"] + list(args)
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                   "--clear-groups"] + command
    return subprocess.run(command, cwd=str(cwd), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=timeout, env=full,
                          preexec_fn=preexec_fn)


def temp_name(final, pid, attempt=0):
    return ".%s%s%d%s" % (final, MARK, pid, "-%d" % attempt if attempt else "")


def zip_whole(path):
    with zipfile.ZipFile(str(path)) as z:
        assert z.testzip() is None
        return z.namelist()


def umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


# --- a desktop package is executable before it has its name -----------------

@pytest.mark.parametrize("platform", ["linux-amd64", "linux-raspberrypi"])
def test_a_run_killed_right_after_the_rename_leaves_the_package_executable(tmp_path,
                                                                           platform):
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform])
    package = "builds/mygame-%s.bin" % platform
    log = tmp_path / "faults.log"
    r = run(["--only-package", "mygame"], inst,
            env=fault_env("rename-kill", "*/" + package, log=log))
    assert r.returncode == -signal.SIGKILL, lines(r)
    assert fault_fired(log), "the shim never saw the rename"
    mode = (inst / package).stat().st_mode
    assert stat.S_IMODE(mode) == 0o755 & ~umask()
    assert zip_whole(inst / package)


def test_a_package_that_cannot_be_made_executable_takes_no_name(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    r = run(["--only-package", "mygame"], inst,
            env=fault_env("fchmod", "*/builds/.mygame-linux-amd64.bin" + MARK + "*",
                          "EIO", log=log))
    assert r.returncode == 1
    assert fault_fired(log)
    assert "Failed to make '%s' executable: Input/output error" % LINUX in texts(r, "! ")
    assert not (inst / LINUX).exists()
    assert [n for n in os.listdir(inst / "builds") if MARK in n] == []


# --- no untrue line --------------------------------------------------------

def test_builds_a_regular_file_says_no_earlier_package(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "html5"])
    (inst / "builds").write_bytes(b"not a directory")
    r = run(["--only-package", "mygame"], inst)
    assert r.returncode == 1
    said = "\n".join(lines(r))
    assert "Not a directory" in said, said  # the build's own failure is told
    assert "the package of an earlier run" not in said
    assert "earlier package" not in said
    assert (inst / "builds").read_bytes() == b"not a directory"


# --- an obstacle at a temporary name ---------------------------------------

def plant_directories(builds, final, count):
    """A preexec_fn: directories at the first count temporary names the
    publisher (this child, once it execs) will try."""
    def plant():
        for attempt in range(count):
            os.mkdir(builds / temp_name(final, os.getpid(), attempt))
    return plant


@pytest.mark.parametrize("blocked", [1, TRIES - 1])
def test_a_directory_at_the_temporary_name_is_gone_round(tmp_path, blocked):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    builds = inst / "builds"
    builds.mkdir()
    r = run(["--only-package", "mygame"], inst,
            preexec_fn=plant_directories(builds, "mygame-html5.zip", blocked))
    assert r.returncode == 0, lines(r)
    assert zip_whole(inst / HTML5)
    planted = [n for n in os.listdir(builds) if MARK in n]
    assert len(planted) == blocked and all((builds / n).is_dir() for n in planted)


def test_every_temporary_name_taken_names_the_temporary(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    builds = inst / "builds"
    builds.mkdir()
    r = run(["--only-package", "mygame"], inst,
            preexec_fn=plant_directories(builds, "mygame-html5.zip", TRIES))
    assert r.returncode == 1
    # The names tried, in order: ".mygame-html5.zip.brindlecot-tmp-PID", then "-1" to "-7".
    tried = sorted((n for n in os.listdir(builds) if MARK in n), key=lambda n: (len(n), n))
    assert len(tried) == TRIES
    errors = texts(r, "! ")
    each = "; ".join("'builds/%s': a directory stands there (Is a directory)" % n for n in tried)
    assert ("Can't make the temporary file that '%s' is written as: something stands at every "
            "one of the %d names tried: %s" % (HTML5, TRIES, each)) in errors, errors
    assert "Opening '%s' for write failed: Is a directory" % HTML5 in errors


@pytest.fixture
def shared_installation():
    """An installation the unprivileged user may write, in a directory it
    can reach (pytest's own is its owner's alone); removed afterwards."""
    if os.geteuid() != 0:
        pytest.skip("planting another user's file needs root")
    if shutil.which("setpriv") is None:
        pytest.skip("setpriv (util-linux) is missing: the publisher can't be run as "
                    "another user")
    for part in pathlib.Path(PUBLISH).parents:
        if not os.stat(part).st_mode & stat.S_IXOTH:
            pytest.skip("the build directory %s is not reachable by another user" % part)
    top = pathlib.Path(tempfile.mkdtemp(prefix="brindlecot-shared-"))
    os.chmod(top, 0o755)
    yield build_installation(top / "inst", keep_stubs=["html5"])
    shutil.rmtree(top)


def test_another_users_file_in_a_sticky_builds_is_gone_round(shared_installation):
    inst = shared_installation
    for dirpath, dirnames, filenames in os.walk(inst):
        for name in dirnames + filenames + ["."]:
            os.lchown(os.path.join(dirpath, name), NOBODY, NOBODY)
    builds = inst / "builds"
    builds.mkdir()
    os.chmod(builds, 0o1777)  # root's, as /tmp is
    planted = []

    def plant():
        temp = builds / temp_name("mygame-html5.zip", os.getpid())
        temp.write_bytes(b"root's file")
        planted.append(temp)
    r = run(["--only-package", "mygame"], inst, preexec_fn=plant, user=NOBODY)
    assert r.returncode == 0, lines(r)
    assert zip_whole(inst / HTML5)
    assert os.stat(inst / HTML5).st_uid == NOBODY
    rest = [n for n in os.listdir(builds) if MARK in n]
    assert len(rest) == 1 and (builds / rest[0]).read_bytes() == b"root's file"
    assert os.stat(builds / rest[0]).st_uid == 0


# --- a long name, whatever the pid -----------------------------------------

def test_a_222_byte_game_id_builds_whatever_the_pid(tmp_path):
    inst = build_installation(tmp_path / "inst",
                              keep_stubs=["linux-amd64", "html5", "googleplay"])
    gameid = "g" * 222
    set_metadata(inst, gameid=gameid, packageid="org.example.longgame")
    r = run(["--only-package", "mygame"], inst)
    assert r.returncode == 0, texts(r, "! ")
    for suffix in ("linux-amd64.bin", "html5.zip", "googleplay.aab"):
        name = "%s-%s" % (gameid, suffix)
        assert len(name) <= 255
        assert zip_whole(inst / "builds" / name)
    assert [n for n in os.listdir(inst / "builds") if MARK in n] == []


# --- a killed download's temporary goes with the next download -------------

class HeldServer:
    """Serves /held: half its body, then nothing until release, then the
    rest (after 60 s without a release, it gives up); /file whole."""

    def __init__(self):
        import http.server
        self.release = threading.Event()
        body = os.urandom(1 << 20)
        outer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.send_header("Connection", "close")
                self.end_headers()
                if self.path == "/held":
                    self.wfile.write(body[:len(body) // 2])
                    self.wfile.flush()
                    if not outer.release.wait(60):
                        return
                    try:
                        self.wfile.write(body[len(body) // 2:])
                    except OSError:
                        pass  # its client was killed meanwhile
                    return
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.thread = threading.Thread(target=self.httpd.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.httpd.server_address[1], path)

    def stop(self):
        self.release.set()
        self.httpd.shutdown()
        self.httpd.server_close()


@pytest.fixture
def held_server():
    s = HeldServer()
    yield s
    s.stop()


def download_env():
    """The publisher's environment for a loopback download: no proxies."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def start_held_download(work, server, target, **output):
    """A download of the server's held body into target (below work),
    returned with its temporary once half the body is in it and the rest
    is held by the server."""
    p = subprocess.Popen([PUBLISH, "--set", "log.timing", "false", "--download",
                          server.url("/held"), target], cwd=str(work),
                         stdin=subprocess.DEVNULL, env=download_env(), **output)
    temp = work / os.path.dirname(target) / temp_name(os.path.basename(target), p.pid)
    deadline = time.monotonic() + 60
    while not (temp.exists() and temp.stat().st_size > 0) and p.poll() is None \
            and time.monotonic() < deadline:
        time.sleep(0.01)
    if not temp.exists():
        p.kill()
        p.wait()
        raise AssertionError("the download never began")
    return p, temp


def test_a_killed_downloads_temporary_is_removed_by_the_next(tmp_path, held_server):
    work = tmp_path / "work"
    (work / "downloads").mkdir(parents=True)
    p, temp = start_held_download(work, held_server, "downloads/got.bin",
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    p.kill()
    p.wait(timeout=30)
    assert temp.exists()
    # A run still writing its temporary holds its lock; a name whose pid is
    # alive (this test's) but whose lock nobody holds is a dead run's.
    live = work / "downloads" / temp_name("other.bin", 999999999)
    live.write_bytes(b"a live run's")
    unheld = work / "downloads" / temp_name("old.bin", os.getpid())
    unheld.write_bytes(b"a dead run's, its pid reused")
    with open(live, "rb") as held:
        fcntl.flock(held, fcntl.LOCK_EX)
        r = run(["--download", held_server.url("/file"), "downloads/next.bin"], work)
    assert r.returncode == 0, lines(r)
    assert not temp.exists() and not unheld.exists()
    said = [t for t in texts(r, "- ") if t.startswith("Removed unfinished files")]
    assert len(said) == 1, said
    assert sorted(said[0].split(": ", 1)[1].split(", ")) == sorted(
        "downloads/" + n for n in (temp.name, unheld.name))
    assert live.read_bytes() == b"a live run's"
    assert sorted(os.listdir(work / "downloads")) == sorted(["next.bin", live.name])


def unshare_refusal():
    """Why a run can't be put into a pid namespace of its own here, or None."""
    if shutil.which("unshare") is None:
        return "unshare (util-linux) is missing"
    r = subprocess.run(["unshare", "-p", "-f", "true"], capture_output=True, timeout=60)
    if r.returncode != 0:
        return "unshare -p -f is refused here (%s)" % r.stderr.decode(errors="replace").strip()
    return None


def test_a_run_in_another_pid_namespace_leaves_a_running_downloads_temporary(tmp_path,
                                                                              held_server):
    """Two containers sharing a download folder: the second run can't see
    the first one's pid, and only the temporary's lock tells it the first
    is still writing."""
    refusal = unshare_refusal()
    if refusal:
        pytest.skip(refusal)
    work = tmp_path / "work"
    (work / "dl").mkdir(parents=True)
    first, temp = start_held_download(work, held_server, "dl/a.bin",
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    second = subprocess.run(["unshare", "-p", "-f", PUBLISH, "--set", "log.timing", "false",
                             "--download", held_server.url("/file"), "dl/b.bin"],
                            cwd=str(work), stdin=subprocess.DEVNULL, capture_output=True,
                            timeout=300, env=download_env())
    assert second.returncode == 0, lines(second)
    assert not any("Removed unfinished" in t for t in texts(second, "- ")), lines(second)
    assert temp.exists()
    held_server.release.set()
    out, _ = first.communicate(timeout=120)
    said = out.decode("utf-8", "replace")
    assert first.returncode == 0, said
    assert (work / "dl" / "a.bin").stat().st_size == 1 << 20
    assert sorted(os.listdir(work / "dl")) == ["a.bin", "b.bin"]


# --- a failed build names the earlier package it removed -------------------

FAILURES = [
    ("full disk", "write", "ENOSPC"),
    ("EIO at the flush", "fsync", "EIO"),
]


@pytest.mark.parametrize("earlier", [True, False], ids=["earlier", "none"])
@pytest.mark.parametrize("what,op,error", FAILURES, ids=[f[0] for f in FAILURES])
def test_a_failed_build_names_the_earlier_package_it_removed(tmp_path, what, op, error,
                                                             earlier):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    if earlier:
        assert run(["--only-package", "mygame"], inst).returncode == 0
        assert (inst / LINUX).exists()
    log = tmp_path / "faults.log"
    r = run(["--only-package", "mygame"], inst,
            env=fault_env(op, "*/builds/.mygame-linux-amd64.bin" + MARK + "*", error,
                          log=log))
    assert r.returncode == 1
    assert fault_fired(log)
    said = ("The earlier package '%s' was removed because this run's build of it failed; "
            "a run whose build of it succeeds makes it again" % LINUX)
    errors = texts(r, "! ")
    assert (said in errors) == earlier, errors
    if earlier:  # among the closing lines, after the run's outcome
        assert errors.index(said) > errors.index("Packaging failed!")
    assert not any("earlier package" in e for e in errors if e != said)
    assert not (inst / LINUX).exists()


def test_a_directory_at_every_temporary_name_names_the_removed_package(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    assert run(["--only-package", "mygame"], inst).returncode == 0
    r = run(["--only-package", "mygame"], inst,
            preexec_fn=plant_directories(inst / "builds", "mygame-html5.zip", TRIES))
    assert r.returncode == 1
    assert ("The earlier package '%s' was removed because this run's build of it failed; "
            "a run whose build of it succeeds makes it again" % HTML5) in texts(r, "! ")
    assert not (inst / HTML5).exists()
