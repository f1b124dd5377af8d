"""What a person reads when one file can't be written or read: every failure
line that does not name the file (its path in the installation) and the
system's cause in words has one right before it that does, and the older
line stays as it was.

The faults are put in by the preloaded shim (tests/faults/fault_shim.c):
it fails the write, flush, close or open of the files matching a pattern
as a full disk (ENOSPC), a failing drive (EIO) or a process out of
descriptors (EMFILE) would. An unreadable metadata file is a real one: mode
000, read by a user other than root."""
import os
import shutil
import subprocess
import sys
import tempfile

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from http_test_server import LoopbackServer, Route  # noqa: E402

from conftest import PUBLISH, build_installation  # noqa: E402
from faults import fault_env, fault_fired, shim_path  # noqa: E402

CAUSES = {"ENOSPC": "No space left on device", "EIO": "Input/output error",
          "EMFILE": "Too many open files", "EACCES": "Permission denied"}

BODY = os.urandom(64 * 1024)
SITE = "builds/mygame-html5-1.0"
BUNDLE = "builds/mygame-googleplay-1.0"
HTML5_PACKAGE = "builds/mygame-html5.zip"

# id, platform (None: a download to dl/got.bin), fault op, pattern of the
# absolute path, the file as the new line names it, the new line's words
# before ": <cause>", the older line (None: the write's own line already
# said both), bytes let through before the fault, errors to put in.
WRITES = [
    ("favicon", "html5", "write", "*/" + SITE + "/favicon.png",
     "Write to '%s/favicon.png' failed" % SITE, "Failed to write favicon to disk!", 0),
    ("launcher-icon", "android", "write", "*/res/mipmap-xhdpi-v4/ic_launcher.png",
     "Write to 'builds/mygame-android-1.0/res/mipmap-xhdpi-v4/ic_launcher.png' failed",
     "Failed to write Android icon to disk!", 0),
    ("bundle-resources", "googleplay", "write", "*/" + BUNDLE + "/base/resources.pb",
     "Write to '%s/base/resources.pb' failed" % BUNDLE,
     "Encoding protobuffer %s/base/resources.pb failed: io error" % BUNDLE, 0),
    ("bundle-config", "googleplay", "write", "*/" + BUNDLE + "/BundleConfig.pb",
     "Write to '%s/BundleConfig.pb' failed" % BUNDLE,
     "Encoding protobuffer %s/BundleConfig.pb failed: io error" % BUNDLE, 0),
    ("bundle-manifest", "googleplay", "write", "*/" + BUNDLE + "/base/manifest/AndroidManifest.xml",
     "Write to '%s/base/manifest/AndroidManifest.xml' failed" % BUNDLE,
     "Encoding protobuffer failed: io error", 0),
    ("package-write", "html5", "write", "*/builds/.mygame-html5.zip.*",
     "Write to '%s' failed" % HTML5_PACKAGE, None, 0),
    ("download", None, "write", "*/dl/.got.bin.*",
     "Couldn't write 'dl/got.bin'", "Failed to write download to file: %(cause)s", 4096),
]
# The flush and the close of a package: its temporary, or the package under
# its name once renamed (a close comes after the rename).
FINISHES = [
    ("package-" + op, "html5", op, "*/builds/*mygame-html5.zip*",
     "Couldn't write '%s'" % HTML5_PACKAGE,
     "Zipfile '%s' failed to flush to disk!" % HTML5_PACKAGE, 0)
    for op in ("fsync", "close")
]
CASES = [c + (e,) for c in WRITES for e in ("ENOSPC", "EIO")] + \
        [c + ("EIO",) for c in FINISHES]


def run(args, cwd, env=None, user=None):
    """The publisher's run with the timing column off, no proxy (the
    download server is on loopback), env's variables added and, when user
    is given, as that user and group with no other group."""
    full = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    full.update(env or {})
    command = [PUBLISH, "--set", "log.timing", "false"] + args
    if user is not None:
        command = ["setpriv", "--reuid=%d" % user, "--regid=%d" % user,
                   "--clear-groups"] + command
    return subprocess.run(command, cwd=str(cwd), stdin=subprocess.DEVNULL,
                          capture_output=True, timeout=300, env=full)


def errors(result):
    return [l[2:] for l in result.stdout.decode("utf-8", "replace").splitlines()
            if l.startswith("! ")]


def assert_said_before(result, said, older):
    """said is one of the run's error lines, and right before older when
    there is one; older is there exactly as it always was."""
    out = errors(result)
    assert said in out, "\n".join(out)
    if older is not None:
        assert older in out, "\n".join(out)
        assert out.index(said) == out.index(older) - 1, "\n".join(out)


@pytest.fixture(scope="module")
def server():
    s = LoopbackServer({"/body": Route(body=BODY)})
    yield s
    s.stop()


@pytest.mark.parametrize("platform,op,pattern,said,older,after,error",
                         [c[1:] for c in CASES], ids=["%s-%s" % (c[0], c[-1]) for c in CASES])
def test_a_failed_write_names_its_file_and_cause(tmp_path, server, platform, op, pattern,
                                                 said, older, after, error):
    if not shim_path().is_file():
        pytest.skip("the fault shim is not built (%s)" % shim_path())
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform] if platform else [])
    log = tmp_path / "faults.log"
    env = fault_env(op, pattern, error, after=after, log=log)
    if platform:
        args = ["--only-package", "--platforms=" + platform, "mygame"]
    else:
        (inst / "dl").mkdir()
        args = ["--download", server.url("/body"), "dl/got.bin"]
    r = run(args, inst, env)
    assert r.returncode != 0, r.stdout.decode("utf-8", "replace")
    assert fault_fired(log)
    cause = CAUSES[error]
    assert_said_before(r, "%s: %s" % (said, cause),
                       older % {"cause": cause} if older else None)


METADATA = "mygame/metadata/game_metadata.txt"
METADATA_HELP = "Please make sure that mygame\\metadata\\game_metadata.txt exists"
UNPRIVILEGED = 65534  # nobody


def unreadable_installation():
    """An installation with an unreadable metadata file, in a directory the
    unprivileged user can reach and own (pytest's own is root's alone), and
    the user to run as (None: this one, which is not root)."""
    if os.geteuid() != 0:
        parent = tempfile.mkdtemp(prefix="brindlecot-unreadable-")
        return parent, None
    if not shutil.which("setpriv"):
        pytest.skip("running as root and setpriv is missing: no user to whom a mode-000 "
                    "file is unreadable")
    parent = tempfile.mkdtemp(prefix="brindlecot-unreadable-")
    os.chmod(parent, 0o755)
    return parent, UNPRIVILEGED


def test_an_unreadable_metadata_file_is_named_with_its_cause():
    parent, user = unreadable_installation()
    try:
        inst = build_installation(os.path.join(parent, "inst"), keep_stubs=["html5"])
        if user is not None:
            for top, dirs, files in os.walk(inst):
                for name in [top] + [os.path.join(top, n) for n in dirs + files]:
                    os.lchown(name, user, user)
        os.chmod(inst / METADATA, 0o000)
        r = run(["--only-package", "mygame"], inst, user=user)
        if user is not None and r.stderr.startswith(b"setpriv:"):
            pytest.skip("setpriv could not change to user %d: %s" % (user, r.stderr))
        assert r.returncode != 0, r.stdout.decode("utf-8", "replace")
        assert_said_before(r, "Can't read game metadata file '%s': %s"
                           % (METADATA, CAUSES["EACCES"]), "Failed to load game metadata")
        assert METADATA_HELP in errors(r)
    finally:
        shutil.rmtree(parent)


def test_metadata_that_runs_out_of_descriptors_is_named_with_its_cause(tmp_path):
    if not shim_path().is_file():
        pytest.skip("the fault shim is not built (%s)" % shim_path())
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    log = tmp_path / "faults.log"
    env = fault_env("open", "*/" + METADATA, "EMFILE", log=log)
    r = run(["--only-package", "mygame"], inst, env)
    assert r.returncode != 0, r.stdout.decode("utf-8", "replace")
    assert fault_fired(log)
    assert_said_before(r, "Can't read game metadata file '%s': %s"
                       % (METADATA, CAUSES["EMFILE"]), "Failed to load game metadata")
    assert METADATA_HELP in errors(r)


def test_a_missing_metadata_file_keeps_its_lines(tmp_path):
    inst = build_installation(tmp_path / "inst", keep_stubs=["html5"])
    (inst / METADATA).unlink()
    r = run(["--only-package", "mygame"], inst)
    assert r.returncode != 0
    out = errors(r)
    assert out[0] == "Failed to load game metadata", "\n".join(out)
    assert METADATA_HELP in out
