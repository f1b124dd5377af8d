"""What the closing lines and the stop line say is so: a platform that
builds nothing is skipped, never built; the advice after a failed build
holds when the next run meets the same fault; and an Android build whose
check fails has written nothing, so the earlier tree is as it was."""
import hashlib
import os
import random
import re
import shutil
import signal

import pytest
from PIL import Image

import butler_fake
from conftest import PUBLISH, build_installation, stubs_dir
from publish_env import built_platforms, lines, run_publish, texts

REMOVED = ("The earlier package '%s' was removed because this run's build of it failed; "
           "a run whose build of it succeeds makes it again")


def closing_errors(r):
    return texts(r, "! ")


def set_key(inst, key, value):
    """The game's metadata with key set to value (added when missing)."""
    meta = inst / "mygame" / "metadata" / "game_metadata.txt"
    text = meta.read_text(encoding="utf-8")
    line = "%s=%s" % (key, value)
    if re.search(r"(?m)^%s=" % re.escape(key), text):
        text = re.sub(r"(?m)^%s=.*$" % re.escape(key), lambda m: line, text)
    else:
        text = text.rstrip("\n") + "\n" + line + "\n"
    meta.write_text(text, encoding="utf-8")


# --- a platform that builds nothing ----------------------------------------

def place_failure_after(stubs, skipped):
    """An unknown stub entry (its build fails) that the stub directory
    lists after skipped, so that the run reaches skipped before the
    failure; the publisher lists the directory as os.listdir does, and
    the test checks that it did. Returns the entry's name."""
    for n in range(100):
        name = "beos-%d" % n
        (stubs / name).write_bytes(b"no runtime")
        order = os.listdir(stubs)
        if order.index(skipped) < order.index(name):
            return name
        (stubs / name).unlink()
    raise AssertionError("no name is listed after %r: %r" % (skipped, os.listdir(stubs)))


@pytest.mark.parametrize("skipped", ["ios-device", "iOS-Device"])
def test_a_platform_that_builds_nothing_is_skipped_not_built(tmp_path, skipped):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "ios-device"])
    stubs = stubs_dir(inst)
    os.rename(stubs / "ios-device", stubs / skipped)
    failing = place_failure_after(stubs, skipped)
    order = os.listdir(stubs)
    at = order.index(failing)

    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode == 1, lines(r)
    assert built_platforms(r) == order[:at + 1]
    assert "Unknown platform '%s'" % failing in closing_errors(r)
    built = [n for n in order[:at] if n != skipped]
    assert closing_errors(r)[-1] == (
        "Platforms built: %s; skipped: %s; failed: %s; not attempted: %s"
        % (", ".join(built) or "none", skipped, failing, ", ".join(order[at + 1:]) or "none"))
    assert not [n for n in os.listdir(inst / "builds") if skipped in n]


def test_a_stop_does_not_count_a_skipped_platform_as_complete(tmp_path):
    """Stopped during the upload, which comes after every build whatever
    the order of the stubs: the line names what this run made."""
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "ios-device"])
    status, out = butler_fake.stop_in_push(PUBLISH, inst, tmp_path / "pushing")
    assert status == -signal.SIGTERM, out[-2000:]
    said = [l for l in out.decode(errors="replace").splitlines() if "Interrupted by" in l]
    assert len(said) == 1, said
    assert "Building for platform 'ios-device' ..." in out.decode(errors="replace")
    m = re.search(r"complete from this run: ([^;]*);", said[0])
    assert m and m.group(1) == "linux-amd64", said[0]


# --- the advice after a failed build ---------------------------------------

def noisy_icon(inst):
    """A 512 x 512 icon with no two neighbours alike: its PNG is far too big
    for the Windows stub's resource space."""
    rng = random.Random(61)
    path = inst / "mygame" / "metadata" / "icon.png"
    Image.frombytes("RGB", (512, 512), rng.randbytes(512 * 512 * 3)).save(path)


def no_web_root(inst):
    shutil.rmtree(stubs_dir(inst) / "html5" / "stub")


RECURRING = [
    ("icon too big", "windows-amd64", "builds/mygame-windows-amd64.exe", noisy_icon,
     "Needed "),
    ("stub file missing", "html5", "builds/mygame-html5.zip", no_web_root,
     "The HTML5 stub has no web root directory '.brindlecot/stubs/html5/stub'"),
]


@pytest.mark.parametrize("what,platform,package,fault,cause", RECURRING,
                         ids=[c[0] for c in RECURRING])
def test_the_advice_holds_when_the_next_run_fails_the_same_way(tmp_path, what, platform,
                                                                package, fault, cause):
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform])
    assert run_publish(["--only-package", "mygame"], inst).returncode == 0
    assert (inst / package).exists()
    fault(inst)

    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode == 1, lines(r)
    errors = closing_errors(r)
    assert any(e.startswith(cause) for e in errors), errors
    assert REMOVED % package in errors
    assert errors.index(REMOVED % package) > errors.index("Packaging failed!")
    assert not any("run again" in e for e in errors), errors
    assert not (inst / package).exists()

    # What a run again meets: the same failure, and no package.
    again = run_publish(["--only-package", "mygame"], inst)
    assert again.returncode == 1
    assert any(e.startswith(cause) for e in closing_errors(again))
    assert not any("earlier package" in e for e in closing_errors(again))
    assert not (inst / package).exists()


# --- an Android check fails before anything is written ---------------------

def digest_tree(root):
    """Every directory and file below root, a file by its bytes and mode."""
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames:
            out[os.path.relpath(os.path.join(dirpath, name), root)] = "dir"
        for name in filenames:
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = (hashlib.sha256(f.read()).hexdigest(),
                                                     os.lstat(path).st_mode)
    return out


def remove_stub_file(relative):
    def fault(inst):
        (stubs_dir(inst) / relative).unlink()
    return fault


def metadata_value(key, value):
    def fault(inst):
        set_key(inst, key, value)
    return fault


def game_file(relative, text):
    def fault(inst):
        (inst / "mygame" / relative).write_text(text)
    return fault


def stub_lacks(path):
    return ("The Android stub lacks '%s', the runtime's main executable, without which no "
            "device starts the package" % path)


ANDROID_CHECKS = [
    ("apk stub without classes.dex", "android", remove_stub_file("android/stub/classes.dex"),
     stub_lacks(".brindlecot/stubs/android/stub/classes.dex")),
    ("quest stub without classes.dex", "oculusquest",
     remove_stub_file("oculusquest/stub/classes.dex"),
     stub_lacks(".brindlecot/stubs/oculusquest/stub/classes.dex")),
    ("bundle stub without classes.dex", "googleplay",
     remove_stub_file("googleplay/stub/dex/classes.dex"),
     stub_lacks(".brindlecot/stubs/googleplay/stub/dex/classes.dex")),
    ("package id", "android", metadata_value("packageid", "mygame"),
     "Package id 'mygame' is not one Android accepts: it has one segment, at least two "
     "separated by '.' are needed. It is set by the metadata key packageid"),
    ("bundle title", "googleplay", metadata_value("gametitle", "t" * 32768),
     "The game title (metadata key gametitle) is 32768 bytes of UTF-8; an app bundle's "
     "strings hold at most 32767"),
    ("apk manifest template", "android",
     game_file("metadata/android-manifest.xml", "<manifest><application></manifest>"),
     "XML failed to parse! XML text:"),
    ("bundle manifest template", "googleplay",
     game_file("metadata/googleplay-manifest.xml", "<manifest><application></manifest>"),
     "XML failed to parse! XML text:"),
]
PACKAGES = {"android": "mygame-android.apk", "oculusquest": "mygame-oculusquest.apk",
            "googleplay": "mygame-googleplay.aab"}


@pytest.mark.parametrize("what,platform,fault,said", ANDROID_CHECKS,
                         ids=[c[0] for c in ANDROID_CHECKS])
def test_a_failed_android_check_leaves_the_earlier_tree_as_it_was(tmp_path, what, platform,
                                                                   fault, said):
    # The Oculus Quest build takes the android stub's resources too.
    inst = build_installation(tmp_path / "inst", keep_stubs=[platform, "android"])
    args = ["--only-package", "--platforms=" + platform, "mygame"]
    assert run_publish(args, inst).returncode == 0
    tree = inst / "builds" / ("mygame-%s-1.0" % platform)
    package = "builds/" + PACKAGES[platform]
    earlier = digest_tree(tree)
    assert len(earlier) > 20
    fault(inst)

    r = run_publish(args, inst)
    assert r.returncode == 1, lines(r)
    errors = closing_errors(r)
    assert said in errors, errors
    assert not any(t.startswith("Deleting ") for t in texts(r, "- ")), texts(r, "- ")
    assert digest_tree(tree) == earlier
    assert not (inst / package).exists()
    assert REMOVED % package in errors
    assert errors.index(REMOVED % package) > errors.index("Packaging failed!")
