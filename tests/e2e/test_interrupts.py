"""Runs that stop half-way or meet each other: a package takes its name
only when whole, a stop signal leaves the earlier package or a complete new
one and ends the process by that signal, one run at a time per
installation, and temporary files of a killed run are cleared by the next.

Where a signal must find the run at one point, the fault shim (faults.py)
holds the run there: until the signal is caught ("hold-write", "hold-open"),
or standing still until the test continues it (hold "stop")."""
import hashlib
import os
import re
import shutil
import random
import signal
import subprocess
import threading
import time
import zipfile

import pytest

import butler_fake
from conftest import PUBLISH, build_installation
from faults import fault_env, fault_fired, wait_fired, wait_held
from publish_env import lines, run_publish, texts

PACKAGE = os.path.join("builds", "mygame-linux-amd64.bin")
TEMPORARY = "*/builds/.mygame-linux-amd64.bin.brindlecot-tmp-*"
# The first pass's cache, a file made with O_TMPFILE in .brindlecot/.
CACHE = "*/.brindlecot/#* (deleted)"


def temporaries(inst):
    return [n for d in ("builds", ".brindlecot") for n in os.listdir(inst / d)
            if ".brindlecot-tmp-" in n]


def start_publish(inst, *args, env=None):
    """env: variables over this process's own (a fault, say)."""
    return subprocess.Popen([PUBLISH, "--set", "log.timing", "false", "--only-package"]
                            + list(args) + ["mygame"], cwd=str(inst),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE,
                            env=dict(os.environ, **env) if env else None)


def held_in_package_write(inst, log):
    """A run standing still inside the first write of its Linux package,
    the run lock held; the test continues it with SIGCONT."""
    p = start_publish(inst, env=fault_env("hold-write", TEMPORARY, log=log, hold="stop"))
    if not wait_held(log, p):
        p.kill()
        out, _ = p.communicate()
        pytest.fail("the run never got to its package: %s" % out[-2000:])
    return p


def wait_for(predicate, seconds=120):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return True
        time.sleep(0.005)
    return False


def zip_reads_back(path):
    with zipfile.ZipFile(str(path)) as z:
        assert z.testzip() is None
    r = subprocess.run(["unzip", "-tq", str(path)], capture_output=True, timeout=120)
    # A zip behind a stub is read with a warning about the bytes before it.
    assert r.returncode in (0, 1) and b"No errors detected" in r.stdout, r.stdout


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM])
def test_stop_while_the_package_is_written_keeps_the_earlier_one(tmp_path, sig):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    before = (inst / PACKAGE).read_bytes()
    (inst / "mygame" / "added.txt").write_bytes(b"so that the new package differs")
    log = tmp_path / "faults.log"
    # Held in the package's first write until the signal is caught.
    p = start_publish(inst, env=fault_env("hold-write", TEMPORARY, log=log))
    fired = wait_fired(log, p)
    p.send_signal(sig)
    out, _ = p.communicate(timeout=120)
    assert fired, out
    assert p.returncode == -sig, out
    assert (inst / PACKAGE).read_bytes() == before
    assert temporaries(inst) == []
    said = [l for l in out.decode().splitlines() if "Interrupted by" in l]
    assert len(said) == 1, out
    name = "SIGINT" if sig == signal.SIGINT else "SIGTERM"
    assert said[0].startswith("! Interrupted by %s: " % name)
    assert "removed the unfinished builds/mygame-linux-amd64.bin" in said[0]
    assert "Press ENTER" not in out.decode()
    assert "Packaging failed!" not in out.decode()


def test_a_second_run_refuses_at_once_and_the_first_finishes(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "html5"])
    log = tmp_path / "faults.log"
    first = held_in_package_write(inst, log)
    try:
        lock = inst / ".brindlecot" / "publish.lock"
        assert lock.read_text().strip() == str(first.pid)
        # The first stands still with the lock: a second run that waited
        # for it would never end, and meets the timeout.
        second = subprocess.run([PUBLISH, "--only-package", "mygame"], cwd=str(inst),
                                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    finally:
        first.send_signal(signal.SIGCONT)
    assert second.returncode != 0
    assert second.stderr.decode().strip() == (
        "Another publish is running in this installation (process %d); "
        "try again when it has finished." % first.pid)
    assert second.stdout == b""
    out, _ = first.communicate(timeout=300)
    assert first.returncode == 0, out
    text = (inst / "logs" / "brindlecot-publish.txt").read_text(errors="replace")
    assert "Starting publish" in text and text.count("Log started at") == 1
    zip_reads_back(inst / PACKAGE)
    zip_reads_back(inst / "builds" / "mygame-html5.zip")
    assert temporaries(inst) == []


def test_icon_and_download_modes_take_no_lock(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    first = held_in_package_write(inst, tmp_path / "faults.log")
    try:
        r = subprocess.run([PUBLISH, "--make-ico", "mygame/metadata/icon.png", "out.ico"],
                           cwd=str(inst), stdin=subprocess.DEVNULL, capture_output=True,
                           timeout=120)
    finally:
        first.send_signal(signal.SIGCONT)
    assert r.returncode == 0, r.stdout
    assert (inst / "out.ico").is_file()
    first.communicate(timeout=300)
    assert first.returncode == 0


def test_temporary_files_of_a_killed_run_are_removed_by_the_next(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    (inst / "builds").mkdir()
    dead = "builds/.mygame-linux-amd64.bin.brindlecot-tmp-999999999"
    (inst / dead).write_bytes(b"half a package")
    (inst / ".brindlecot" / ".mygame.ico.brindlecot-tmp-999999998").write_bytes(b"half")
    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode == 0
    assert ("Removed unfinished files left by a run that was stopped: %s, "
            ".brindlecot/.mygame.ico.brindlecot-tmp-999999998" % dead) in texts(r, "- ")
    assert temporaries(inst) == []
    zip_reads_back(inst / PACKAGE)
    again = run_publish(["--only-package", "mygame"], inst)
    assert not any("Removed unfinished" in l for l in lines(again))


def test_a_killed_run_leaves_no_partial_file_under_the_package_name(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64"])
    log = tmp_path / "faults.log"
    # Held inside the package's first write: SIGKILL is never caught, so
    # the hold lasts until the process is gone.
    p = start_publish(inst, env=fault_env("hold-write", TEMPORARY, log=log))
    fired = wait_fired(log, p)
    p.kill()
    p.communicate(timeout=60)
    assert fired
    temp = inst / "builds" / (".mygame-linux-amd64.bin.brindlecot-tmp-%d" % p.pid)
    assert temp.exists(), "the killed run's temporary is what it left"
    assert not (inst / PACKAGE).exists()
    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode == 0
    assert temporaries(inst) == []
    zip_reads_back(inst / PACKAGE)


HUGE = 300 * 1024 * 1024


def add_huge_file(inst):
    """One 300 MiB file that deflate cannot shrink (a random MiB repeated
    lies beyond its window), quick to write: its first pass takes seconds."""
    block = random.Random(6).randbytes(1024 * 1024)
    with open(inst / "mygame" / "huge.bin", "wb") as f:
        for _ in range(HUGE // len(block)):
            f.write(block)


@pytest.fixture(scope="module")
def huge_game(tmp_path_factory):
    inst = build_installation(tmp_path_factory.mktemp("huge") / "inst",
                              keep_stubs=["linux-amd64", "ios-device"])
    add_huge_file(inst)
    return inst


def read_lines_as_they_come(p):
    """The process's lines, each with the time it arrived, filled in by a
    thread while the test goes on."""
    seen = []

    def read():
        for raw in p.stdout:
            seen.append((time.monotonic(), raw.decode(errors="replace").rstrip("\n")))
    thread = threading.Thread(target=read, daemon=True)
    thread.start()
    return seen, thread


# Far more than the pieces the workers have under way when a stop comes,
# far less than the huge file: a pass that read on past the signal would
# write that much more to its cache.
PAST_THE_STOP = 64 * 1024 * 1024


def stop_in_the_first_pass(inst, log, sig, *args):
    """A run given sig while its first pass is under way: the pass's first
    writes to its cache are held until the signal is caught, and every
    write to the cache past PAST_THE_STOP bytes fails and is logged. The
    process, its lines."""
    env = fault_env(["hold-write", "write"], CACHE, "EIO", after=PAST_THE_STOP, log=log)
    p = start_publish(inst, *args, env=env)
    seen, reader = read_lines_as_they_come(p)  # a full pipe would hold the run
    fired = wait_fired(log, p)
    p.send_signal(sig)
    p.wait(timeout=120)
    reader.join(timeout=10)
    lines = [l for _, l in seen]
    assert fired, lines[-5:]
    return p, lines


def test_stop_during_the_first_pass_ends_it_within_the_pieces_under_way(huge_game, tmp_path):
    log = tmp_path / "faults.log"
    p, seen = stop_in_the_first_pass(huge_game, log, signal.SIGINT, "--platforms=linux-amd64")
    assert p.returncode == -signal.SIGINT, seen[-5:]
    assert not any("Building for platform" in l for l in seen), "the first pass was over"
    assert [l.split(" ", 1)[0] for l in fault_fired(log)] == ["hold-write"], \
        "the first pass read on past the signal"
    said = [l for l in seen if "Interrupted by" in l]
    assert said == ["! Interrupted by SIGINT: no file was left unfinished; every other file "
                    "is as it was before the run"], seen[-5:]
    assert temporaries(huge_game) == []
    assert not (huge_game / PACKAGE).exists()


def test_no_package_to_build_leaves_the_first_pass_nothing_to_do(huge_game, tmp_path):
    """The first pass reads what it compresses: with no package to build,
    the traced run opens the game's metadata and none of its files."""
    import shutil
    strace = shutil.which("strace")
    if strace is None:
        pytest.skip("strace is needed to see which files the run opens")
    trace = tmp_path / "opens.txt"
    r = subprocess.run([strace, "-f", "-qq", "-o", str(trace), "-e", "trace=/^open",
                        PUBLISH, "--set", "log.timing", "false", "--only-package",
                        "--platforms=ios-device", "mygame"],
                       cwd=str(huge_game), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    assert r.returncode == 0, lines(r)[-5:]
    assert "All platform builds are complete!" in texts(r, "- ")
    opens = trace.read_text(errors="replace")
    assert "game_metadata.txt" in opens, "the trace shows no open of the metadata"
    assert "huge.bin" not in opens


# What a stop leaves of the build trees: each tree and package is the
# earlier one, the whole new one, or named by the line.

GAME_VERSION = "1.0"
LARGE_STUBS = ["linux-amd64", "html5", "macos", "android", "googleplay"]
TREES = {"html5": "mygame-html5-1.0", "macos": "mygame-mac-1.0",
         "android": "mygame-android-1.0", "googleplay": "mygame-googleplay-1.0"}
PACKAGES = {"linux-amd64": "mygame-linux-amd64.bin", "html5": "mygame-html5.zip",
            "macos": "mygame-macos.zip", "android": "mygame-android.apk",
            "googleplay": "mygame-googleplay.aab"}


def add_many_files(inst, count, seed, size=(100, 30000)):
    rng = random.Random(seed)
    data = inst / "mygame" / "data"
    for i in range(count):
        d = data / ("d%02d" % (i % 20))
        d.mkdir(parents=True, exist_ok=True)
        (d / ("f%04d.txt" % i)).write_bytes(rng.randbytes(rng.randint(*size)))


def change_game(inst):
    """A new version of some files, one more and one fewer, so that the
    earlier builds and the new ones differ."""
    data = inst / "mygame" / "data"
    for i in range(0, 400, 37):
        (data / ("d%02d" % (i % 20)) / ("f%04d.txt" % i)).write_bytes(b"changed %d" % i)
    (data / "added.txt").write_bytes(b"a file the earlier builds lack")
    (data / "d01" / "f0001.txt").unlink()


def digest(name, data):
    """What two runs of the same game agree on: the HTML5 manifest holds
    the time each file was staged, and an Android manifest a version code
    from the clock (a new one every 30 s), of which only the length is
    compared."""
    if name.endswith("AndroidManifest.xml"):
        return ("manifest", len(data))
    if os.path.basename(name) == "manifest.json":
        data = re.sub(rb'"filetime" : \d+', b'"filetime" : 0', data)
    return hashlib.sha256(data).hexdigest()


def digest_tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in filenames + [d for d in dirnames if os.path.islink(os.path.join(dirpath, d))]:
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, root)
            if os.path.islink(path):
                out[rel] = ("link", os.readlink(path))
            else:
                with open(path, "rb") as f:
                    out[rel] = digest(rel, f.read())
    return out


def digest_package(path):
    with zipfile.ZipFile(str(path)) as z:
        return {i.filename: digest(i.filename, z.read(i)) for i in z.infolist()}


def results(inst):
    """Every result tree and package under builds/, by name: a digest of
    what it holds (None when missing)."""
    builds = inst / "builds"
    out = {}
    for name in list(TREES.values()) + list(PACKAGES.values()):
        path = builds / name
        if not os.path.lexists(path):
            out[name] = None
        elif path.is_dir():
            out[name] = digest_tree(path)
        else:
            out[name] = digest_package(path)
    return out


class Line:
    """The claims of one stop line."""
    UNFINISHED = re.compile(r"deleted builds/(\S+) of an earlier run and left this run's "
                            r"unfinished \(run again to make it\)|left builds/(\S+) unfinished "
                            r"\(run again to make it\)")
    WHOLE = re.compile(r"made builds/(\S+) anew but not its package \(run again to make it\)")
    DELETED = re.compile(r"deleted builds/(\S+) of an earlier run \(run again to make it\)")

    def __init__(self, text):
        self.text = text
        self.unfinished = {a or b for a, b in self.UNFINISHED.findall(text)}
        self.whole_tree = set(self.WHOLE.findall(text))
        self.deleted = set(self.DELETED.findall(text))
        m = re.search(r"complete from this run: ([^;]*)", text)
        self.complete = [] if not m or m.group(1) == "none" else m.group(1).split(", ")
        m = re.search(r"removed the unfinished ([^;]*)", text)
        self.removed = m.group(1).split(", ") if m else []
        self.rest_as_before = text.endswith("; every other file is as it was before the run")

    def named(self):
        return self.unfinished | self.whole_tree | self.deleted


def check_line_against(line, now, earlier, fresh):
    """Every claim holds, and whatever the line does not name is as before."""
    seen = set()
    for platform in line.complete:
        for name in (PACKAGES.get(platform), TREES.get(platform)):
            if name:
                assert now[name] == fresh[name], (name, line.text)
                seen.add(name)
    for name in line.whole_tree:
        assert now[name] == fresh[name], (name, line.text)
    for name in line.unfinished:
        assert now[name] != fresh[name], (name, line.text)
        if "deleted builds/%s of an earlier run" % name in line.text:
            assert now[name] != earlier[name], (name, line.text)
    for name in line.deleted:
        assert now[name] is None, (name, line.text)
    for path in line.removed:
        assert os.path.basename(path) in PACKAGES.values(), line.text
    assert line.rest_as_before, line.text
    for name in set(now) - seen - line.named():
        assert now[name] == earlier[name], (name, line.text)


@pytest.fixture(scope="module")
def large_game(tmp_path_factory):
    """An installation with the earlier builds of a 400-file game, the new
    version of the game in place, and the digests of both builds."""
    base = tmp_path_factory.mktemp("large")
    inst = build_installation(base / "inst", keep_stubs=LARGE_STUBS)
    add_many_files(inst, 400, seed=39)
    assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    shutil.copytree(inst / "builds", base / "earlier", symlinks=True)
    earlier = results(inst)
    change_game(inst)
    started = time.monotonic()
    r = run_publish(["--only-package", "mygame"], inst)
    took = time.monotonic() - started
    assert r.returncode == 0, lines(r)[-5:]
    fresh = results(inst)
    for name in fresh:
        assert fresh[name] is not None and fresh[name] != earlier[name], name
    return inst, base / "earlier", earlier, fresh, took


def restore_builds(inst, saved):
    shutil.rmtree(inst / "builds")
    shutil.copytree(saved, inst / "builds", symlinks=True)


def stop_line(out):
    said = [l for l in out.decode(errors="replace").splitlines() if "Interrupted by" in l]
    assert len(said) == 1, said
    return said[0]


def test_stops_at_random_points_leave_each_result_as_before_new_or_named(large_game):
    inst, saved, earlier, fresh, took = large_game
    rng = random.Random(3903)
    outcomes = []
    for _ in range(16):
        restore_builds(inst, saved)
        sig = rng.choice([signal.SIGTERM, signal.SIGINT])
        p = start_publish(inst)
        # From the lock on the stop is caught (before it, nothing is touched).
        lock = inst / ".brindlecot" / "publish.lock"
        assert wait_for(lambda: p.poll() is not None or (
            lock.exists() and lock.read_text().strip() == str(p.pid)))
        time.sleep(rng.uniform(0.0, took * 1.1))
        p.send_signal(sig)
        out, _ = p.communicate(timeout=120)
        outcomes.append(check_stopped_run(inst, p, out, sig, earlier, fresh))
    # Wherever the random points fell, a stop that finds a tree in the
    # making names it.
    for platform, tree in sorted(TREES.items()):
        restore_builds(inst, saved)
        log = inst.parent / ("faults-%s.log" % platform)
        p = start_publish(inst, env=fault_env("hold-open", "*/builds/%s/*" % tree, log=log))
        seen, reader = read_lines_as_they_come(p)  # a full pipe would hold the run
        fired = wait_fired(log, p)
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=120)
        reader.join(timeout=10)
        out = "\n".join(l for _, l in seen).encode()
        assert fired, out[-2000:]
        line = check_stopped_run(inst, p, out, signal.SIGTERM, earlier, fresh)
        assert tree in line.named(), (platform, line.text)


def check_stopped_run(inst, p, out, sig, earlier, fresh):
    """What a run given sig left holds whenever the signal came: the stop
    line's Line, or "finished" for a run that was over first."""
    assert temporaries(inst) == []
    now = results(inst)
    text = out.decode(errors="replace")
    if p.returncode == 0 or (p.returncode == -sig and "Interrupted by" not in text):
        # Over before the signal came, or caught only as it shut down: the
        # process then ends by the signal, with every result this run's.
        assert "All platform builds are complete!" in text, text[-2000:]
        assert now == fresh
        return "finished"
    assert p.returncode == -sig, out[-2000:]
    said = stop_line(out)
    assert said.startswith("! Interrupted by %s: " % signal.Signals(sig).name)
    line = Line(said)
    check_line_against(line, now, earlier, fresh)
    return line


def test_stop_while_a_tree_is_staged_names_that_tree(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    add_many_files(inst, 100, seed=7, size=(10, 200))
    assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    package = inst / "builds" / PACKAGES["html5"]
    earlier = package.read_bytes()
    (inst / "mygame" / "data" / "added.txt").write_bytes(b"new")
    # Gone with the earlier tree, so that the tree seen after is the new one.
    mark = inst / "builds" / TREES["html5"] / "earlier.txt"
    mark.write_bytes(b"")
    log = tmp_path / "faults.log"
    # Held at the first open in the staged game's folder until the signal
    # is caught: the new tree is in the making.
    staged = "*/builds/%s/gamedata/data/*" % TREES["html5"]
    p = start_publish(inst, env=fault_env("hold-open", staged, log=log))
    seen, reader = read_lines_as_they_come(p)  # a full pipe would hold the run
    fired = wait_fired(log, p)
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=120)
    reader.join(timeout=10)
    assert fired, seen[-5:]
    assert p.returncode == -signal.SIGTERM, seen[-5:]
    assert stop_line("\n".join(l for _, l in seen).encode()) == (
        "! Interrupted by SIGTERM: deleted builds/mygame-html5-1.0 of an earlier run and left "
        "this run's unfinished (run again to make it); complete from this run: none; every "
        "other file is as it was before the run")
    assert not mark.exists()
    assert package.read_bytes() == earlier
    assert temporaries(inst) == []


def test_stop_during_the_upload_says_this_runs_packages_are_in_place(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "html5"])
    status, out = butler_fake.stop_in_push(PUBLISH, inst, tmp_path / "pushing")
    assert status == -signal.SIGTERM, out[-2000:]
    text = stop_line(out)
    built = re.search(r"complete from this run: ([^;]*);", text).group(1).split(", ")
    assert sorted(built) == ["html5", "linux-amd64"], text
    assert text.endswith("; this run's packages are in place, and the upload to itch.io was "
                         "under way: publish again to upload them"), text
    assert "every other file is as it was before the run" not in text
    for name in ("mygame-linux-amd64.bin", "mygame-html5.zip"):
        zip_reads_back(inst / "builds" / name)


def test_stop_before_any_tree_is_touched_leaves_every_file_as_before(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5", "macos"])
    assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    earlier = results(inst)
    # The first pass over this file takes seconds, before any build starts.
    add_huge_file(inst)
    p, seen = stop_in_the_first_pass(inst, tmp_path / "faults.log", signal.SIGINT)
    assert p.returncode == -signal.SIGINT, seen[-5:]
    assert not any("Building for platform" in l for l in seen), "the first pass was over"
    said = [l for l in seen if "Interrupted by" in l]
    assert said == ["! Interrupted by SIGINT: no file was left unfinished; every other file "
                    "is as it was before the run"], seen[-5:]
    assert results(inst) == earlier
