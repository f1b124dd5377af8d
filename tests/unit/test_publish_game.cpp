/*
 * Tests the publishing steps against a fresh file tree that the fixture fills with a minimal game
 * called mygame. The tests cover package file naming, how build_platform records builds in a list,
 * how publish_game walks the stub directory with and without a platform filter, how platform_find
 * matches names, the Android builders, and the report that package_build leaves behind. Package
 * paths take their prefix from the gameid in the metadata, so tests that name packages load that
 * metadata first.
 */
#include "test_support.h"

#include "engine/cvar.h"
#include "engine/game_metadata.h"
#include "publish/platforms/build_platform.h"
#include "publish/platforms/package.h"
#include "publish/platforms/platform_table.h"
#include "publish/publish_game.h"

#include "platform/signals.h"

#include <SDL.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class PublishGameTest : public FsTest {
protected:
    // FsTest::SetUp runs first so the metadata file and main.rb land in this test's fresh root.
    void SetUp() override
    {
        FsTest::SetUp();
        ASSERT_EQ(game_metadata_register(), 1);
        write_native("mygame/metadata/game_metadata.txt",
                     "devid=d\ndevtitle=D\ngameid=mygame\ngametitle=G\nversion=1\n");
        write_native("mygame/app/main.rb", "puts 1\n");
    }
};

TEST_F(PublishGameTest, PackageNames)
{
    // package_path_for builds names from the loaded gameid, so without this load the expected
    // "mygame-" prefix could not appear.
    ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
    // The platform keeps the case it was given, for example "Linux-Arm" gives
    // "mygame-Linux-Arm.bin", while the extension follows the platform family in any case: .bin,
    // .exe, .zip, .apk, .aab, or none for ios-device.
    struct {
        const char *platform;
        const char *path;
    } cases[] = {
        {"linux-amd64", "builds/mygame-linux-amd64.bin"},
        {"Linux-Arm", "builds/mygame-Linux-Arm.bin"},
        {"windows-amd64", "builds/mygame-windows-amd64.exe"},
        {"WINDOWS-amd64", "builds/mygame-WINDOWS-amd64.exe"},
        {"macos", "builds/mygame-macos.zip"},
        {"HTML5", "builds/mygame-HTML5.zip"},
        {"android", "builds/mygame-android.apk"},
        {"googleplay", "builds/mygame-googleplay.aab"},
        {"oculusquest", "builds/mygame-oculusquest.apk"},
        {"ios-device", "builds/mygame-ios-device"},
    };
    for (const auto &c : cases) {
        char *path = package_path_for(c.platform);
        ASSERT_NE(path, nullptr);
        EXPECT_STREQ(path, c.path);
        // The caller owns the returned string.
        SDL_free(path);
    }
}

TEST_F(PublishGameTest, IosDeviceIsRecordedWithoutTouchingTheDisk)
{
    BuiltPlatform head;
    // The head is a zeroed sentinel, so records hang off head.next, starting from NULL.
    SDL_zero(head);
    EXPECT_EQ(build_platform("ios-device", "builds/x", "mygame", &head, NULL, NULL), 1);
    ASSERT_NE(head.next, nullptr);
    EXPECT_STREQ(head.next->platform, "ios-device");
    EXPECT_STREQ(head.next->path, "builds/x");
    EXPECT_EQ(head.next->is_tree, 0);
    // An ios-device build only records the path it was given, and no builds directory is created.
    EXPECT_FALSE(native_exists("builds"));
    // Frees every record after the sentinel and sets head.next back to NULL.
    built_platform_free_list(&head);
    EXPECT_EQ(head.next, nullptr);
}

TEST_F(PublishGameTest, UnknownPlatformKeepsItsRecordAndFails)
{
    BuiltPlatform head;
    SDL_zero(head);
    take_log();
    // An unknown platform returns 0 but still appends its record, so the list must still be freed.
    EXPECT_EQ(build_platform("beos", "builds/x", "mygame", &head, NULL, NULL), 0);
    EXPECT_TRUE(was_written("Unknown platform 'beos'"));
    ASSERT_NE(head.next, nullptr);
    built_platform_free_list(&head);
}

TEST_F(PublishGameTest, FailedWalkFreesTheList)
{
    /* Under the leak checker: the record of the failed build must not leak. */
    write_native(".brindlecot/stubs/beos", "x");
    // A NULL filter takes every stub, so the stub for the unknown platform beos fails the run.
    EXPECT_EQ(publish_game("mygame", NULL, 0), 0);
    // In a comma-separated filter, "other" has no stub and beos still fails, so the run fails
    // again.
    EXPECT_EQ(publish_game("mygame", "beos,other", 0), 0);
}

TEST_F(PublishGameTest, MissingStubDirectoryBuildsNothing)
{
    take_log();
    // With no stub directory at all, nothing is built and the run returns 0.
    EXPECT_EQ(publish_game("mygame", NULL, 0), 0);
    EXPECT_TRUE(was_written("We don't seem to have built for any platforms!"));
}

TEST_F(PublishGameTest, FilterSkipsEverythingNotNamed)
{
    write_native(".brindlecot/stubs/ios-device", "");
    write_native(".brindlecot/stubs/beos", "x");
    take_log();
    // The trailing comma leaves an empty entry; only ios-device is built, and its empty stub is
    // enough for success.
    EXPECT_EQ(publish_game("mygame", "ios-device,", 0), 1);
    EXPECT_TRUE(was_written("All platform builds are complete!"));
    // A stub the filter does not name is never mentioned in the log.
    EXPECT_FALSE(was_written("beos"));
}

// Matching ignores case. An unlisted variant falls back to its family row ("linux-arm64" to
// "linux"), but "html5-extra" finds no row. Only linux-amd64, linux-raspberrypi and windows-amd64
// upload a package, and macos and html5 upload a tree.
TEST(PlatformTable, RowsDecideMatchingAndUpload)
{
    struct {
        const char *platform;
        const char *row; /* nullptr: unknown */
        PlatformUpload upload;
    } cases[] = {
        {"linux-amd64", "linux-amd64", PLATFORM_UPLOAD_PACKAGE},
        {"LINUX-AMD64", "linux-amd64", PLATFORM_UPLOAD_PACKAGE},
        {"linux-raspberrypi", "linux-raspberrypi", PLATFORM_UPLOAD_PACKAGE},
        {"linux-arm64", "linux", PLATFORM_UPLOAD_NONE},
        {"linux", "linux", PLATFORM_UPLOAD_NONE},
        {"windows-amd64", "windows-amd64", PLATFORM_UPLOAD_PACKAGE},
        {"Windows-x86", "windows", PLATFORM_UPLOAD_NONE},
        {"MacOS", "macos", PLATFORM_UPLOAD_TREE},
        {"html5", "html5", PLATFORM_UPLOAD_TREE},
        {"html5-extra", nullptr, PLATFORM_UPLOAD_NONE},
        {"android", "android", PLATFORM_UPLOAD_NONE},
        {"OculusQuest", "oculusquest", PLATFORM_UPLOAD_NONE},
        {"googleplay", "googleplay", PLATFORM_UPLOAD_NONE},
        {"ios-device", "ios-device", PLATFORM_UPLOAD_NONE},
        {"beos", nullptr, PLATFORM_UPLOAD_NONE},
    };
    for (const auto &c : cases) {
        const PlatformRow *row = platform_find(c.platform);
        if (!c.row) {
            EXPECT_EQ(row, nullptr) << c.platform;
            continue;
        }
        ASSERT_NE(row, nullptr) << c.platform;
        EXPECT_STREQ(row->name, c.row) << c.platform;
        EXPECT_EQ(row->upload, c.upload) << c.platform;
    }
}

/* android and oculusquest build APKs (test_build_apk.cpp), googleplay the
 * app bundle (test_build_app_bundle.cpp). Each row's package comes out of
 * its own builder: an APK holds the compiled resource table at its root, a
 * bundle holds its configuration, and neither holds the other's. */
TEST_F(PublishGameTest, AndroidRowsRunTheirBuilds)
{
    std::string out;
    // The command's output goes into out so a failure shows it.
    ASSERT_EQ(make_test_installation(root, &out), 0) << out;
    ASSERT_EQ(game_metadata_load("mygame/metadata/game_metadata.txt"), 1);
    struct {
        const char *platform;
        const char *present;
        const char *absent;
    } cases[] = {
        {"android", "resources.arsc", "BundleConfig.pb"},
        {"googleplay", "BundleConfig.pb", "resources.arsc"},
        {"oculusquest", "resources.arsc", "BundleConfig.pb"},
    };
    for (const auto &c : cases) {
        std::string package = std::string("builds/") + c.platform + ".zip";
        // The list head is null here, so no record is kept; the package path ends in .zip whatever
        // the platform.
        EXPECT_EQ(build_platform(c.platform, package.c_str(), "mygame", nullptr, nullptr, nullptr), 1) << c.platform;
        std::string listing;
        // unzip -Z1 lists one entry name per line, and the checks below look for substrings in
        // that listing.
        run_command("unzip -Z1 '" + root + "/" + package + "'", &listing);
        EXPECT_NE(listing.find(c.present), std::string::npos) << c.platform << ": " << listing;
        EXPECT_EQ(listing.find(c.absent), std::string::npos) << c.platform << ": " << listing;
    }
}

/* What a failed or finished tree build leaves for the stop line. */
static int fail_part(const PlatformBuild *, const char *, void *)
{
    // The made part always fails, so package_build fails on its only part.
    return 0;
}

static int write_part(const PlatformBuild *, const char *path, void *)
{
    PHYSFS_mkdir("builds/t");
    PHYSFS_File *f = PHYSFS_openWrite(path);
    int ok = f && PHYSFS_writeBytes(f, "x", 1) == 1;
    // The result is 1 only if the one-byte write and the close both succeed.
    return PHYSFS_close(f) && ok;
}

/* Builds the html5 tree "builds/t" (packed as "builds/p.zip") of one part
 * that make writes. */
static int build_one_part(PackageMake make)
{
    PlatformBuild b;
    SDL_zero(b);
    b.platform = "html5";
    b.out_path = "builds/p.zip";
    b.game_dir = "mygame";
    // A single part, a.txt, made by the given callback inside the tree builds/t.
    const PackagePart parts[] = {{PACKAGE_PART_MADE, "a.txt", NULL, NULL, make, NULL}};
    PackageSpec spec = {"builds/t", parts, package_part_count(parts),
                        package_zip_options(0, NULL), NULL, NULL, NULL};
    return package_build(&b, &spec);
}

/* The phrases package_build added since before ("" when none). */
static std::string unsettled_since(const std::string &before)
{
    // lost starts at 1 so the check below fails unless package_unsettled clears it.
    int lost = 1;
    char *now = package_unsettled(&lost);
    EXPECT_EQ(lost, 0);
    std::string text = now ? now : "";
    SDL_free(now);
    if (before.empty())
        return text;
    EXPECT_EQ(text.compare(0, before.size(), before), 0) << text;
    // This skips the "; " that joins phrases: before "A" and text "A; B" give "B".
    return text.size() > before.size() ? text.substr(before.size() + 2) : "";
}

TEST_F(PublishGameTest, TreeBuildsLeaveTheirStateForTheStopLine)
{
    struct {
        bool earlier_tree, earlier_package;
        PackageMake make;
        const char *said;
    } cases[] = {
        /* A build that failed by itself may fail the same way again: only
         * one that succeeds makes what it removed or left. */
        {true, true, fail_part,
         "deleted builds/p.zip of an earlier run (a run whose build of it succeeds makes it); "
         "deleted builds/t of an earlier run and left this run's unfinished (a run whose "
         "build of it succeeds makes it)"},
        {false, false, fail_part,
         "left builds/t unfinished (a run whose build of it succeeds makes it)"},
        {true, true, write_part, ""},
    };
    // Each case starts from what the previous case left, which is why the earlier files are
    // written again.
    for (const auto &c : cases) {
        if (c.earlier_tree)
            write_native("builds/t/old.txt", "old");
        if (c.earlier_package)
            write_native("builds/p.zip", "old");
        int lost = 1;
        char *start = package_unsettled(&lost);
        std::string before = start ? start : "";
        SDL_free(start);
        // Only write_part lets the build succeed.
        EXPECT_EQ(build_one_part(c.make), c.make == write_part ? 1 : 0);
        EXPECT_EQ(unsettled_since(before), c.said);
        // The earlier tree's file is gone whether the build failed or succeeded.
        EXPECT_FALSE(native_exists("builds/t/old.txt"));
    }
}

/* A build that fails while a stop signal is pending was cut short by the
 * stop (every native call fails once one is): running again makes what it
 * removed and left. Run in a child, where the signal can stay pending. */
TEST_F(PublishGameTest, ABuildAStopCutShortAdvisesRunningAgain)
{
    write_native("builds/t/old.txt", "old");
    write_native("builds/p.zip", "old");
    int lost = 0;
    char *start = package_unsettled(&lost);
    // New phrases join the earlier text with "; ".
    std::string before = start ? std::string(start) + "; " : "";
    SDL_free(start);
    const std::string expected =
        before + "deleted builds/p.zip of an earlier run (run again to make it); deleted "
                 "builds/t of an earlier run and left this run's unfinished (run again to "
                 "make it)";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // If the handler runs, the child exits with 3, so the parent's check for exit status 0
        // catches a stop that was handled rather than left pending.
        signals_install([](int) { _exit(3); }); /* no checkpoint is on the way */
        // The signal stays pending for the rest of the child's run, which makes every native call
        // in the build fail.
        raise(SIGTERM);
        int built = build_one_part(fail_part);
        char *said = package_unsettled(&lost);
        int same = said && expected == said;
        if (!same)
            fprintf(stderr, "said: %s\n", said ? said : "(nothing)");
        // The child exits 0 only if the build failed and the report matched exactly.
        _exit(built == 0 && same ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The child's deletion of the earlier package shows in the shared file tree.
    EXPECT_FALSE(native_exists("builds/p.zip"));
}
