/*
 * Unit tests for the zip writer, which packs a directory tree into a zip archive. They check DOS
 * time conversion, header layout and alignment, directory and executable attributes, exclusions,
 * the UTF-8 flag and size and entry-count limits. They also cover failures, which must leave no
 * archive behind. Each FsTest case works under its own native root, and `written` gathers every
 * message the writer prints. Replacements for lseek and fsync, armed by two flags, make moves
 * within a file or flushes to disk fail while a single call runs.
 */
#include "test_support.h"
#include "zip_package.h"
#include "zip_read.h"

#include "publish/archive/zip_writer.h"

#include <physfs.h>
#include <zlib.h>

#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <random>

/* While armed, every absolute move in a file (SEEK_SET) is refused as a
 * pipe would refuse it; asking for the position (SEEK_CUR) still works.
 * The program's definition comes before the C library's for PhysicsFS
 * too. */
static volatile int zip_test_fail_seeks = 0;

// Replaces the C library's lseek for the whole process. While zip_test_fail_seeks is set, SEEK_SET
// fails with ESPIPE. SEEK_CUR and SEEK_END still go through to the real function.
extern "C" off_t lseek(int fd, off_t offset, int whence)
{
    typedef off_t (*LseekFunction)(int, off_t, int);
    // The lookup with RTLD_NEXT finds the next lseek after this one in symbol order. A static
    // local runs it only on the first call.
    static LseekFunction real_lseek = (LseekFunction)dlsym(RTLD_NEXT, "lseek");
    if (zip_test_fail_seeks && whence == SEEK_SET) {
        errno = ESPIPE;
        return -1;
    }
    return real_lseek(fd, offset, whence);
}

/* While armed, every flush to the disk fails as a failing drive makes it. */
static volatile int zip_test_fail_syncs = 0;

// Same scheme as lseek. When zip_test_fail_syncs is set, every fsync fails with EIO and the real
// function is never reached.
extern "C" int fsync(int fd)
{
    typedef int (*FsyncFunction)(int);
    static FsyncFunction real_fsync = (FsyncFunction)dlsym(RTLD_NEXT, "fsync");
    if (zip_test_fail_syncs) {
        errno = EIO;
        return -1;
    }
    return real_fsync(fd);
}

namespace {

using Entry = ZipEntryRead;

std::vector<Entry> parse_zip(const std::string &z)
{
    return zip_read_entries(z);
}

// Returns the first entry with this exact name, or nullptr. Callers that dereference the result
// without a check depend on the entry being there.
const Entry *find_entry(const std::vector<Entry> &entries, const std::string &name)
{
    for (const Entry &e : entries)
        if (e.name == name)
            return &e;
    return nullptr;
}

// Sorting makes a list comparison independent of the order entries take in the archive.
std::vector<std::string> names(const std::vector<Entry> &entries)
{
    std::vector<std::string> out;
    for (const Entry &e : entries)
        out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
}

class ZipTest : public FsTest {
protected:
    // Packs root_dir into out.zip under the test root and parses the result back. A failed pack is
    // recorded but does not stop the test, so the parse still runs on whatever was written.
    std::vector<Entry> zip(const char *root_dir, int add_directory_entries)
    {
        EXPECT_EQ(zip_package_tree("out.zip", root_dir, add_directory_entries), 1);
        return parse_zip(read_native("out.zip"));
    }
};

// Date is ((year-1980)<<9)|(month<<5)|day and time is (hour<<11)|(minute<<5)|(second/2). For
// 2024-02-29 23:59:59 that gives 44<<9|2<<5|29 = 0x585D and 23<<11|59<<5|29 = 0xBF7D. Times before
// 1980 give zero.
TEST(ZipDosTime, ConvertsInUtcWithTheFormatsRange)
{
    struct Case {
        int64_t unix_seconds;
        uint16_t date, time;
    } cases[] = {
        {-1, 0, 0},                     /* unknown time */
        {0, 0, 0},
        {315532799, 0, 0},              /* 1979-12-31 23:59:59 */
        {315532800, 0x0021, 0},         /* 1980-01-01 00:00:00 */
        {315532801, 0x0021, 0},         /* odd seconds round down */
        {951825601, 0x285D, 0x6000},    /* 2000-02-29 12:00:01 */
        {1709251199, 0x585D, 0xBF7D},   /* 2024-02-29 23:59:59 */
        {1735669800, 0x599F, 0x93C0},   /* 2024-12-31 18:30:00 */
        {4354819198, 0xFF9F, 0xBF7D},   /* 2107-12-31 23:59:58, the last one */
        {4354819200, 0x0021, 0},        /* 2108-01-01: the year wraps */
    };
    for (const Case &c : cases) {
        // Both outputs start at 0xFFFF, so an expected zero passes only if the function actually
        // wrote it.
        uint16_t date = 0xFFFF, time = 0xFFFF;
        unix_time_to_dos(c.unix_seconds, &date, &time);
        EXPECT_EQ(date, c.date) << c.unix_seconds;
        EXPECT_EQ(time, c.time) << c.unix_seconds;
    }
}

TEST_F(ZipTest, EmptyRootGivesTheBareEndRecord)
{
    mkdir_native("empty");
    ASSERT_EQ(zip_package_tree("out.zip", "empty", 1), 1);
    // The four-byte end-record signature plus 18 zero bytes is the whole 22-byte end record, with
    // no entries and an empty central directory.
    std::string expected("PK\x05\x06", 4);
    expected.append(18, '\0');
    EXPECT_EQ(read_native("out.zip"), expected);
    EXPECT_TRUE(was_written("Zipping out.zip ..."));
    EXPECT_TRUE(was_written("Zipfile 'out.zip' successfully created!"));
}

TEST_F(ZipTest, RootThatIsNotADirectoryFails)
{
    write_native("afile", "x");
    struct Case {
        const char *root;
        const char *message;
    } cases[] = {
        {"missing", "Failed to stat 'missing': "},
        {"afile", "Can't zip 'afile': not a directory"},
    };
    for (const Case &c : cases) {
        written.clear();
        // `written` is cleared per case, so each message check sees only that case's output.
        EXPECT_EQ(zip_package_tree("out.zip", c.root, 1), 0) << c.root;
        EXPECT_TRUE(was_written(c.message)) << c.message;
        // Failing before any output is opened must leave no archive file.
        EXPECT_FALSE(native_exists("out.zip"));
    }
}

TEST_F(ZipTest, ArchiveThatCannotBeCreatedFails)
{
    mkdir_native("tree");
    EXPECT_EQ(zip_package_tree("nodir/out.zip", "tree", 1), 0);
    EXPECT_TRUE(was_written("Opening 'nodir/out.zip' for write failed: "));
}

// The local header is 30 bytes, so abcde.txt ends its name at 39 and takes 1 byte to reach 40.
// abcdef.txt ends at 40 and still takes 4, reaching 44. abcdefg.txt ends at 41 and takes 3, also
// reaching 44. The padding is therefore 1 to 4 bytes, never 0.
TEST_F(ZipTest, EntryDataStartsAtAMultipleOfFour)
{
    struct Case {
        const char *name;
        uint32_t padding;
        size_t data_start;
    } cases[] = {
        {"abcde.txt", 1, 40},  /* Q = 26, 26 + 9 = 35 */
        {"abcdef.txt", 4, 44}, /* 36 is aligned already: 4 bytes, never 0 */
        {"abcdefg.txt", 3, 44},
    };
    for (const Case &c : cases) {
        // Removing the tree each round leaves exactly one file, so entries[0] is that file and its
        // header sits at offset 0.
        run_command("rm -rf '" + root + "/tree'");
        write_native(std::string("tree/") + c.name, "hello hello hello");
        std::vector<Entry> entries = zip("tree", 1);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].offset, 0u);
        EXPECT_EQ(entries[0].extra_length, c.padding) << c.name;
        EXPECT_EQ(entries[0].data_start, c.data_start) << c.name;
        EXPECT_EQ(entries[0].data, "hello hello hello");
    }
}

TEST_F(ZipTest, DirectoryEntriesComeFirstAndEmptyFilesAreDeflated)
{
    write_native("tree/d/e", "");
    write_native("tree/d/sub/f.txt", "f");
    std::vector<Entry> entries = zip("tree", 1);
    ASSERT_EQ(entries.size(), 4u);

    EXPECT_EQ(entries[0].name, "d/");
    const Entry *dir = &entries[0];
    EXPECT_EQ(dir->method, 0u);
    EXPECT_EQ(dir->flags, 0u);
    // OR-ing the three fields requires each of CRC, compressed size and size to be zero for a
    // directory entry.
    EXPECT_EQ(dir->crc | dir->csize | dir->usize, 0u);
    EXPECT_EQ(dir->attributes, 0x41ED0010u);
    EXPECT_EQ(dir->data_start % 4, 0u);

    const Entry *empty = find_entry(entries, "d/e");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->method, 8u);
    EXPECT_EQ(empty->flags, 2u);
    EXPECT_EQ(empty->crc, 0u);
    EXPECT_EQ(empty->usize, 0u);
    // An empty file is still deflated rather than stored, which leaves two bytes of compressed
    // data for no input.
    EXPECT_EQ(empty->csize, 2u);
    EXPECT_EQ(empty->attributes, 0x81A40000u);

    // Both indexes start at 0. If neither name were found, the strict less-than check below would
    // fail.
    size_t sub = 0, file = 0;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].name == "d/sub/")
            sub = i;
        if (entries[i].name == "d/sub/f.txt")
            file = i;
    }
    // A directory's entry must precede the entries of the files inside it.
    EXPECT_LT(sub, file);
    EXPECT_TRUE(was_written("Adding 'd' to zip..."));
    EXPECT_TRUE(was_written("Adding 'd/sub/f.txt' to zip..."));
}

TEST_F(ZipTest, WithoutDirectoryEntriesOnlyFilesAppear)
{
    write_native("tree/d/sub/f.txt", "f");
    mkdir_native("tree/emptydir");
    std::vector<Entry> entries = zip("tree", 0);
    // With directory entries off, an empty directory leaves no trace and a nested file keeps its
    // full path.
    EXPECT_EQ(names(entries), std::vector<std::string>({"d/sub/f.txt"}));
}

TEST_F(ZipTest, ExcludedNamesAreNeverArchived)
{
    write_native("tree/a.txt", "a");
    write_native("tree/sub/.DS_Store", "ds");
    write_native("tree/sub/deep/.git/HEAD", "ref");
    write_native("tree/__MACOSX/x", "x");
    std::vector<Entry> entries = zip("tree", 1);
    // Excluded names drop their whole subtree, such as .git under sub/deep. The directories around
    // them, sub/ and sub/deep/, are still archived.
    EXPECT_EQ(names(entries), std::vector<std::string>({"a.txt", "sub/", "sub/deep/"}));
}

TEST_F(ZipTest, ThePackageRuleMakesOnlyFilesInAnAppBundlesMacOSDirectoryExecutable)
{
    struct Case {
        const char *path;
        uint32_t attributes;
    } cases[] = {
        {"My Game 2.0.app/Contents/MacOS/mygame", 0x81ED0000u},
        {"My Game.app/Contents/Info.plist", 0x81A40000u},
        {"My Game.app/Contents/Resources/mygame", 0x81A40000u},
        {"x.APP/Contents/MacOS/y", 0x81A40000u},
        {"plain.txt", 0x81A40000u},
    };
    for (const Case &c : cases)
        write_native(std::string("tree/") + c.path, "x");
    // Only the first path has the MacOS executable attribute value. The suffix match is
    // case-sensitive (x.APP), and a same-named file elsewhere in the bundle stays a regular file.
    std::vector<Entry> entries = zip("tree", 1);
    for (const Case &c : cases) {
        const Entry *e = find_entry(entries, c.path);
        ASSERT_NE(e, nullptr) << c.path;
        EXPECT_EQ(e->attributes, c.attributes) << c.path;
    }
    // No file was made under My Game.app/Contents/MacOS, so no directory entry exists for it.
    EXPECT_EQ(find_entry(entries, "My Game.app/Contents/MacOS/") == nullptr, true);
    EXPECT_EQ(find_entry(entries, "My Game 2.0.app/Contents/MacOS/")->attributes, 0x41ED0010u);
}

TEST_F(ZipTest, WithoutARuleNoFileIsExecutableOrStored)
{
    write_native("tree/G.app/Contents/MacOS/g", "x");
    write_native("tree/resources.arsc", "table");
    // No entry rule is given here. The bundle binary is then a plain file, and resources.arsc is
    // deflated like any other file.
    ZipOptions options = {1, NULL, NULL};
    ASSERT_EQ(zip_directory(NULL, "out.zip", "tree", &options), 1);
    std::vector<Entry> entries = parse_zip(read_native("out.zip"));
    for (const char *name : {"G.app/Contents/MacOS/g", "resources.arsc"}) {
        const Entry *e = find_entry(entries, name);
        ASSERT_NE(e, nullptr) << name;
        EXPECT_EQ(e->attributes, 0x81A40000u) << name;
        EXPECT_EQ(e->method, 8u) << name;
    }
}

// 1709251199 is 2024-02-29 23:59:59 UTC, so the entry carries the same 0x585D and 0xBF7D as the
// conversion table.
TEST_F(ZipTest, ModificationTimeIsStoredAsDosTime)
{
    write_native("tree/leap.txt", "x");
    struct utimbuf t = {1709251199, 1709251199};
    ASSERT_EQ(utime((root + "/tree/leap.txt").c_str(), &t), 0);
    std::vector<Entry> entries = zip("tree", 1);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].date, 0x585Du);
    EXPECT_EQ(entries[0].time, 0xBF7Du);
}

TEST_F(ZipTest, NonAsciiNamesCarryTheUtf8Flag)
{
    write_native("tree/\xC3\xA9t\xC3\xA9/n\xC3\xAFve.txt", "x");
    write_native("tree/ascii.txt", "x");
    std::vector<Entry> entries = zip("tree", 1);
    // A non-ASCII directory gets only the UTF-8 flag. The file also keeps the 0x0002 bit that
    // every deflated entry here carries.
    EXPECT_EQ(find_entry(entries, "\xC3\xA9t\xC3\xA9/")->flags, 0x0800u);
    EXPECT_EQ(find_entry(entries, "\xC3\xA9t\xC3\xA9/n\xC3\xAFve.txt")->flags, 0x0802u);
    EXPECT_EQ(find_entry(entries, "ascii.txt")->flags, 0x0002u);
}

TEST_F(ZipTest, IncompressibleFileLargerThanTheBuffersIsArchivedWhole)
{
    // A fixed seed makes the random bytes, and so the archive sizes, the same on every run.
    std::mt19937 gen(7);
    std::string data(9 * 1024 * 1024 + 3, '\0');
    for (auto &c : data)
        c = (char)(gen() & 0xFF);
    write_native("tree/random.bin", data);
    write_native("tree/text.txt", std::string(100000, 'a'));
    std::vector<Entry> entries = zip("tree", 1);
    const Entry *random = find_entry(entries, "random.bin");
    ASSERT_NE(random, nullptr);
    EXPECT_EQ(random->usize, data.size());
    // Random bytes do not compress, so deflate's block overhead leaves the compressed size above
    // the input size.
    EXPECT_GT(random->csize, random->usize);
    EXPECT_TRUE(random->data == data);
    const Entry *text = find_entry(entries, "text.txt");
    ASSERT_NE(text, nullptr);
    // 100000 repeated bytes deflate to well under 1000, which shows the text went through real
    // compression.
    EXPECT_LT(text->csize, 1000u);
    EXPECT_EQ(text->data, std::string(100000, 'a'));
}

TEST_F(ZipTest, MoreEntriesThanTheFormatHoldsAreRefused)
{
    /* Directory entries are the cheapest way to reach the limit; a memory
     * file system keeps 65,536 of them quick to make and remove. */
    char templ[] = "/dev/shm/brindlecot-zip-XXXXXX";
    // If mkdtemp cannot make a directory under /dev/shm, the test falls back to a directory under
    // the test root.
    std::string many = mkdtemp(templ) ? templ : root + "/many";
    run_command("mkdir -p '" + many + "'");
    // 1 to 65534 is 65534 directories. Adding last makes 65535 entries, the highest count the end
    // record's 16-bit field can hold.
    for (int i = 1; i < 65535; i++)
        ASSERT_EQ(mkdir((many + "/" + std::to_string(i)).c_str(), 0755), 0);
    ASSERT_EQ(mkdir((many + "/last").c_str(), 0755), 0);
    ASSERT_NE(PHYSFS_mount(many.c_str(), "many", 1), 0);

    /* many/1 .. many/65534 and many/last: 65535 entries fit exactly. */
    EXPECT_EQ(zip_package_tree("out.zip", "many", 1), 1);
    std::string z = read_native("out.zip");
    // The end record is the final 22 bytes, and its total entry count sits 10 bytes in.
    EXPECT_EQ(zip_get16(z, z.size() - 22 + 10), 65535u);

    ASSERT_EQ(mkdir((many + "/one-too-many").c_str(), 0755), 0);
    written.clear();
    // One more directory makes 65536 entries, which the writer must refuse.
    EXPECT_EQ(zip_package_tree("out.zip", "many", 1), 0);
    EXPECT_TRUE(was_written("a zip archive holds at most 65535 entries"));
    run_command("rm -rf '" + many + "'");
}

TEST_F(ZipTest, FileOfFourGibibytesIsRefused)
{
    mkdir_native("tree");
    /* Sparse: takes no room, but its size is past what 32 bits record. */
    int fd = open((root + "/tree/huge.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // 4 GiB is 4294967296, one byte past what a 32-bit size field holds.
    ASSERT_EQ(ftruncate(fd, (off_t)4 * 1024 * 1024 * 1024), 0);
    close(fd);
    EXPECT_EQ(zip_package_tree("out.zip", "tree", 1), 0);
    EXPECT_TRUE(was_written("Can't add 'huge.bin' to 'out.zip': the zip format's sizes and offsets "
                       "stop below 4 GiB"));
}

TEST_F(ZipTest, StreamedHeaderIsPatchedWithoutMovingTheFile)
{
    /* Past the whole-file limit: streamed, then its header patched, which
     * writes at the header's offset: no move of the file can fail it. */
    std::string data(3 * 1024 * 1024, 'a');
    write_native("tree/a.txt", data);
    // The seek failure is armed only around the packing call, so reading the result back uses
    // normal seeks.
    zip_test_fail_seeks = 1;
    int result = zip_package_tree("out.zip", "tree", 1);
    zip_test_fail_seeks = 0;
    EXPECT_EQ(result, 1);
    EXPECT_FALSE(was_written("failed"));
    std::vector<Entry> entries = parse_zip(read_native("out.zip"));
    const Entry *a = find_entry(entries, "a.txt");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(a->data == data);
    // unzip -t also checks each entry's CRC, so a header patched with wrong values would fail
    // here.
    EXPECT_EQ(run_command("unzip -tq '" + root + "/out.zip' > /dev/null"), 0);
}

/* A staged tree is the publisher's own: a link or a pipe in it was put
 * there by someone else, and fails the package instead of being left out
 * of it. */
TEST_F(ZipTest, ALinkOrAPipeInAStagedTreeFailsItsPackage)
{
    struct Case {
        const char *what;
        int (*plant)(const std::string &at);
        const char *line;
    } cases[] = {
        {"link", [](const std::string &at) { return symlink("/etc/hostname", at.c_str()); },
         "'tree/sub/classes.dex' is a symbolic link, and nothing the publisher staged is one"},
        {"pipe", [](const std::string &at) { return mkfifo(at.c_str(), 0600); },
         "'tree/sub/classes.dex' is not a regular file or directory, and nothing the "
         "publisher staged is one"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        written.clear();
        write_native("tree/a.txt", "a");
        mkdir_native("tree/sub");
        // Removing whatever the last case planted lets symlink or mkfifo create the path afresh.
        unlink((root + "/tree/sub/classes.dex").c_str());
        ASSERT_EQ(c.plant(root + "/tree/sub/classes.dex"), 0);
        EXPECT_EQ(zip_package_tree("out.zip", "tree", 1), 0);
        EXPECT_TRUE(was_written(c.line));
        // A rejected entry aborts the whole package with no archive left behind.
        EXPECT_FALSE(native_exists("out.zip"));
    }
}

} // namespace

/* The entry rule of a package whose temporary is replaced by another file
 * while it is written (user: the installation's native root). */
static void zip_test_swap_temporary(void *user, const char *name, ZipEntrySpec *spec)
{
    (void)name;
    (void)spec;
    // user points at the test's native root, which holds the temporary the writer is filling.
    const std::string &dir = *(const std::string *)user;
    std::string other = dir + "/other";
    FILE *f = fopen(other.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
    std::string temp;
    DIR *listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr);
    // The temporary's name starts with ".out.zip" followed by OUT_FILE_TEMP_MARK. The last match
    // in the listing is the one used.
    for (struct dirent *e; (e = readdir(listing));)
        if (std::string(e->d_name).rfind(".out.zip" OUT_FILE_TEMP_MARK, 0) == 0)
            temp = dir + "/" + e->d_name;
    closedir(listing);
    ASSERT_FALSE(temp.empty());
    // rename puts the new empty file over the temporary, so the writer's open file no longer has
    // that name.
    ASSERT_EQ(rename(other.c_str(), temp.c_str()), 0) << temp;
}

/* A package written whole that can't be finished (its flush, or its name
 * taken) says which package and why before the older line, which says
 * neither. */
TEST_F(ZipTest, AnUnfinishedPackageNamesItsCause)
{
    write_native("tree/a.txt", "a");
    struct {
        const char *what;
        bool fail_syncs;
        bool swap;
        const char *cause;
        bool flush_line;
    } cases[] = {
        {"flush", true, false, "Input/output error", true},
        {"swapped temporary", false, true,
         "another file was put in its place while it was written, and the publisher gives a "
         "name only to the file it wrote",
         false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        written.clear();
        // The options carry the entry rule and its user pointer. The rule runs only in the swap
        // case.
        ZipOptions options = {1, c.swap ? zip_test_swap_temporary : NULL, &root};
        zip_test_fail_syncs = c.fail_syncs;
        int ok = zip_directory(NULL, "out.zip", "tree", &options);
        zip_test_fail_syncs = 0;
        EXPECT_EQ(ok, 0);
        std::string said = std::string("Couldn't write 'out.zip': ") + c.cause;
        auto line = std::find_if(written.begin(), written.end(), [&](const std::string &l) {
            return l.find(said) != std::string::npos;
        });
        ASSERT_NE(line, written.end());
        // Only the flush failure is followed directly by the older flush message. In the swap case
        // that message must not come right after the cause line.
        EXPECT_EQ(line + 1 != written.end() &&
                      (line + 1)->find("Zipfile 'out.zip' failed to flush to disk!") !=
                          std::string::npos,
                  c.flush_line);
        // Guards against a cause that printed as "(null)" instead of the text of an error.
        EXPECT_FALSE(was_written("(null)"));
        EXPECT_FALSE(native_exists("out.zip"));
    }
}
