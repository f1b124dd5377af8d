"""What a publish leaves out or cannot fit is said where the person
publishing sees it: the symbolic links of a game, which no package holds,
counted in one warning at the end of the run; a game icon too big for the
Windows stub's resource space, named before the line that says it does not
fit. The packages are read back with zipfile."""
import os
import random
import re
import zipfile

import pytest
from PIL import Image

from conftest import build_installation
from publish_env import lines, run_publish, texts

# The links planted in the demo game, by what they point at: a file, a
# directory, nothing, and more files at several depths, so that the warning
# has more than it names.
LINKS = {
    "file-link": "metadata/game_metadata.txt",
    "dir-link": "data",
    "dangling": "no-such-file",
    "data/levels/deep-link": "level1.txt",
    "app/main-link.rb": "main.rb",
    "data/empty-link": "empty.txt",
    "saves-link": "saves",
}
NAMED = 5
COMPLETE = "All platform builds are complete!"
SCRATCH = 131072  # the resource space of tools/pe_stub.py's stub


def plant_links(game, links):
    for name, target in links.items():
        os.symlink(target, game / name)


def link_warnings(result):
    return [t for t in texts(result, "# ") if "symbolic link" in t]


def package_names(inst, platform):
    suffix = {"html5": ".zip", "linux-amd64": ".bin", "windows-amd64": ".exe"}[platform]
    with zipfile.ZipFile(inst / "builds" / ("mygame-" + platform + suffix)) as z:
        assert z.testzip() is None
        names = z.namelist()
    # The HTML5 package holds the game under gamedata/.
    return [n[len("gamedata/"):] if n.startswith("gamedata/") else n for n in names]


@pytest.mark.parametrize("links", [LINKS, {}], ids=["links", "no-links"])
def test_links_of_a_game_are_counted_once_at_the_end(tmp_path, links):
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "html5"])
    plant_links(inst / "mygame", links)
    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode == 0, lines(r)
    warnings = link_warnings(r)
    if not links:
        assert warnings == []
        assert not any("symbolic link" in l for l in lines(r))
        return

    # One warning for both platforms and every walk, counting each link once.
    assert len(warnings) == 1, warnings
    w = warnings[0]
    assert w.startswith("Skipped %d symbolic links in the game 'mygame': they were left out "
                        "of every package" % len(links)), w
    named = re.findall(r"'(mygame/[^']*)'", w)
    assert len(named) == NAMED and len(set(named)) == NAMED, w
    assert set(named) <= {"mygame/" + n for n in links}, w
    assert w.endswith(" and %d more" % (len(links) - NAMED)), w
    # Said before the run's last word, so a run that ends well hides nothing.
    out = lines(r)
    at = [i for i, l in enumerate(out) if l == "# " + w][0]
    assert at < out.index("- " + COMPLETE)

    for platform in ("linux-amd64", "html5"):
        names = package_names(inst, platform)
        assert "metadata/game_metadata.txt" in names
        for link in links:
            assert link not in names and not any(n.startswith(link + "/") for n in names), \
                (platform, link)


def noisy_icon(path):
    """A 512 x 512 picture with no two neighbours alike: its PNG is several
    times the stub's resource space, as a photo's is."""
    rng = random.Random(47)
    image = Image.frombytes("RGB", (512, 512), bytes(rng.getrandbits(8) for _ in range(512 * 512 * 3)))
    path.parent.mkdir(parents=True, exist_ok=True)
    image.save(path)


def set_icon(game, icon):
    meta = game / "metadata" / "game_metadata.txt"
    text = meta.read_text(encoding="utf-8")
    text = re.sub(r"(?m)^icon=.*$", "icon=" + icon, text)
    meta.write_text(text, encoding="utf-8")


@pytest.mark.parametrize("icon", ["metadata/icon.png", "art/photo.png"])
def test_an_icon_too_big_for_the_windows_stub_is_named(tmp_path, icon):
    inst = build_installation(tmp_path / "inst", keep_stubs=["windows-amd64"])
    game = inst / "mygame"
    noisy_icon(game / icon)
    set_icon(game, icon)
    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode != 0, lines(r)
    png_size = (inst / ".brindlecot" / "mygame.ico").stat().st_size - 22
    assert png_size > SCRATCH

    errors = texts(r, "! ")
    needed = [i for i, t in enumerate(errors) if t.startswith("Needed ")]
    assert len(needed) == 1, errors
    assert re.fullmatch(r"Needed \d+ bytes of resource scratch space, only had %d" % SCRATCH,
                        errors[needed[0]]), errors
    named = errors[needed[0] - 1]
    m = re.fullmatch(r"The game's icon 'mygame/%s' makes a %d-byte PNG at 512x512, more than "
                     r"the (\d+) bytes the Windows stub's resource space \(%d bytes\) leaves "
                     r"for it beside the version information: .*"
                     % (re.escape(icon), png_size, SCRATCH), named)
    assert m, named
    assert 0 < int(m.group(1)) < SCRATCH
    assert "a simpler icon (fewer colours, flat areas)" in named, named
    assert sum("The game's icon" in t for t in errors) == 1
    assert not (inst / "builds" / "mygame-windows-amd64.exe").exists()


def test_links_are_counted_in_a_failed_run_too(tmp_path):
    """The first pass meets the links before any build: a run that fails
    later still says that the packages it did build lack them."""
    inst = build_installation(tmp_path / "inst", keep_stubs=["linux-amd64", "windows-amd64"])
    game = inst / "mygame"
    plant_links(game, LINKS)
    noisy_icon(game / "metadata" / "icon.png")
    r = run_publish(["--only-package", "mygame"], inst)
    assert r.returncode != 0, lines(r)
    assert any(t.startswith("Needed ") for t in texts(r, "! "))
    warnings = link_warnings(r)
    assert len(warnings) == 1, warnings
    assert warnings[0].startswith("Skipped %d symbolic links in the game 'mygame'" % len(LINKS))
    assert COMPLETE not in texts(r, "- ")
