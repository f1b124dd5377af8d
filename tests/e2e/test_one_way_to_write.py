"""Every file the publisher and the daemon write goes one way: made anew
beneath the installation, whatever stood at its name removed unfollowed and
unopened. Planted as a second name of an outside file, a symbolic link to
one or a pipe, a log, a file of a build tree, a package's temporary, a
staged file or an output folder never carries a byte outside, never holds
a run, and never lets a package take a name that is not its own file.

A plant that must come at one point of a run is put there while the run
stands still: the fault shim (faults.py) stops it at the first open or
write of a chosen file (hold "stop"), the test plants, then continues it."""
import os
import pathlib
import random
import re
import shutil
import signal
import stat
import subprocess
import zipfile

import pytest
from PIL import Image

import httpd_daemon
from conftest import PUBLISH, build_installation
from faults import fault_env, wait_held
from http_test_server import LoopbackServer, Route
from publish_env import lines, run_publish, texts

VICTIM = b"outside bytes, which no run may change\n"
# Far above what a run here takes: only a run that hangs meets it.
RUN_SECONDS = 120


@pytest.fixture
def outside(tmp_path):
    """A folder beside the installation with a file (given a time no write
    could leave) and an empty folder."""
    top = tmp_path / "outside"
    (top / "folder").mkdir(parents=True)
    victim = top / "victim.txt"
    victim.write_bytes(VICTIM)
    os.chmod(victim, 0o600)
    os.utime(victim, ns=(10 ** 18, 10 ** 18))
    os.utime(top / "folder", ns=(10 ** 18, 10 ** 18))
    return top


def state(top):
    """Every entry below top: its kind, mode, modification time and bytes
    (a folder's time changes when a name comes or goes in it)."""
    seen = {}
    for dirpath, dirnames, filenames in os.walk(top):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = pathlib.Path(full).read_bytes() if stat.S_ISREG(st.st_mode) else None
            seen[os.path.relpath(full, top)] = (st.st_mode, st.st_mtime_ns, data)
    return seen


def output_of(result):
    return lines(result) + result.stderr.decode("utf-8", "replace").splitlines()


def clear(folder):
    for entry in os.listdir(folder) if os.path.isdir(folder) else ():
        path = os.path.join(folder, entry)
        if os.path.isdir(path) and not os.path.islink(path):
            shutil.rmtree(path)
        else:
            os.unlink(path)


def own_file(path):
    """A regular file with no other name: one the program made itself."""
    st = os.lstat(path)
    return stat.S_ISREG(st.st_mode) and st.st_nlink == 1


# --- logs --------------------------------------------------------------------

def run_publisher(inst):
    r = run_publish(["--only-package", "--platforms=linux-amd64", "mygame"], inst, timeout=60)
    return r.returncode, lines(r)


def run_daemon(inst):
    """Started on port 0 of loopback, asked for a page, stopped. A daemon
    that never starts (held by its log) fails the case."""
    d = httpd_daemon.Daemon(inst / "site", 0, (), inst)
    try:
        assert d.wait_started(), (d.out, d.err)
        assert httpd_daemon.status_of(httpd_daemon.get(d.port, "/")) == 200
        assert d.wait_for_line("Try pointing your browser at")
    finally:
        d.stop()
    return d.proc.returncode, d.out


# program, its log, how a run goes
PROGRAMS = [
    ("publisher", "brindlecot-publish.txt", run_publisher),
    ("daemon", "brindlecot-httpd.txt", run_daemon),
]


def plant_fifo_read(log, victim):
    """A pipe with a reader that never blocks: a writer would open it."""
    os.mkfifo(log)
    return os.open(log, os.O_RDONLY | os.O_NONBLOCK)


LOG_PLANTS = [
    ("hard link", lambda log, victim: os.link(victim, log)),
    ("symbolic link", lambda log, victim: os.symlink(victim, log)),
    ("fifo", lambda log, victim: os.mkfifo(log)),
    ("fifo with a reader", plant_fifo_read),
]


@pytest.fixture
def log_inst(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    (inst / "site").mkdir()
    (inst / "site" / "index.html").write_bytes(b"<p>served</p>")
    (inst / "logs").mkdir(exist_ok=True)
    return inst


def assert_log_of_run(log, out):
    """The log is the program's own file and holds the lines the run
    printed, nothing of before."""
    assert own_file(log)
    held = log.read_bytes().decode("utf-8", "replace").replace("\r\n", "\n").splitlines()
    assert held == out


@pytest.mark.parametrize("what,plant", LOG_PLANTS, ids=[p[0] for p in LOG_PLANTS])
@pytest.mark.parametrize("program,name,run", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_a_log_planted_as_another_file_is_replaced_by_the_runs_own(log_inst, outside, program,
                                                                   name, run, what, plant):
    plain_status, _ = run(log_inst)
    log = log_inst / "logs" / name
    log.unlink()
    before = state(outside)
    reader = plant(log, outside / "victim.txt")
    try:
        status, out = run(log_inst)
        if reader is not None:
            assert os.read(reader, 1 << 16) == b""  # nothing was written into the pipe
    finally:
        if reader is not None:
            os.close(reader)
    assert status == plain_status, out
    assert state(outside) == before
    assert_log_of_run(log, out)


@pytest.mark.parametrize("program,name,run", PROGRAMS, ids=[p[0] for p in PROGRAMS])
def test_a_log_of_its_own_is_rewritten_in_place(log_inst, program, name, run):
    log = log_inst / "logs" / name
    log.write_bytes(b"an earlier run's line\r\n" * 5000)
    # Held open, as by someone following the log (which also keeps its
    # inode number from going to a file made anew).
    follower = os.open(log, os.O_RDONLY)
    try:
        _, out = run(log_inst)
        assert os.fstat(follower).st_ino == os.stat(log).st_ino
        assert os.pread(follower, 1 << 20, 0) == log.read_bytes()
    finally:
        os.close(follower)
    assert_log_of_run(log, out)


# --- files of a build tree ---------------------------------------------------

LINKS = [("hard link", os.link), ("symbolic link", os.symlink)]

# platform, the tree's folder the files go in, the files, the package
TREES = [
    ("html5", "builds/mygame-html5-1.0",
     ("manifest.json", "index.html", "favicon.png", "brindlecot-html5-loader.js"),
     "mygame-html5.zip"),
    ("android", "builds/mygame-android-1.0",
     ("resources.arsc", "AndroidManifest.xml", "classes.dex", "classes2.dex"),
     "mygame-android.apk"),
    ("googleplay", "builds/mygame-googleplay-1.0", ("BundleConfig.pb",), "mygame-googleplay.aab"),
    ("macos", "builds/mygame-mac-1.0/My Demo Game.app/Contents", ("Info.plist",),
     "mygame-macos.zip"),
]


def comparable(name, data):
    """What two plain runs agree on: the HTML5 manifest holds each staged
    file's time, an Android manifest a build ID taken from the clock."""
    if name == "manifest.json":
        return re.sub(rb'"filetime" : \d+', b'"filetime" : 0', data)
    if name.endswith("AndroidManifest.xml"):
        return len(data)
    return data


def entries(package):
    with zipfile.ZipFile(package) as z:
        assert z.testzip() is None, package
        return [(n, comparable(n, z.read(n))) for n in z.namelist()]


def start_publish(args, cwd, out, env=None):
    """env: variables over this process's own (a fault, say)."""
    return subprocess.Popen([PUBLISH, "--set", "log.timing", "false"] + args, cwd=str(cwd),
                            stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                            env=dict(os.environ, **env) if env else None)


def run_held(args, cwd, tmp_path, op, path_glob, plant):
    """The publisher stopped at the first op ("hold-open", "hold-write") on
    a file matching path_glob, plant() called while it stands still, then
    run to its end. Its status and lines."""
    log = tmp_path / "faults.log"
    log.unlink(missing_ok=True)
    with open(tmp_path / "out.txt", "wb") as out:
        proc = start_publish(args, cwd, out, env=fault_env(op, path_glob, log=log, hold="stop"))
    try:
        assert wait_held(log, proc, RUN_SECONDS), \
            (tmp_path / "out.txt").read_text(errors="replace")[-2000:]
        plant()
    finally:
        proc.send_signal(signal.SIGCONT)
        try:
            proc.wait(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode, (tmp_path / "out.txt").read_text(errors="replace").splitlines()


# Where a run stands still to have a name planted: the first call in the
# tree's folder once the folder is there and none of the names yet. The
# bundle and the macOS build look for their subfolders before they make
# the tree, so for them it is the first write.
HOLD_IN_TREE = {"html5": "hold-open", "android": "hold-open", "googleplay": "hold-write",
                "macos": "hold-write"}
PLANTED_NAMES = [(platform, top, name, package) for platform, top, names, package in TREES
                 for name in names]


@pytest.mark.parametrize("kind,link", LINKS, ids=[k for k, _ in LINKS])
@pytest.mark.parametrize("platform,top,name,package", PLANTED_NAMES,
                         ids=["%s-%s" % (p[0], p[2]) for p in PLANTED_NAMES])
def test_a_link_planted_in_a_build_tree_never_takes_a_write(tmp_path, outside, platform, top,
                                                            name, package, kind, link):
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform])
    args = ["--only-package", "--platforms=" + platform, "mygame"]
    r = run_publish(args, inst, timeout=RUN_SECONDS)
    assert r.returncode == 0, output_of(r)
    reference = entries(inst / "builds" / package)
    builds = inst / "builds"
    clear(builds)
    before = state(outside)
    planted = inst / top / name

    def plant():
        assert not os.path.lexists(planted), "the run made it before it stood still"
        link(str(outside / "victim.txt"), str(planted))
    status, said = run_held(args, inst, tmp_path, HOLD_IN_TREE[platform], str(inst / top) + "/*",
                            plant)
    assert state(outside) == before
    assert not any(os.path.islink(builds / n) for n in os.listdir(builds))
    # What stood at the name was removed unfollowed, and the file made anew.
    assert status == 0, said
    assert own_file(planted)
    assert own_file(builds / package)
    assert entries(builds / package) == reference


# --- a result's temporary swapped --------------------------------------------

PACKAGE_LINE = ("Couldn't write '%s': another file was put in its place while it was written, "
                "and the publisher gives a name only to the file it wrote")


def swap(temp, link, target, spare):
    """temp replaced in one step by a link to target, made at spare."""
    link(str(target), str(spare))
    os.rename(spare, temp)


@pytest.mark.parametrize("kind,link", LINKS, ids=[k for k, _ in LINKS])
def test_a_package_temporary_swapped_while_written_takes_no_name(tmp_path, outside, kind, link):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    builds = inst / "builds"
    builds.mkdir(exist_ok=True)
    package = builds / "mygame-linux-amd64.bin"
    earlier = b"an earlier run's package\n"
    package.write_bytes(earlier)
    before = state(outside)
    temps = []

    def swap_the_temporary():
        temps.extend(n for n in os.listdir(builds) if ".brindlecot-tmp-" in n)
        assert len(temps) == 1, temps
        swap(builds / temps[0], link, outside / "victim.txt", tmp_path / "spare")
    status, said = run_held(["--only-package", "--platforms=linux-amd64", "mygame"], inst,
                            tmp_path, "hold-write",
                            "*/builds/.mygame-linux-amd64.bin.brindlecot-tmp-*",
                            swap_the_temporary)
    assert state(outside) == before
    assert not package.is_symlink()
    assert status == 1, said
    assert "! " + PACKAGE_LINE % "builds/mygame-linux-amd64.bin" in said, said
    assert not os.path.lexists(builds / temps[0])
    # A failed build deletes an earlier package (package.cpp), so that none
    # is taken for this run's; one still there is whole.
    assert not os.path.lexists(package) or package.read_bytes() == earlier


@pytest.mark.parametrize("kind,link", LINKS, ids=[k for k, _ in LINKS])
def test_a_download_temporary_swapped_while_written_leaves_the_earlier_file(tmp_path, outside,
                                                                            kind, link):
    work = tmp_path / "work"
    work.mkdir()
    earlier = b"an earlier download\n"
    (work / "got.bin").write_bytes(earlier)
    server = LoopbackServer({"/file": Route(body=random.Random(6).randbytes(1 << 20))})
    before = state(outside)
    temps = []

    def swap_the_temporary():
        # At its first write the temporary is made and held: a swap before
        # it is held is gone round (a new temporary is made).
        temps.extend(n for n in os.listdir(work) if ".brindlecot-tmp-" in n)
        assert len(temps) == 1, temps
        swap(work / temps[0], link, outside / "victim.txt", tmp_path / "spare")
    try:
        status, said = run_held(["--download", server.url("/file"), "got.bin"], work, tmp_path,
                                "hold-write", "*/work/.got.bin.brindlecot-tmp-*",
                                swap_the_temporary)
    finally:
        server.stop()
    assert status == 1, said
    assert "! " + PACKAGE_LINE % "got.bin" in said, said
    assert state(outside) == before
    assert sorted(os.listdir(work)) == ["got.bin", "logs"]
    assert own_file(work / "got.bin") and (work / "got.bin").read_bytes() == earlier


# --- a staged file swapped before it is zipped -------------------------------

def test_a_staged_file_made_a_link_before_packaging_fails_the_build(tmp_path, outside):
    inst = build_installation(tmp_path / "inst", keep_stubs=["android"])
    dex = "builds/mygame-android-1.0/classes.dex"
    stub_dex = inst / ".brindlecot" / "stubs" / "android" / "stub" / "classes.dex"
    before = state(outside)

    def swap_the_staged_file():
        # The package's temporary is opened once its tree is whole.
        assert (inst / dex).read_bytes() == stub_dex.read_bytes()
        swap(inst / dex, os.symlink, outside / "victim.txt", tmp_path / "spare")
    status, said = run_held(["--only-package", "--platforms=android", "mygame"], inst,
                            tmp_path, "hold-open", "*/builds/.mygame-android.apk.brindlecot-tmp-*",
                            swap_the_staged_file)
    assert state(outside) == before
    assert status == 1, said
    line = ("'%s' is a symbolic link, and nothing the publisher staged is one: "
            "something else put it there" % dex)
    assert any(line in l for l in said), said
    assert not [n for n in os.listdir(inst / "builds") if ".apk" in n]


# --- an output folder that is a link -----------------------------------------

LINKED = [
    (["--make-ico", "icon.png", "linked/x.ico"], "linked/x.ico", "linked"),
    (["--download", "http://127.0.0.1:1/x", "linked/x"], "linked/x", "linked"),
    (["--make-ico", "icon.png", ".brindlecot/x.ico"], ".brindlecot/x.ico", ".brindlecot"),
]


@pytest.mark.parametrize("args,given,linked", LINKED, ids=[c[1] for c in LINKED])
def test_an_output_folder_that_is_a_link_is_never_written_through(tmp_path, outside, args,
                                                                  given, linked):
    work = tmp_path / "work"
    work.mkdir()
    Image.new("RGBA", (64, 64), (200, 30, 30, 255)).save(str(work / "icon.png"))
    os.symlink(outside / "folder", work / linked)
    before = state(outside)
    r = run_publish(args, work, timeout=60)
    assert r.returncode == 1, output_of(r)
    assert ("Can't write '%s': '%s' is a symbolic link, and the publisher never writes through "
            "one" % (given, linked)) in texts(r, "! "), output_of(r)
    assert state(outside) == before


# --- a lease on the lock -----------------------------------------------------

LEASE_HOLDER = """
import fcntl, os, signal, sys, time
signal.signal(signal.SIGIO, signal.SIG_IGN)  # told of the break, it keeps its lease
fd = os.open(sys.argv[1], os.O_RDONLY)
try:
    fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_RDLCK)
    print("held", flush=True)
except OSError as e:
    print("refused: %s" % e, flush=True)
time.sleep(120)
"""


def test_a_lease_on_the_lock_is_told_apart_from_another_publish(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    lock = inst / ".brindlecot" / "publish.lock"
    lock.touch()
    holder = subprocess.Popen(["python3", "-c", LEASE_HOLDER, str(lock)], stdout=subprocess.PIPE,
                              text=True)
    try:
        said = holder.stdout.readline().strip()
        if said != "held":
            pytest.skip("no lease could be taken here (%s): it needs the file's owner or "
                        "CAP_LEASE, and a local file system" % said)
        # The kernel would let the lease stand for 45 s; a lock that waited
        # for it would meet the timeout first.
        r = run_publish(["--only-package", "--platforms=linux-amd64", "mygame"], inst, timeout=40)
    finally:
        holder.kill()
        holder.wait()
    err = r.stderr.decode("utf-8", "replace")
    assert r.returncode == 1, output_of(r)
    assert ("Can't lock '.brindlecot/publish.lock': another program holds a lease on it and "
            "has not let it go") in err, err
    assert "Another publish is running" not in err
    assert not os.path.lexists(inst / "builds" / "mygame-linux-amd64.bin")
