/*
 * Tests the HTML5 publishing path: the JavaScript loader header that html5_loader_header builds
 * from game metadata, the JSON manifest that write_manifest_json writes for a directory tree, and
 * whole builds through build_platform. A build stages a site directory and a zip package and
 * records both in the fixture's list at head. Outside tools check the output: node runs the header
 * and python's json module reads the manifest, each printing strings as hex so that quotes,
 * control bytes and newlines survive the trip. Failure cases check that an older package is
 * deleted and that the logged lines name both the file and the cause.
 */
#include "web_fixture.h"

#include "publish/platforms/build_html5.h"
#include "publish/platforms/build_platform.h"

#include <SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

// The package and the site directory that a build of mygame at version 1.0 writes, relative to the
// test root; tests look for both after each build.
#define PACKAGE "builds/mygame-html5.zip"
#define SITE "builds/mygame-html5-1.0"

class Html5Test : public WebBuildTest {
protected:
    // Passing &head makes build_platform record each path it made in the fixture's list, which
    // later assertions walk from head.next.
    int build() { return build_platform("html5", PACKAGE, "mygame", &head, NULL, NULL); }

    /* "<hex of key> <filesize>" for every key of the manifest at rel, as
     * python's json module reads it (the empty closing key included). */
    std::set<std::string> manifest_keys(const std::string &rel)
    {
        // Python prints one line per key: the key's UTF-8 bytes in hex, a space, then its
        // filesize, or "-" when the entry has none. Hex keeps keys that hold tabs or newlines on
        // one line. The closing entry, an empty key holding {}, comes out as " -".
        std::string out;
        int status = run_command(
            "timeout 30 /usr/bin/python3 -c 'import json,sys; "
            "d=json.load(open(sys.argv[1],encoding=\"utf-8\")); "
            "[print(k.encode().hex(), v.get(\"filesize\", \"-\")) for k,v in d.items()]' " +
                shell_quote(root + "/" + rel),
            &out);
        // A nonzero status means python could not load the file as JSON, so the manifest text is
        // printed to show why.
        EXPECT_EQ(status, 0) << read_native(rel);
        std::set<std::string> keys;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            keys.insert(line);
        return keys;
    }
};

// Builds one line in manifest_keys' form, e.g. key("a.txt", 5) gives "612e747874 5".
static std::string key(const std::string &path, size_t size)
{
    return hex_of(path) + " " + std::to_string(size);
}

TEST_F(Html5Test, LoaderHeaderReadsBackInNode)
{
    // Each value is passed as game id, title and icon at once. Apostrophes, backslashes, control
    // bytes, a closing script tag, the two Unicode line separators and the empty string must all
    // come back byte for byte.
    const char *values[] = {
        "plain",
        "Bob's Game",
        "C:\\Games\\x",
        "ends in a backslash\\",
        "two\nlines",
        "tab\tcr\r\x01 bell\x07",
        "double \"quotes\" and </script>",
        "Caf\xc3\xa9 \xe6\x97\xa5 line\xe2\x80\xa8sep para\xe2\x80\xa9sep",
        "",
    };
    for (const char *v : values) {
        // Arguments run id, title, developer title, version, icon, in the order the header
        // declares its variables in LoaderHeaderLines.
        char *header = html5_loader_header(v, v, "Dev", "1.0", v);
        ASSERT_NE(header, nullptr);
        // Appends a script that prints each of the five variables as UTF-8 hex, so node's reading
        // can be compared with no escaping of its own.
        write_native("header.js",
                     std::string(header) +
                         "for (const v of [GBrindlecotGameId, GBrindlecotGameTitle, "
                         "GBrindlecotDevTitle, GBrindlecotGameVersion, GBrindlecotIcon])\n"
                         "  console.log(Buffer.from(v, 'utf8').toString('hex'));\n");
        SDL_free(header);
        std::string out;
        ASSERT_EQ(run_command("timeout 30 /usr/bin/node " + shell_quote(root + "/header.js"), &out),
                  0)
            << v;
        // The icon comes back with a leading '/', e.g. "metadata/icon.png" reads as
        // "/metadata/icon.png"; the other values come back unchanged.
        EXPECT_EQ(out, hex_of(v) + "\n" + hex_of(v) + "\n" + hex_of("Dev") + "\n" +
                           hex_of("1.0") + "\n" + hex_of(std::string("/") + v) + "\n")
            << v;
    }
}

TEST_F(Html5Test, LoaderHeaderLines)
{
    // The title's apostrophe is escaped with a backslash, and the header ends in an empty line so
    // that a loader body can follow it.
    char *header = html5_loader_header("mygame", "Bob's Game", "D", "1.0", "metadata/icon.png");
    ASSERT_NE(header, nullptr);
    EXPECT_STREQ(header, "var GBrindlecotGameId = 'mygame';\n"
                         "var GBrindlecotGameTitle = 'Bob\\'s Game';\n"
                         "var GBrindlecotDevTitle = 'D';\n"
                         "var GBrindlecotGameVersion = '1.0';\n"
                         "var GBrindlecotIcon = '/metadata/icon.png';\n\n");
    SDL_free(header);
}

TEST_F(Html5Test, ManifestListsRegularFilesAsValidJson)
{
    write_native("tree/a.txt", "12345");
    write_native("tree/sub/deeper/b.bin", std::string(300, 'b'));
    write_native("tree/sub/.DS_Store", "junk");
    write_native("tree/.git/HEAD", "ref");
    write_native("tree/sub/.SVN/entries", "x");
    write_native("tree/say \"hi\".txt", "hi");
    write_native("tree/tab\there\nnewline", "");
    write_native("tree/caf\xc3\xa9.txt", "\xc3\xa9");
    mkdir_native("tree/empty");
    // Names starting with a dot, such as .DS_Store, .git and .SVN along with what is below them,
    // are left out, as is the empty directory. Names holding quotes, tabs, newlines or UTF-8 stay
    // in.
    ASSERT_EQ(write_manifest_json("tree", "manifest.json"), 1);

    std::set<std::string> expected = {
        key("a.txt", 5), key("sub/deeper/b.bin", 300), key("say \"hi\".txt", 2),
        key("tab\there\nnewline", 0), key("caf\xc3\xa9.txt", 2), " -",
    };
    EXPECT_EQ(manifest_keys("manifest.json"), expected);

    /* The time is the file's modification time in Unix seconds. */
    struct stat st;
    ASSERT_EQ(stat((root + "/tree/a.txt").c_str(), &st), 0);
    std::string text = read_native("manifest.json");
    // Each entry sits on its own tab-indented line ending in a comma, with its path relative to
    // the listed tree.
    EXPECT_NE(text.find("\t\"a.txt\" : { \"filesize\" : 5, \"filetime\" : " +
                        std::to_string((long long)st.st_mtime) + " },\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.substr(0, 2), "{\n");
    // The last 11 characters are the empty-keyed closing entry and the final brace. Because of
    // that entry, every real entry can end in a comma and the JSON stays valid.
    EXPECT_EQ(text.substr(text.size() - 11), "\t\"\" : {}\n}\n");
}

TEST_F(Html5Test, ManifestOfAnEmptyTreeIsJustTheClosingEntry)
{
    mkdir_native("tree");
    ASSERT_EQ(write_manifest_json("tree", "manifest.json"), 1);
    EXPECT_EQ(read_native("manifest.json"), "{\n\t\"\" : {}\n}\n");
}

TEST_F(Html5Test, BuildsTheSiteAndRecordsBothPaths)
{
    ASSERT_EQ(build(), 1);
    EXPECT_EQ(read_native(SITE "/index.html"), "<html>stub index</html>\n");
    EXPECT_TRUE(native_exists(SITE "/css/site.css"));
    EXPECT_FALSE(native_exists(SITE "/.DS_Store"));

    std::string loader = read_native(SITE "/brindlecot-html5-loader.js");
    // 34 is the length of the header's first line, so the loader opens with the header. The last
    // 15 characters are the stub's "// loader body\n", so the body follows the header's blank line
    // unchanged.
    EXPECT_EQ(loader.substr(0, 34), "var GBrindlecotGameId = 'mygame';\n");
    EXPECT_NE(loader.find("var GBrindlecotIcon = '/metadata/icon.png';\n\n// loader body\n"),
              std::string::npos);
    EXPECT_EQ(loader.substr(loader.size() - 15), "// loader body\n");

    /* The staged game, with the manifest listing exactly its files. */
    std::set<std::string> expected = {" -"};
    // Every file staged under gamedata, including the five default files and the production build
    // marker, must appear in the manifest with its size on disk, and nothing else may appear but
    // the closing entry.
    const char *files[] = {"app/main.rb", "data/sub/level.txt", "native/html5/lib.wasm",
                           "metadata/icon.png", "metadata/game_metadata.txt",
                           "metadata/BRINDLECOT_PRODUCTION_BUILD", "open-source-licenses.txt",
                           "font.ttf", "brindlecot.png", "brindlecot-controller.png",
                           "console-logo.png"};
    for (const char *f : files) {
        EXPECT_TRUE(native_exists(std::string(SITE "/gamedata/") + f)) << f;
        std::string data = read_native(std::string(SITE "/gamedata/") + f);
        expected.insert(key(f, data.size()));
    }
    EXPECT_EQ(manifest_keys(SITE "/manifest.json"), expected);
    // Native directories for other platforms, and .DS_Store files, are pruned from the staged
    // game.
    EXPECT_FALSE(native_exists(SITE "/gamedata/native/macos"));
    EXPECT_FALSE(native_exists(SITE "/gamedata/data/sub/.DS_Store"));

    /* A PNG whose header says 512 x 512. */
    std::string favicon = read_native(SITE "/favicon.png");
    ASSERT_GT(favicon.size(), 24u);
    EXPECT_EQ(favicon.substr(0, 8), "\x89PNG\r\n\x1a\n");
    // Bytes 16 to 23 are the IHDR width and height, big-endian; 0x200 is 512.
    EXPECT_EQ(hex_of(favicon.substr(16, 8)), "0000020000000200");
    EXPECT_TRUE(native_exists(PACKAGE));

    // The site directory is recorded as a tree, followed by the package as a single file.
    ASSERT_NE(head.next, nullptr);
    EXPECT_STREQ(head.next->platform, "html5");
    EXPECT_STREQ(head.next->path, SITE);
    EXPECT_EQ(head.next->is_tree, 1);
    ASSERT_NE(head.next->next, nullptr);
    EXPECT_STREQ(head.next->next->path, PACKAGE);
    EXPECT_EQ(head.next->next->is_tree, 0);
}

TEST_F(Html5Test, RebuildRemovesTheOldSite)
{
    ASSERT_EQ(build(), 1);
    // A first build finds no site to delete.
    EXPECT_FALSE(was_written("Deleting '" SITE "'..."));
    write_native(SITE "/stale.html", "old");
    write_native(SITE "/gamedata/app/stale.rb", "old");
    ASSERT_EQ(build(), 1);
    EXPECT_TRUE(was_written("Deleting '" SITE "'..."));
    EXPECT_FALSE(native_exists(SITE "/stale.html"));
    EXPECT_FALSE(native_exists(SITE "/gamedata/app/stale.rb"));
    EXPECT_EQ(read_native(SITE "/manifest.json").find("stale"), std::string::npos);
}

TEST_F(Html5Test, FailuresDeleteThePackageAndKeepTheRecord)
{
    struct {
        const char *what;
        const char *remove;
        const char *plant; /* a file that blocks the old site's removal */
        const char *message;
    } cases[] = {
        {"no icon", "mygame/metadata/icon.png", NULL,
         "Failed to load image 'mygame/metadata/icon.png'"},
        {"no loader body", ".brindlecot/stubs/html5/brindlecot-html5-loader.js", NULL,
         "Can't open '.brindlecot/stubs/html5/brindlecot-html5-loader.js' for reading: "},
        {"old site stays", NULL, SITE "/stale", "Failed to delete '" SITE "/stale': "},
    };
    for (const auto &c : cases) {
        if (c.remove)
            PHYSFS_delete(c.remove);
        // Where write_undeletable cannot make a file that resists deletion, the case is skipped.
        if (c.plant && !write_undeletable(c.plant, "old"))
            continue; /* no immutable files here */
        // An older package is planted so the test sees the failed build remove it, not merely fail
        // to make one.
        write_native(PACKAGE, "an older package");
        written.clear();
        EXPECT_EQ(build(), 0) << c.what;
        EXPECT_TRUE(was_written(c.message)) << c.what;
        EXPECT_FALSE(native_exists(PACKAGE)) << c.what;
        // The site path stays recorded even though the build failed.
        ASSERT_NE(head.next, nullptr);
        EXPECT_STREQ(head.next->path, SITE) << c.what;
        EXPECT_EQ(head.next->is_tree, 1);
    }
    // written is cleared before each case, so this checks the log of the last case that ran.
    EXPECT_FALSE(was_written("Preparing JavaScript loader..."));
}

TEST_F(Html5Test, MissingWebRootFailsTheBuildNamingTheDirectory)
{
    /* Gone, or a file where the directory should be: either would have
     * given a site without index.html. */
    for (bool as_file : {false, true}) {
        SCOPED_TRACE(as_file ? "a file" : "missing");
        // Removes the web root; the second pass then puts a plain file in its place.
        std::filesystem::remove_all(root + "/.brindlecot/stubs/html5/stub");
        if (as_file)
            write_native(".brindlecot/stubs/html5/stub", "not a directory");
        write_native(PACKAGE, "an older package");
        written.clear();
        EXPECT_EQ(build(), 0);
        EXPECT_TRUE(was_written("The HTML5 stub has no web root directory "
                                "'.brindlecot/stubs/html5/stub'"));
        EXPECT_FALSE(native_exists(PACKAGE));
        EXPECT_FALSE(native_exists(SITE "/index.html"));
        EXPECT_FALSE(was_written("Preparing JavaScript loader..."));
    }
}

/* The index of the first line written that holds needle, or -1. */
static long line_index(const std::vector<std::string> &lines, const std::string &needle)
{
    for (size_t i = 0; i < lines.size(); i++)
        if (lines[i].find(needle) != std::string::npos)
            return (long)i;
    return -1;
}

TEST_F(Html5Test, FailedWritesNameTheFileAndTheCause)
{
    /* The favicon is the site's largest file: a limit between it and every
     * other file fails its write alone. */
    ASSERT_EQ(build(), 1);
    // Finds the largest site file other than the favicon. A size limit one byte above it lets
    // every other file be written but not the favicon.
    uintmax_t favicon = std::filesystem::file_size(root + "/" SITE "/favicon.png"), others = 0;
    for (const auto &e : std::filesystem::recursive_directory_iterator(root + "/" SITE))
        if (e.is_regular_file() && e.path().filename() != "favicon.png")
            others = std::max(others, e.file_size());
    ASSERT_LT(others + 1, favicon);
    written.clear();
    {
        // The limit lasts only for this block, so writes after it are unaffected.
        FileSizeLimit limit(others + 1);
        ASSERT_TRUE(limit.set);
        EXPECT_EQ(build(), 0);
    }
    long said = line_index(written, "Write to '" SITE "/favicon.png' failed: File too large");
    ASSERT_GE(said, 0);
    // The line naming the file and cause must come directly before the favicon step's own failure
    // line.
    EXPECT_EQ(line_index(written, "Failed to write favicon to disk!"), said + 1);

    /* The manifest's closing entry, the last write of it. */
    mkdir_native("tree");
    written.clear();
    {
        // With only two bytes allowed, even the manifest of an empty tree, "{\n\t\"\" : {}\n}\n",
        // cannot be written whole.
        FileSizeLimit limit(2);
        ASSERT_TRUE(limit.set);
        EXPECT_EQ(write_manifest_json("tree", "manifest.json"), 0);
    }
    said = line_index(written, "Write to 'manifest.json' failed: File too large");
    ASSERT_GE(said, 0);
    EXPECT_EQ(line_index(written, "Failed write to json manifest: File too large"), said + 1);
}
