/*
 * Tests write_android_icons, which turns the game's metadata icon into one PNG per Android density
 * under build/res. A Python script using Pillow reopens each written icon and reports its format,
 * size and two edge pixels. The source image is red on the left and blue on the right, so the
 * report shows that the image was scaled without being flipped or cropped. Other tests check the
 * logged lines and what is left on disk when loading fails or a write fails partway through the
 * densities.
 */
#include "test_support.h"

#include "engine/game_metadata.h"
#include "publish/android/launcher_icons.h"
#include "publish/images/image.h"

#include <SDL.h>

#include <algorithm>
#include <string>
#include <vector>

namespace
{

// This is the order the tests expect icons to be produced in: a failure at hdpi leaves only mdpi
// on disk.
const char *const densities[] = {"mdpi", "hdpi", "xhdpi", "xxhdpi", "xxxhdpi"};

std::string icon_path(const std::string &density)
{
    return "build/res/mipmap-" + density + "-v4/ic_launcher.png";
}

class LauncherIconsTest : public FsTest
{
  protected:
    void SetUp() override
    {
        FsTest::SetUp();
        ASSERT_EQ(game_metadata_register(), 1);
    }

    /* Loads the game's metadata with this icon line value. */
    void load_game(const std::string &icon)
    {
        write_native("mygame/metadata/game_metadata.txt",
                     "devid=d\ndevtitle=D\ngameid=mygame\ngametitle=G\nversion=1\nicon=" + icon +
                         "\n");
        ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
        // Clears the log so later was_written checks see only lines from the call under test.
        written.clear();
    }

    /* A PNG of w x h: red left half, blue right half, opaque. */
    void write_source(const std::string &rel, int w, int h)
    {
        // For w = 4, pixel (1, 2) starts at byte ((2 * 4) + 1) * 4 = 36.
        std::vector<uint8_t> rgba((size_t)w * h * 4);
        for (int y = 0; y < h; y++)
            for (int x = 0; x < w; x++) {
                uint8_t *p = &rgba[((size_t)y * w + x) * 4];
                // For an odd width the middle column goes blue: with w = 5, columns 0 and 1 are
                // red and columns 2 to 4 are blue.
                p[0] = x < w / 2 ? 255 : 0;
                p[1] = 0;
                p[2] = x < w / 2 ? 0 : 255;
                p[3] = 255;
            }
        size_t size = 0;
        uint8_t *png = encode_png_scaled(rgba.data(), w, h, 0, 0, &size);
        ASSERT_NE(png, nullptr);
        write_native(rel, std::string((const char *)png, size));
        // The encoder's buffer is released with SDL_free once its bytes are copied into the file.
        SDL_free(png);
    }

    /* Pillow's view of each icon that exists: "<density> <format> <w>x<h>
     * <left pixel> <right pixel>" a line. */
    std::string pillow_report()
    {
        // Samples the first and last column of the middle row, where a scaled icon should still be
        // pure red and pure blue. Densities with no file are skipped, so the report lists only
        // icons that exist.
        std::string script =
            "import os, sys\n"
            "from PIL import Image\n"
            "for d in sys.argv[2:]:\n"
            "    p = os.path.join(sys.argv[1], 'build/res/mipmap-%s-v4/ic_launcher.png' % d)\n"
            "    if not os.path.exists(p):\n"
            "        continue\n"
            "    with Image.open(p) as im:\n"
            "        im.load()\n"
            "        w, h = im.size\n"
            "        c = im.convert('RGBA')\n"
            "        print(d, im.format, '%dx%d' % (w, h), c.getpixel((0, h // 2)),\n"
            "              c.getpixel((w - 1, h // 2)))\n";
        write_native("report.py", script);
        std::string out;
        std::string cmd = "/usr/bin/python3 '" + root + "/report.py' '" + root + "'";
        for (const char *d : densities)
            cmd += std::string(" ") + d;
        // stderr is merged into the output so a Python failure appears in the assertion message.
        EXPECT_EQ(run_command(cmd + " 2>&1", &out), 0) << out;
        return out;
    }
};

// Every source size must give these same square sizes: 48, 72, 96, 144 and 192.
const char *const all_five =
    "mdpi PNG 48x48 (255, 0, 0, 255) (0, 0, 255, 255)\n"
    "hdpi PNG 72x72 (255, 0, 0, 255) (0, 0, 255, 255)\n"
    "xhdpi PNG 96x96 (255, 0, 0, 255) (0, 0, 255, 255)\n"
    "xxhdpi PNG 144x144 (255, 0, 0, 255) (0, 0, 255, 255)\n"
    "xxxhdpi PNG 192x192 (255, 0, 0, 255) (0, 0, 255, 255)\n";

} // namespace

TEST_F(LauncherIconsTest, FiveDensitiesFromAnySourceSize)
{
    /* Files from an earlier build are replaced. */
    for (const char *d : densities)
        write_native(icon_path(d), "stale");
    // Covers a large square, non-square shapes both wide (300x200) and tall (20x700), and a source
    // already at the mdpi size.
    for (auto dims : {std::pair<int, int>{512, 512}, {300, 200}, {48, 48}, {20, 700}}) {
        SCOPED_TRACE(std::to_string(dims.first) + "x" + std::to_string(dims.second));
        write_source("mygame/art/icon.png", dims.first, dims.second);
        load_game("art/icon.png");
        ASSERT_EQ(write_android_icons("build", "mygame"), 1);
        // The stale placeholders are not PNGs, so this report also shows that they were
        // overwritten.
        EXPECT_EQ(pillow_report(), all_five);
        for (const char *d : densities)
            EXPECT_TRUE(was_written("Converting 'mygame/art/icon.png' to Android icon '" +
                                    icon_path(d) + "'..."));
    }
}

TEST_F(LauncherIconsTest, UnreadableIconStopsAtTheFirstDensity)
{
    // A valid PNG signature followed by junk, so the file fails while it is being decoded rather
    // than at the signature check.
    write_native("mygame/metadata/corrupt.png",
                 std::string("\x89PNG\r\n\x1a\n", 8) + "garbage after the signature");
    struct {
        const char *icon;
        const char *source; /* as the message names it */
    } cases[] = {
        {"metadata/missing.png", "mygame/metadata/missing.png"},
        {"metadata/corrupt.png", "mygame/metadata/corrupt.png"},
        {"", "mygame/"}, /* names the game directory itself */
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.icon);
        load_game(c.icon);
        EXPECT_EQ(write_android_icons("build", "mygame"), 0);
        EXPECT_TRUE(was_written(std::string("Failed to load image '") + c.source + "'"));
        // The mdpi directory is created before the image is loaded, but no icon is put in it. The
        // hdpi directory is never reached.
        EXPECT_TRUE(native_exists("build/res/mipmap-mdpi-v4"));
        EXPECT_FALSE(native_exists(icon_path("mdpi")));
        EXPECT_FALSE(native_exists("build/res/mipmap-hdpi-v4"));
        EXPECT_FALSE(was_written("to Android icon '" + icon_path("hdpi")));
    }
}

TEST_F(LauncherIconsTest, WriteFailureKeepsTheIconsBeforeIt)
{
    /* A file where the hdpi directory belongs: that icon can't be written. */
    write_source("mygame/metadata/icon.png", 512, 512);
    // A plain file at the directory's path makes the hdpi write fail after mdpi has succeeded.
    write_native("build/res/mipmap-hdpi-v4", "in the way");
    load_game("metadata/icon.png");
    EXPECT_EQ(write_android_icons("build", "mygame"), 0);
    EXPECT_TRUE(was_written("Failed to write Android icon to disk!"));
    EXPECT_EQ(pillow_report(), "mdpi PNG 48x48 (255, 0, 0, 255) (0, 0, 255, 255)\n");
    EXPECT_FALSE(native_exists("build/res/mipmap-xhdpi-v4"));
}

TEST_F(LauncherIconsTest, WriteFailureNamesTheIconAndTheCause)
{
    write_source("mygame/metadata/icon.png", 512, 512);
    load_game("metadata/icon.png");
    struct {
        const char *what;
        const char *in_the_way; /* a file where the hdpi directory belongs */
        // 0 is replaced by RLIM_INFINITY below.
        rlim_t size_limit;      /* 0: none */
        std::string line;
    } cases[] = {
        {"in the way", "build/res/mipmap-hdpi-v4", 0,
         "Opening '" + icon_path("hdpi") + "' for write failed: Not a directory"},
        {"file too large", NULL, 16, "Write to '" + icon_path("mdpi") + "' failed: File too large"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Removes the previous case's output so each case starts from an empty build tree.
        run_command("rm -rf '" + root + "/build'");
        if (c.in_the_way)
            write_native(c.in_the_way, "in the way");
        written.clear();
        int ok;
        {
            // The limit object lives only inside this block, so the call under test is the only
            // thing made under it. At 16 bytes, the first icon, mdpi, cannot be fully written.
            FileSizeLimit limit(c.size_limit ? c.size_limit : RLIM_INFINITY);
            ASSERT_TRUE(limit.set);
            ok = write_android_icons("build", "mygame");
        }
        EXPECT_EQ(ok, 0);
        /* Right before the older line, which says neither. */
        auto said = std::find_if(written.begin(), written.end(), [&](const std::string &l) {
            return l.find(c.line) != std::string::npos;
        });
        ASSERT_NE(said, written.end());
        ASSERT_NE(said + 1, written.end());
        EXPECT_NE((said + 1)->find("Failed to write Android icon to disk!"), std::string::npos);
    }
}
