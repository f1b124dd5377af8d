/*
 * Tests the Android package build against a fresh test installation under root: each test runs the
 * builder, then checks the staged tree, the zip's entry list, the binary manifest and the log
 * captured in written. SetUp must register the metadata before make_test_installation and
 * game_metadata_load, because the load reads the installation's file. Failure cases break the
 * installation with shell commands, rebuild, and then mend it so that the next case starts whole.
 * Directory listings come from find and from python's zipfile, turned into sets so that order does
 * not matter.
 */
#include "test_support.h"
#include "platform_build.h"

#include "engine/game_metadata.h"
#include "publish/android/android_manifest.h"
#include "publish/android/build_apk.h"
#include "publish/platforms/build_platform.h"

#include <stdio.h>

#include <set>
#include <sstream>
#include <string>

#ifndef BRINDLECOT_SOURCE_DIR
#error "BRINDLECOT_SOURCE_DIR must name the source tree"
#endif

namespace
{

// Runs build_android_apk through run_builder; the tests treat 1 as a finished package and 0 as a
// failed build.
int apk_build(const char *platform, const char *out_path, const char *game_dir)
{
    return run_builder(build_android_apk, platform, out_path, game_dir);
}

// The staged tree that the builder fills, and that the tests compare entry for entry with the zip
// at PACKAGE.
const char *const TREE = "builds/mygame-android-1.0";
const char *const PACKAGE = "builds/mygame-android.apk";
// The tests truncate and restore this block, and expect it at the tail of resources.arsc; the
// failure message gives its required length as 1324 bytes.
const char *const BLOCK = ".brindlecot/stubs/android/BrindlecotResourcesBlob.bin";

// Paths relative to the tree that must exist after a good build, and must still exist after a
// build that fails on a bad manifest template.
const char *const GENERATED[] = {
    "res/mipmap-mdpi-v4/ic_launcher.png",   "res/mipmap-hdpi-v4/ic_launcher.png",
    "res/mipmap-xhdpi-v4/ic_launcher.png",  "res/mipmap-xxhdpi-v4/ic_launcher.png",
    "res/mipmap-xxxhdpi-v4/ic_launcher.png", "classes2.dex",
    "resources.arsc",
};

// Collapses duplicates, and keeps a last line that has no newline; empty output gives an empty
// set.
std::set<std::string> lines_of(const std::string &text)
{
    std::set<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.insert(line);
    return out;
}

// Appends a zero byte after each char, so "ab" becomes "a\0b\0". This matches only ASCII text as
// it appears in a UTF-16LE string.
std::string utf16le(const std::string &ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

/* One way to break an installation, how to mend it, and the line that the
 * failed build must log. */
struct BreakCase {
    // Label passed to SCOPED_TRACE so a failure names its case.
    const char *what;
    const char *setup; /* shell command run in the installation */
    const char *undo;  /* NULL: nothing to mend */
    // Exact log line that was_written must find.
    const char *message;
};

class BuildApkTest : public FsTest
{
  protected:
    void SetUp() override
    {
        FsTest::SetUp();
        ASSERT_EQ(game_metadata_register(), 1);
        std::string out;
        ASSERT_EQ(make_test_installation(root, &out), 0) << out;
        ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
        // Fixed for each test and reset to 0 in TearDown so it does not leak into later tests.
        android_build_id = 1234;
        // Starts the log empty so was_written sees only this test's lines.
        written.clear();
    }

    void TearDown() override
    {
        android_build_id = 0;
        FsTest::TearDown();
    }

    /* Files (not directories) below a native directory, relative to it. */
    std::set<std::string> files_below(const std::string &rel)
    {
        std::string out;
        // find prints "./x"; cut -c3- drops the "./" so names match the relative form used in
        // GENERATED.
        EXPECT_EQ(run_command("cd '" + root + "/" + rel + "' && find . -type f | cut -c3-", &out),
                  0);
        return lines_of(out);
    }

    /* Every path below a native directory, directories with a trailing '/'. */
    std::set<std::string> entries_below(const std::string &rel)
    {
        std::string out;
        // -mindepth 1 skips "." itself, and %P drops the "./" prefix. Directories get a trailing
        // '/' because zipfile lists directory entries that way, so both sets can be compared
        // directly.
        EXPECT_EQ(run_command("cd '" + root + "/" + rel +
                                  "' && find . -mindepth 1 \\( -type d -printf '%P/\\n' \\) -o "
                                  "-printf '%P\\n'",
                              &out),
                  0);
        return lines_of(out);
    }

    /* The package's entry names as python's zipfile lists them. */
    std::set<std::string> package_entries(const std::string &rel)
    {
        std::string out;
        // 2>&1 puts a python traceback into out, which is streamed on failure.
        EXPECT_EQ(run_command("/usr/bin/python3 -c 'import sys, zipfile; "
                              "print(\"\\n\".join(zipfile.ZipFile(sys.argv[1]).namelist()))' '" +
                                  root + "/" + rel + "' 2>&1",
                              &out),
                  0)
            << out;
        return lines_of(out);
    }

    /* Breaks the installation as c says and builds: the build must fail
     * with c's line and leave no package. */
    void build_broken(const BreakCase &c)
    {
        ASSERT_EQ(run_command("cd '" + root + "' && " + c.setup), 0);
        // Reloads because a setup command may rewrite game_metadata.txt, as the package id case
        // does.
        ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
        written.clear();
        EXPECT_EQ(apk_build("android", PACKAGE, "mygame"), 0);
        EXPECT_TRUE(was_written(c.message));
        EXPECT_FALSE(native_exists(PACKAGE));
    }

    void mend(const BreakCase &c)
    {
        // Cases with undo NULL are restored by the caller, as the block is by write_native in the
        // loop.
        if (c.undo) {
            ASSERT_EQ(run_command("cd '" + root + "' && " + c.undo), 0);
        }
        // Reloads so the next case sees the mended metadata, not the broken one.
        ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
    }
};

} // namespace

TEST_F(BuildApkTest, PackageIsTheWholeBuildTree)
{
    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);

    std::set<std::string> files = files_below(TREE);
    for (const char *f : GENERATED)
        EXPECT_EQ(files.count(f), 1u) << f;
    for (const char *f : {"classes.dex", "lib/armeabi-v7a/libmain.so", "AndroidManifest.xml",
                          "assets/app/main.rb", "assets/data/levels/bonus/level2.txt",
                          "assets/font.ttf", "assets/metadata/BRINDLECOT_PRODUCTION_BUILD",
                          "assets/native/android-arm64-v8a/libdemo.so"})
        EXPECT_EQ(files.count(f), 1u) << f;
    /* Staged like any build: no excluded names, only Android's natives. */
    EXPECT_EQ(files.count("assets/data/.DS_Store"), 0u);
    EXPECT_EQ(files.count("assets/native/linux-amd64/libdemo.so"), 0u);

    /* Every file and every directory, the empty one included. */
    EXPECT_EQ(package_entries(PACKAGE), entries_below(TREE));
    // An empty directory still shows up in the zip as its own entry.
    EXPECT_EQ(package_entries(PACKAGE).count("assets/saves/"), 1u);

    std::string manifest = read_native(std::string(TREE) + "/AndroidManifest.xml");
    ASSERT_GE(manifest.size(), 8u);
    // Bytes 4 to 7 of the binary manifest, read little-endian; e.g. 34 12 00 00 gives 0x1234. The
    // cast on the top byte keeps a value of 0x80 or more from shifting into an int's sign bit.
    uint32_t size = (uint8_t)manifest[4] | (uint8_t)manifest[5] << 8 |
                    (uint8_t)manifest[6] << 16 | (uint32_t)(uint8_t)manifest[7] << 24;
    EXPECT_EQ(size, manifest.size());
    EXPECT_TRUE(was_written("Cooking Android manifest to 'builds/mygame-android-1.0/"
                            "AndroidManifest.xml'..."));
}

TEST_F(BuildApkTest, RebuildReplacesTheWholeTree)
{
    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
    // Plants a file and a directory that no build makes; the rebuild must remove both.
    write_native(std::string(TREE) + "/stale.txt", "from an earlier build");
    write_native(std::string(TREE) + "/assets/removed/level.txt", "gone from the game");
    written.clear();

    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
    EXPECT_TRUE(was_written("Deleting 'builds/mygame-android-1.0'..."));
    EXPECT_FALSE(native_exists(std::string(TREE) + "/stale.txt"));
    EXPECT_FALSE(native_exists(std::string(TREE) + "/assets/removed"));
    EXPECT_EQ(package_entries(PACKAGE).count("stale.txt"), 0u);
}

/* The manifest's templates are the game's metadata: one that does not
 * parse is said before the build touches its tree, so the earlier tree
 * stays as it was, its manifest included, and only the earlier package
 * goes. */
TEST_F(BuildApkTest, ManifestThatDoesNotParseLeavesTheEarlierTreeAsItWas)
{
    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
    std::string manifest = read_native(std::string(TREE) + "/AndroidManifest.xml");
    // Leaves application unclosed so the template fails to parse.
    write_native("mygame/metadata/android-manifest.xml", "<manifest><application></manifest>");
    written.clear();

    EXPECT_EQ(apk_build("android", PACKAGE, "mygame"), 0);
    EXPECT_TRUE(was_written("XML failed to parse!"));
    EXPECT_FALSE(native_exists(PACKAGE));
    for (const char *f : GENERATED)
        EXPECT_TRUE(native_exists(std::string(TREE) + "/" + f)) << f;
    // Byte-for-byte the same manifest, so the failed build never rewrote it.
    EXPECT_EQ(read_native(std::string(TREE) + "/AndroidManifest.xml"), manifest);
}

TEST_F(BuildApkTest, FailingStepsDeleteAnEarlierPackage)
{
    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
    // Saved so that each case starts with an earlier package to delete and with a full block,
    // since the truncate case has no undo.
    std::string earlier = read_native(PACKAGE);
    std::string block = read_native(BLOCK);
    const BreakCase cases[] = {
        {"block too short", "truncate -s 1300 .brindlecot/stubs/android/BrindlecotResourcesBlob.bin",
         NULL, "Resource block '.brindlecot/stubs/android/BrindlecotResourcesBlob.bin' is 1300 "
               "bytes long; it must be exactly 1324 bytes"},
        {"no stub tree", "mv .brindlecot/stubs/android/stub stub.away",
         "mv stub.away .brindlecot/stubs/android/stub",
         "The Android stub lacks '.brindlecot/stubs/android/stub/classes.dex'"},
        {"no icon", "mv mygame/metadata/icon.png icon.away", "mv icon.away mygame/metadata/icon.png",
         "Failed to load image 'mygame/metadata/icon.png'"},
        {"no template", "mv .brindlecot/stubs/android/BrindlecotManifest.xml t.away",
         "mv t.away .brindlecot/stubs/android/BrindlecotManifest.xml",
         "Failed to load '.brindlecot/stubs/android/BrindlecotManifest.xml'"},
    };
    for (const BreakCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Restores the package before every case so that its deletion is checked afresh.
        write_native(PACKAGE, earlier);
        write_native(BLOCK, block);
        build_broken(c);
        mend(c);
    }
}

/* A failed check comes before the tree is touched: the earlier one stays
 * whole, only the earlier package goes. */
TEST_F(BuildApkTest, AFailedCheckLeavesTheEarlierTreeAsItWas)
{
    ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
    const std::set<std::string> earlier = entries_below(TREE);
    const BreakCase cases[] = {
        {"no classes.dex", "mv .brindlecot/stubs/android/stub/classes.dex dex.away",
         "mv dex.away .brindlecot/stubs/android/stub/classes.dex",
         "The Android stub lacks '.brindlecot/stubs/android/stub/classes.dex'"},
        {"package id", "cp mygame/metadata/game_metadata.txt meta.away && "
                       "echo packageid=nodots >> mygame/metadata/game_metadata.txt",
         "mv meta.away mygame/metadata/game_metadata.txt",
         "Package id 'nodots' is not one Android accepts"},
    };
    for (const BreakCase &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds first so that each case starts from a complete earlier tree.
        ASSERT_EQ(apk_build("android", PACKAGE, "mygame"), 1);
        build_broken(c);
        EXPECT_FALSE(was_written("Deleting '" + std::string(TREE) + "'..."));
        // Compares names only: no entry was added or removed.
        EXPECT_EQ(entries_below(TREE), earlier);
        mend(c);
    }
}

TEST_F(BuildApkTest, OculusQuestHasItsOwnStubAndTheAndroidBlock)
{
    const std::string quest = ".brindlecot/stubs/oculusquest/";
    // A file only the quest stub has, which must reach the quest tree.
    write_native(quest + "stub/quest-runtime.txt", "the headset's runtime");
    std::string tmpl = read_native(quest + "BrindlecotManifest.xml");
    size_t at = tmpl.find("<application");
    ASSERT_NE(at, std::string::npos);
    // Adds a feature line that the Android template lacks, proving which template was used.
    tmpl.insert(at, "<uses-feature android:name=\"android.hardware.vr.headtracking\" />\n");
    write_native(quest + "BrindlecotManifest.xml", tmpl);
    /* A block of its own would be of the wrong length: it is not read. */
    write_native(quest + "BrindlecotResourcesBlob.bin", "not the block");

    ASSERT_EQ(apk_build("oculusquest", "builds/mygame-oculusquest.apk", "mygame"), 1);
    const std::string tree = "builds/mygame-oculusquest-1.0";
    EXPECT_TRUE(native_exists(tree + "/quest-runtime.txt"));
    // The quest build must not write into the Android tree.
    EXPECT_FALSE(native_exists(TREE));
    std::string manifest = read_native(tree + "/AndroidManifest.xml");
    // The binary manifest keeps strings as UTF-16LE, hence the widened search text.
    EXPECT_NE(manifest.find(utf16le("android.hardware.vr.headtracking")), std::string::npos);
    std::string table = read_native(tree + "/resources.arsc");
    std::string block = read_native(BLOCK);
    ASSERT_GT(table.size(), block.size());
    // The table ends with the Android block, not the quest directory's own file.
    EXPECT_EQ(table.substr(table.size() - block.size()), block);
}

/* The dispatch takes both platforms in any case; the entry's own spelling
 * names the stub directory and the paths. */
TEST_F(BuildApkTest, DispatchIgnoresCase)
{
    // Gives the quest stub directory a mixed-case spelling that only the entry's own spelling
    // matches.
    ASSERT_EQ(run_command("cd '" + root + "/.brindlecot/stubs' && mv oculusquest OculusQuest"), 0);
    for (const char *platform : {"ANDROID", "OculusQuest"}) {
        SCOPED_TRACE(platform);
        if (std::string(platform) == "ANDROID") {
            // Gives the upper-case spelling a stub directory of its own to find.
            ASSERT_EQ(run_command("cd '" + root + "/.brindlecot/stubs' && cp -r android ANDROID"),
                      0);
        }
        std::string package = std::string("builds/mygame-") + platform + ".apk";
        // Goes through the platform dispatch rather than the Android builder directly.
        ASSERT_EQ(build_platform(platform, package.c_str(), "mygame", NULL, NULL, NULL), 1);
        EXPECT_TRUE(native_exists(package));
        // The tree name keeps the platform's spelling as passed in.
        EXPECT_TRUE(native_exists(std::string("builds/mygame-") + platform + "-1.0/classes2.dex"));
    }
}
