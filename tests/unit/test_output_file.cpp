/* Result files: written under a temporary name, renamed onto their own
 * only when complete; an earlier file survives every failure before that. */
#include "publish/files/output_file.h"

#include "engine/native_path.h"

#include "test_support.h"

#include <SDL.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>
#include <string>
#include <vector>

namespace {

const OutputTexts texts = {{"open ", ""}, {"write ", ""}, {"close ", ""}};

class OutputFileTest : public FsTest {
protected:
    void SetUp() override
    {
        FsTest::SetUp();
        quiet_log();
        mkdir_native("builds");
    }
    std::vector<std::string> names(const std::string &dir)
    {
        std::vector<std::string> out;
        DIR *d = opendir((root + "/" + dir).c_str());
        for (struct dirent *e; d && (e = readdir(d));)
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                out.push_back(e->d_name);
        if (d)
            closedir(d);
        return out;
    }
    std::string own_temp(const std::string &name)
    {
        return "builds/." + name + ".brindlecot-tmp-" + std::to_string(getpid());
    }
};

/* A file held under its lock by another process, as a run still writing
 * it holds its temporary, until this goes. The child says when it holds
 * the lock, so the test goes on only then. */
class HeldElsewhere {
public:
    explicit HeldElsewhere(const std::string &path)
    {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            close(release[1]);
            int fd = open(path.c_str(), O_RDONLY);
            char c = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!write(ready[1], &c, 1);
            (void)!read(release[0], &c, 1); /* until the parent lets go */
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        char c = 'n';
        held = pid > 0 && read(ready[0], &c, 1) == 1 && c == 'y';
        close(ready[0]);
        release_fd = release[1];
    }
    ~HeldElsewhere()
    {
        close(release_fd);
        if (pid > 0)
            waitpid(pid, NULL, 0);
    }
    bool held = false;

private:
    pid_t pid = -1;
    int release_fd = -1;
};

TEST_F(OutputFileTest, ResultTakesItsNameOnlyWhenClosed)
{
    write_native("builds/pkg.bin", "old package");
    OutFile *f = output_open_result("builds/pkg.bin", &texts);
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(native_exists(own_temp("pkg.bin")));
    ASSERT_TRUE(output_write(f, "builds/pkg.bin", "new", 3, &texts));
    EXPECT_EQ(read_native("builds/pkg.bin"), "old package");
    ASSERT_TRUE(output_close(f, "builds/pkg.bin", &texts));
    EXPECT_EQ(read_native("builds/pkg.bin"), "new");
    EXPECT_EQ(names("builds"), std::vector<std::string>{"pkg.bin"});
    struct stat st;
    ASSERT_EQ(stat((root + "/builds/pkg.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0004, 0004u) << "the usual mode, readable by others";
}

TEST_F(OutputFileTest, FailedResultsLeaveTheEarlierFileAndNoTemporary)
{
    struct Case {
        const char *what;
        int finish_keep; /* -1: output_abandon */
    } cases[] = {{"abandoned", -1}, {"finished without keep", 0}};
    for (const Case &c : cases) {
        write_native("builds/pkg.bin", "old package");
        OutFile *f = output_open_result("builds/pkg.bin", &texts);
        ASSERT_NE(f, nullptr) << c.what;
        output_write(f, "builds/pkg.bin", "half", 4, &texts);
        if (c.finish_keep < 0)
            output_abandon(f);
        else
            EXPECT_EQ(output_finish(f, c.finish_keep), 0) << c.what;
        EXPECT_EQ(read_native("builds/pkg.bin"), "old package") << c.what;
        EXPECT_EQ(names("builds"), std::vector<std::string>{"pkg.bin"}) << c.what;
    }
}

int open_descriptors()
{
    int count = 0;
    DIR *d = opendir("/proc/self/fd");
    for (struct dirent *e; d && (e = readdir(d));)
        count += e->d_name[0] != '.';
    if (d)
        closedir(d);
    return count;
}

/* Some 20 MiB in pieces of uneven sizes, with seeks back to patch bytes
 * already written (as the zip writer patches its local headers) and on to
 * the end again. expected gets what the file must hold. */
void write_patched(OutFile *f, const char *path, std::string *expected)
{
    std::string piece;
    uint32_t seed = 12345;
    for (int i = 0; expected->size() < (20u << 20); i++) {
        piece.resize(40000 + (size_t)(i % 7) * 9000);
        for (char &c : piece)
            c = (char)((seed = seed * 1103515245u + 12345u) >> 24);
        ASSERT_TRUE(output_write(f, path, piece.data(), piece.size(), &texts));
        expected->append(piece);
        if (i % 5 != 4)
            continue;
        size_t at = expected->size() / 3 + (size_t)i;
        out_file_seek(f, at);
        ASSERT_TRUE(output_write(f, path, "PATCH", 5, &texts));
        expected->replace(at, 5, "PATCH");
        out_file_seek(f, expected->size());
    }
}

TEST_F(OutputFileTest, LargePatchedResultHoldsEveryByteAndLeavesNoDescriptor)
{
    /* The installation's own descriptor, opened by the first native write
     * beneath it, stays open for the process: it is no file's. */
    OutFile *first = output_open_result("builds/first.bin", &texts);
    ASSERT_NE(first, nullptr);
    output_abandon(first);
    for (int abandon = 0; abandon <= 1; abandon++) {
        write_native("builds/big.bin", "old package");
        int before = open_descriptors();
        OutFile *f = output_open_result("builds/big.bin", &texts);
        ASSERT_NE(f, nullptr);
        std::string expected;
        write_patched(f, "builds/big.bin", &expected);
        EXPECT_GT(open_descriptors(), before);
        if (abandon) {
            output_abandon(f);
            expected = "old package";
        } else {
            ASSERT_TRUE(output_close(f, "builds/big.bin", &texts));
        }
        EXPECT_EQ(open_descriptors(), before) << abandon;
        EXPECT_EQ(names("builds"), std::vector<std::string>{"big.bin"}) << abandon;
        EXPECT_TRUE(read_native("builds/big.bin") == expected) << abandon;
    }
}

TEST_F(OutputFileTest, ADirectoryAtAResultsNameIsRefusedBeforeAnythingIsWritten)
{
    mkdir_native("builds/dir");
    EXPECT_EQ(output_open_result("builds/dir", &texts), nullptr);
    EXPECT_TRUE(was_written("open 'builds/dir': it is a directory"));
    EXPECT_EQ(names("builds"), std::vector<std::string>{"dir"});
}

TEST_F(OutputFileTest, DiscardRemovesTheTemporariesOfOpenResults)
{
    write_native("builds/a.bin", "old a");
    OutFile *a = output_open_result("builds/a.bin", &texts);
    OutFile *b = output_open_result("builds/b.bin", &texts);
    ASSERT_TRUE(a && b);
    char *left = NULL;
    int lost = 1;
    char *list = output_discard_unfinished(&left, &lost);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(std::string(list), "builds/b.bin, builds/a.bin");
    EXPECT_EQ(left, nullptr);
    EXPECT_EQ(lost, 0);
    SDL_free(list);
    EXPECT_EQ(names("builds"), std::vector<std::string>{"a.bin"});
    EXPECT_EQ(read_native("builds/a.bin"), "old a");
    output_abandon(a);
    output_abandon(b);
}

/* Whether a temporary's run still goes is told by its lock alone: one
 * held by another process stays whatever pid its name carries (another
 * pid namespace's run, say), and one nobody holds goes whatever pid its
 * name carries (a live process's, or this one's: a pid reused). */
TEST_F(OutputFileTest, AStaleTemporaryIsOneWhoseLockNobodyHolds)
{
    const std::string own = std::to_string(getpid());
    const char *unheld[] = {
        "builds/.pkg.bin.brindlecot-tmp-999999999",
        "builds/.icon.ico.brindlecot-tmp-1",
    };
    std::string own_unheld = "builds/.old.bin.brindlecot-tmp-" + own;
    std::string held = "builds/.dl.bin.brindlecot-tmp-999999998";
    for (const char *name : unheld)
        write_native(name, "a dead run's");
    write_native(own_unheld, "a dead run's, under a pid now reused");
    write_native(held, "a run still writing it, whose pid this namespace can't see");
    write_native("builds/pkg.bin", "package");
    write_native("builds/.brindlecot-tmp-5", "not ours: no name before the mark");
    write_native("builds/.x.brindlecot-tmp-12a", "not ours: not a pid");
    HeldElsewhere holder(root + "/" + held);
    ASSERT_TRUE(holder.held);
    char *list = output_remove_stale("builds");
    ASSERT_NE(list, nullptr);
    std::string removed = list;
    SDL_free(list);
    for (const std::string &name : {std::string(unheld[0]), std::string(unheld[1]), own_unheld}) {
        EXPECT_NE(removed.find(name), std::string::npos) << removed;
        EXPECT_FALSE(native_exists(name)) << name;
    }
    EXPECT_EQ(removed.find(held), std::string::npos) << removed;
    EXPECT_EQ(read_native(held), "a run still writing it, whose pid this namespace can't see");
    EXPECT_TRUE(native_exists("builds/.brindlecot-tmp-5"));
    EXPECT_TRUE(native_exists("builds/.x.brindlecot-tmp-12a"));
    EXPECT_EQ(output_remove_stale("builds"), nullptr);
}

/* A result's own temporary is held from its creation: a sweep of its
 * directory, in this process or another, leaves it while it is written,
 * and once dropped it is nobody's. */
TEST_F(OutputFileTest, AResultsTemporaryIsHeldWhileItIsWritten)
{
    OutFile *f = output_open_result("builds/pkg.bin", &texts);
    ASSERT_NE(f, nullptr);
    std::string temp = own_temp("pkg.bin");
    size_t dir_length = 0;
    char *native = fs_native_write_path(temp.c_str(), &dir_length);
    ASSERT_NE(native, nullptr);
    errno = 0;
    EXPECT_EQ(native_file_remove_unheld(native, dir_length), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_TRUE(native_exists(temp));
    /* Another process's sweep: a lock of its own can't be had either. */
    int fd = open((root + "/" + temp).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    pid_t child = fork();
    if (child == 0)
        _exit(flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
    int status = -1;
    waitpid(child, &status, 0);
    close(fd);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock was free";
    ASSERT_TRUE(output_write(f, "builds/pkg.bin", "new", 3, &texts));
    ASSERT_TRUE(output_close(f, "builds/pkg.bin", &texts));
    EXPECT_EQ(read_native("builds/pkg.bin"), "new");
    SDL_free(native);
}

/* The stem of a temporary name: what comes between its leading '.' and
 * the mark. */
std::string temp_stem(const std::string &temp)
{
    size_t start = temp.rfind('/') == std::string::npos ? 0 : temp.rfind('/') + 1;
    size_t mark = temp.rfind(OUT_FILE_TEMP_MARK);
    EXPECT_NE(mark, std::string::npos) << temp;
    EXPECT_EQ(temp[start], '.') << temp;
    return temp.substr(start + 1, mark - start - 1);
}

std::string temp_of(const std::string &path, int attempt)
{
    char *temp = out_file_temp_path(path.c_str(), attempt);
    EXPECT_NE(temp, nullptr);
    std::string out = temp ? temp : "";
    SDL_free(temp);
    return out;
}

/* 1 when bytes does not end inside a UTF-8 character. */
bool utf8_ends_whole(const std::string &bytes)
{
    size_t i = bytes.size(), continuation = 0;
    while (i > 0 && ((unsigned char)bytes[i - 1] & 0xC0) == 0x80) {
        i--;
        continuation++;
    }
    if (i == 0)
        return continuation == 0;
    unsigned char lead = (unsigned char)bytes[i - 1];
    size_t needed = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
    return continuation == needed;
}

/* Whether a result can be written must not hang on the pid: a temporary
 * name fits NAME_MAX with the largest pid and counter there are whenever
 * its final name does, its stem is the same for every try, a short name
 * keeps its stem whole, and two long names that begin alike keep apart. */
TEST(OutFileTempName, FitsWithAnyPidAndIsTheSameForEveryTry)
{
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC", emoji = "\xF0\x9F\x8E\xAE";
    struct Case {
        const char *what;
        std::string name;
        bool kept_whole;
    } cases[] = {
        {"short", "mygame-html5.zip", true},
        {"the longest kept whole", std::string(225, 'a'), true},
        {"one byte longer", std::string(226, 'a'), false},
        {"a 222-byte game id's bundle", std::string(222, 'g') + "-googleplay.aab", false},
        {"the longest name there is", std::string(255, 'n'), false},
        {"two-byte characters across the cut", std::string(1, 'x') + [&] {
             std::string t;
             while (t.size() < 250)
                 t += e_acute;
             return t;
         }(), false},
        {"three-byte characters", [&] {
             std::string t;
             while (t.size() < 252)
                 t += euro;
             return t;
         }(), false},
        {"four-byte characters", [&] {
             std::string t;
             while (t.size() < 248)
                 t += emoji;
             return t + ".bin";
         }(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.name.size(), 255u);
        std::string stem = temp_stem(temp_of("builds/" + c.name, 0));
        /* '.', the stem, the mark, the digits of a pid, '-' and a counter. */
        EXPECT_LE(1 + stem.size() + SDL_strlen(OUT_FILE_TEMP_MARK) + OUT_FILE_PID_DIGITS + 3,
                  (size_t)OUT_FILE_NAME_MAX);
        EXPECT_EQ(stem == c.name, c.kept_whole);
        if (!c.kept_whole) {
            size_t tilde = stem.rfind('~');
            ASSERT_NE(tilde, std::string::npos);
            EXPECT_EQ(stem.size() - tilde, 17u);
            EXPECT_EQ(c.name.compare(0, tilde, stem, 0, tilde), 0) << "a prefix of the name";
            EXPECT_TRUE(utf8_ends_whole(stem.substr(0, tilde)));
        }
        for (int attempt = 1; attempt < OUT_FILE_TEMP_TRIES; attempt++) {
            std::string temp = temp_of("builds/" + c.name, attempt);
            EXPECT_EQ(temp_stem(temp), stem);
            EXPECT_EQ(out_file_temp_owner(temp.c_str() + 7), (long)getpid()) << temp;
        }
        EXPECT_EQ(out_file_temp_owner(temp_of(c.name, 0).c_str()), (long)getpid());
    }
    std::string a = std::string(230, 'g') + "-html5.zip", b = std::string(230, 'g') + "-linux.bin";
    EXPECT_NE(temp_stem(temp_of(a, 0)), temp_stem(temp_of(b, 0)));
    EXPECT_EQ(temp_of("builds/" + a, 0), temp_of("builds/" + a, 0));
}

/* The sweep knows a temporary of any try, shortened or not, by its owner's
 * pid, and takes nothing else for one. */
TEST(OutFileTempName, TheSweepReadsEveryFormAndNothingElse)
{
    struct Case {
        const char *name;
        long pid;
    } cases[] = {
        {".pkg.bin.brindlecot-tmp-123", 123},
        {".pkg.bin.brindlecot-tmp-123-4", 123},
        {".gggg~0123456789abcdef.brindlecot-tmp-5-7", 5},
        {".a.brindlecot-tmp-x.zip.brindlecot-tmp-77", 77},
        {".a.brindlecot-tmp-9.brindlecot-tmp-77-2", 77},
        {".brindlecot-tmp-5", 0},
        {"pkg.bin.brindlecot-tmp-5", 0},
        {".x.brindlecot-tmp-12a", 0},
        {".x.brindlecot-tmp-", 0},
        {".x.brindlecot-tmp-12-", 0},
        {".x.brindlecot-tmp-12-0", 0},
        {".x.brindlecot-tmp-12-3-4", 0},
        {".x.brindlecot-tmp--3", 0},
        {".x.brindlecot-tmp-0", 0},
        {".x.brindlecot-tmp-2147483647", 2147483647},
        {".x.brindlecot-tmp-2147483647-7", 2147483647},
        {".x.brindlecot-tmp-2147483648", 0},
        {".x.brindlecot-tmp-01234567890", 0},
        {".x.brindlecot-tmp-99999999999999999999", 0},
        {"mygame-html5.zip", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(out_file_temp_owner(c.name), c.pid) << c.name;
}

/* Another pid namespace's run may have this process's pid: its temporary
 * at this run's own first name is held, so it is gone round, never
 * removed. One nobody holds is an earlier run's and is replaced. */
TEST_F(OutputFileTest, AHeldTemporaryAtThisRunsOwnNameIsGoneRound)
{
    write_native(own_temp("pkg.bin"), "another namespace's run, same pid");
    {
        HeldElsewhere holder(root + "/" + own_temp("pkg.bin"));
        ASSERT_TRUE(holder.held);
        OutFile *f = output_open_result("builds/pkg.bin", &texts);
        ASSERT_NE(f, nullptr) << strerror(errno);
        EXPECT_TRUE(native_exists(temp_of("builds/pkg.bin", 1))) << "the next name";
        ASSERT_TRUE(output_write(f, "builds/pkg.bin", "new", 3, &texts));
        ASSERT_TRUE(output_close(f, "builds/pkg.bin", &texts));
    }
    EXPECT_EQ(read_native(own_temp("pkg.bin")), "another namespace's run, same pid");
    EXPECT_EQ(read_native("builds/pkg.bin"), "new");
    OutFile *f = output_open_result("builds/pkg.bin", &texts);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(names("builds").size(), 2u) << "the unheld one was replaced by this run's";
    output_abandon(f);
    EXPECT_EQ(names("builds"), std::vector<std::string>{"pkg.bin"});
}

/* A name its folder's file system can't hold is refused before its
 * temporary is made, with the limit: nothing is written only for the
 * rename to fail. */
TEST_F(OutputFileTest, ANameTooLongForItsFileSystemIsRefusedBeforeAnythingIsWritten)
{
    std::string name = "builds/" + std::string(256, 'n');
    EXPECT_EQ(output_open_result(name.c_str(), &texts), nullptr);
    EXPECT_TRUE(was_written("open '" + name + "': its name is 256 bytes long, and the file "
                            "system there takes names of at most 255 bytes (File name too "
                            "long)"));
    EXPECT_TRUE(names("builds").empty());
}

/* A 255-byte name (the most a name may have) is written through its
 * temporary and takes its name, whatever this process's pid. */
TEST_F(OutputFileTest, TheLongestNameIsWritten)
{
    std::string name = "builds/" + std::string(255, 'n');
    OutFile *f = output_open_result(name.c_str(), &texts);
    ASSERT_NE(f, nullptr) << strerror(errno);
    ASSERT_TRUE(output_write(f, name.c_str(), "long", 4, &texts));
    ASSERT_TRUE(output_close(f, name.c_str(), &texts));
    EXPECT_EQ(read_native(name), "long");
}

/* What stands at a result's temporary name and cannot be removed is gone
 * round under the next name; only when every name tried is taken does the
 * open fail, with a line naming the temporary and what stands there before
 * the result's own. */
TEST_F(OutputFileTest, AnObstacleAtTheTemporaryNameIsGoneRound)
{
    for (int blocked : {1, 3, OUT_FILE_TEMP_TRIES}) {
        SCOPED_TRACE(blocked);
        written.clear();
        for (int i = 0; i < blocked; i++)
            mkdir_native(temp_of("builds/pkg.bin", i));
        OutFile *f = output_open_result("builds/pkg.bin", &texts);
        if (blocked < OUT_FILE_TEMP_TRIES) {
            ASSERT_NE(f, nullptr) << strerror(errno);
            ASSERT_TRUE(output_write(f, "builds/pkg.bin", "new", 3, &texts));
            ASSERT_TRUE(output_close(f, "builds/pkg.bin", &texts));
            EXPECT_EQ(read_native("builds/pkg.bin"), "new");
            EXPECT_TRUE(written.empty());
        } else {
            EXPECT_EQ(f, nullptr);
            std::string each;
            for (int i = 0; i < OUT_FILE_TEMP_TRIES; i++)
                each += (i ? "; '" : "'") + temp_of("builds/pkg.bin", i) +
                        "': a directory stands there (Is a directory)";
            EXPECT_TRUE(was_written("Can't make the temporary file that 'builds/pkg.bin' is "
                                    "written as: something stands at every one of the 8 "
                                    "names tried: " + each));
            EXPECT_TRUE(was_written("open 'builds/pkg.bin': Is a directory"));
            EXPECT_FALSE(native_exists("builds/pkg.bin"));
        }
        for (int i = 0; i < blocked; i++) {
            EXPECT_TRUE(native_exists(temp_of("builds/pkg.bin", i))) << "never removed";
            rmdir((root + "/" + temp_of("builds/pkg.bin", i)).c_str());
        }
        unlink((root + "/builds/pkg.bin").c_str());
    }
}

/* A result given a program's mode through its descriptor has it under its
 * temporary name already, and keeps it with its own. */
TEST_F(OutputFileTest, AResultIsMadeExecutableBeforeItHasItsName)
{
    OutFile *f = output_open_result("builds/game.bin", &texts);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(out_file_set_executable(f), 1);
    mode_t mask = umask(0);
    umask(mask);
    struct stat st;
    ASSERT_EQ(stat((root + "/" + own_temp("game.bin")).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
    ASSERT_TRUE(output_close(f, "builds/game.bin", &texts));
    ASSERT_EQ(stat((root + "/builds/game.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u & ~mask);
}

/* A result's directory is swept of dead runs' temporaries (of every form)
 * before its first result there, once a run: a directory swept is not
 * listed again. */
TEST_F(OutputFileTest, AResultsDirectoryIsSweptOnceBeforeItsFirstResult)
{
    mkdir_native("downloads");
    const char *dead[] = {
        "downloads/.got.bin.brindlecot-tmp-999999999",
        "downloads/.got.bin.brindlecot-tmp-999999999-3",
        "downloads/.gggg~0123456789abcdef.brindlecot-tmp-999999998",
    };
    for (const char *name : dead)
        write_native(name, "a killed download's part");
    write_native("downloads/.live.bin.brindlecot-tmp-1", "a live run's");
    HeldElsewhere live(root + "/downloads/.live.bin.brindlecot-tmp-1");
    ASSERT_TRUE(live.held);
    OutFile *f = output_open_result("downloads/got.bin", &texts);
    ASSERT_NE(f, nullptr);
    for (const char *name : dead)
        EXPECT_FALSE(native_exists(name)) << name;
    EXPECT_TRUE(native_exists("downloads/.live.bin.brindlecot-tmp-1"));
    EXPECT_TRUE(native_exists(own_temp("got.bin").replace(0, 6, "downloads")))
        << "its own temporary stays";
    EXPECT_TRUE(was_written("Removed unfinished files left by a run that was stopped: "
                            "downloads/.got.bin.brindlecot-tmp-999999999"));
    ASSERT_TRUE(output_close(f, "downloads/got.bin", &texts));
    /* Swept once: what dies later is left to the next run. */
    write_native(dead[0], "another");
    f = output_open_result("downloads/other.bin", &texts);
    ASSERT_NE(f, nullptr);
    output_abandon(f);
    EXPECT_TRUE(native_exists(dead[0]));
    EXPECT_EQ(output_remove_stale("downloads"), nullptr);
}

/* What someone else may put at a name before the publisher writes it. */
enum PlantKind { PLANT_HARD_LINK, PLANT_SYMLINK, PLANT_DANGLING, PLANT_FIFO };

struct PlantCase {
    const char *what;
    PlantKind kind;
};

const PlantCase plant_cases[] = {
    {"a second name of an outside file", PLANT_HARD_LINK},
    {"a link to an outside file", PLANT_SYMLINK},
    {"a dangling link", PLANT_DANGLING},
    {"a pipe", PLANT_FIFO},
};

class PlantedNameTest : public OutputFileTest {
protected:
    void SetUp() override
    {
        OutputFileTest::SetUp();
        write_native("outside/victim.txt", "outside bytes");
        ASSERT_EQ(stat((root + "/outside/victim.txt").c_str(), &victim_before), 0);
    }
    void plant(const std::string &rel, PlantKind kind)
    {
        std::string at = root + "/" + rel;
        unlink(at.c_str());
        switch (kind) {
        case PLANT_HARD_LINK:
            ASSERT_EQ(link((root + "/outside/victim.txt").c_str(), at.c_str()), 0);
            break;
        case PLANT_SYMLINK:
            ASSERT_EQ(symlink((root + "/outside/victim.txt").c_str(), at.c_str()), 0);
            break;
        case PLANT_DANGLING:
            ASSERT_EQ(symlink((root + "/outside/new.txt").c_str(), at.c_str()), 0);
            break;
        case PLANT_FIFO:
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
            break;
        }
    }
    /* The outside file keeps its bytes and times, nothing new appears
     * beside it, and rel is a regular file of its own holding bytes. */
    void expect_untouched_and_written(const std::string &rel, const std::string &bytes)
    {
        struct stat now, st;
        ASSERT_EQ(stat((root + "/outside/victim.txt").c_str(), &now), 0);
        EXPECT_EQ(read_native("outside/victim.txt"), "outside bytes");
        EXPECT_EQ(now.st_mtim.tv_nsec, victim_before.st_mtim.tv_nsec);
        EXPECT_EQ(now.st_mtim.tv_sec, victim_before.st_mtim.tv_sec);
        EXPECT_FALSE(native_exists("outside/new.txt"));
        ASSERT_EQ(lstat((root + "/" + rel).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_nlink, 1u);
        EXPECT_EQ(read_native(rel), bytes);
    }
    struct stat victim_before;
};

/* Whatever stands where a file of a build tree, a result's temporary or a
 * log is written is removed before the file is made: no byte reaches the
 * file it names, and nothing waits on a pipe. */
TEST_F(PlantedNameTest, EveryWayOfWritingReplacesWhatWasPlantedAtItsName)
{
    struct Writer {
        const char *what;
        const char *planted; /* where the plant goes */
        const char *result;  /* the name that must end as the file written */
        OutFileHow how;
    } writers[] = {
        {"tree file", "builds/site/manifest.json", "builds/site/manifest.json", OUT_FILE_NEW},
        {"log", "logs/run.txt", "logs/run.txt", OUT_FILE_REWRITE},
        {"appended file", "logs/more.txt", "logs/more.txt", OUT_FILE_APPEND},
        {"result's temporary", nullptr, "builds/pkg.zip", OUT_FILE_RESULT},
    };
    mkdir_native("builds/site");
    mkdir_native("logs");
    for (const Writer &w : writers) {
        for (const PlantCase &c : plant_cases) {
            SCOPED_TRACE(std::string(w.what) + ", " + c.what);
            std::string planted = w.planted ? w.planted : own_temp("pkg.zip");
            plant(planted, c.kind);
            OutFile *f = out_file_open(w.result, w.how);
            ASSERT_NE(f, nullptr) << strerror(errno);
            ASSERT_TRUE(output_write(f, w.result, "mine", 4, &texts));
            ASSERT_TRUE(output_close(f, w.result, &texts));
            expect_untouched_and_written(w.result, "mine");
            EXPECT_FALSE(native_exists(own_temp("pkg.zip")));
            unlink((root + "/" + w.result).c_str());
        }
    }
}

/* A log that is a plain file of its own is rewritten in place, so whoever
 * follows it reads on; a file to patch must be one. */
TEST_F(PlantedNameTest, OnlyAFileOfItsOwnIsKeptInPlace)
{
    mkdir_native("logs");
    write_native("logs/run.txt", "an old run's lines");
    struct stat before, after;
    ASSERT_EQ(stat((root + "/logs/run.txt").c_str(), &before), 0);
    OutFile *f = out_file_open("logs/run.txt", OUT_FILE_REWRITE);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(out_file_write(f, "new", 3), 1);
    ASSERT_EQ(out_file_close(f), 1);
    ASSERT_EQ(stat((root + "/logs/run.txt").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(read_native("logs/run.txt"), "new");

    for (const PlantCase &c : plant_cases) {
        SCOPED_TRACE(c.what);
        plant("builds/app", c.kind);
        written.clear();
        EXPECT_EQ(output_open_existing("builds/app", &texts), nullptr);
        EXPECT_TRUE(was_written("open 'builds/app': ")) << c.what;
        EXPECT_EQ(read_native("outside/victim.txt"), "outside bytes");
        EXPECT_FALSE(native_exists("outside/new.txt"));
    }
}

/* A temporary name that no longer holds the file written (swapped for a
 * link or a second name of an outside file while the package was
 * written) never takes the package's name: the build fails with a line
 * naming the package, the earlier package stays, and the swapped name is
 * removed without being followed. */
TEST_F(PlantedNameTest, ASwappedTemporaryNeverTakesThePackagesName)
{
    for (PlantKind kind : {PLANT_SYMLINK, PLANT_HARD_LINK, PLANT_DANGLING}) {
        SCOPED_TRACE((int)kind);
        write_native("builds/pkg.zip", "earlier package");
        written.clear();
        OutFile *f = output_open_result("builds/pkg.zip", &texts);
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(output_write(f, "builds/pkg.zip", "new package", 11, &texts));
        plant(own_temp("pkg.zip"), kind);
        EXPECT_EQ(output_close(f, "builds/pkg.zip", &texts), 0);
        EXPECT_TRUE(was_written("close 'builds/pkg.zip': another file was put in its place "
                                "while it was written"));
        struct stat st;
        ASSERT_EQ(lstat((root + "/builds/pkg.zip").c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_native("builds/pkg.zip"), "earlier package");
        EXPECT_EQ(names("builds"), std::vector<std::string>{"pkg.zip"});
        EXPECT_EQ(read_native("outside/victim.txt"), "outside bytes");
    }
}

} // namespace
