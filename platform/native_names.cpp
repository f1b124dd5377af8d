#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

/* name made anew in parent, exclusively: whatever stands there (a file, a
 * link, a file with other names, a pipe) is removed first, never followed
 * nor opened, so no other name of it sees a byte. */
static int native_create_in(int parent, const char *name, void *unused)
{
    (void)unused;
    int fd = -1;
    for (int tries = 0; tries < NATIVE_CREATE_TRIES; tries++) {
        if (native_unlinkat(parent, name, 0) != 0 && errno != ENOENT)
            return -1; /* EISDIR for a directory */
        fd = native_open_name(parent, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0 || errno != EEXIST || native_stop_pending())
            break;
    }
    return fd;
}

static int native_create_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_entry(relative))
        return -1;
    /* A new name, the usual case for a tree just staged, in one call. */
    int fd = native_open_relative(base, relative, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0 || errno != EEXIST)
        return fd;
    return native_at_name(base, relative, native_create_in, NULL);
}

int native_file_create(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_create_op, NULL);
}

/* How long a new temporary waits for a lock someone took between its
 * creation and its own lock: a sweep holds one for the moment it takes to
 * see the file is nobody's and remove it. Two seconds in all. */
#define NATIVE_HOLD_WAITS 200
#define NATIVE_HOLD_PAUSE_US 10000

/* Locks fd, a file this process just made, and tells whether it still
 * has its name: 1 (id filled), 0 when a sweep removed it between its
 * creation and the lock (it is to be made again), -1 on failure (EBUSY
 * when someone else keeps the lock). */
static int native_hold_new(int fd, NativeFileIdentity *id)
{
    for (int waits = 0; native_lock_now(fd) != 0; waits++) {
        if (errno != EWOULDBLOCK)
            return -1;
        if (native_stop_pending())
            return -1;
        if (waits + 1 >= NATIVE_HOLD_WAITS) {
            errno = EBUSY;
            return -1;
        }
        usleep(NATIVE_HOLD_PAUSE_US);
    }
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (st.st_nlink == 0)
        return 0;
    native_regular_identity(&st, id);
    return 1;
}

/* 0 when name in parent (not followed) is the file open as fd; -1 with
 * ENOENT when nothing is there, EEXIST when something else is. */
static int native_name_is(int parent, const char *name, const NativeFileIdentity *own)
{
    struct stat there;
    if (fstatat(parent, name, &there, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if ((uint64_t)there.st_dev == own->device && (uint64_t)there.st_ino == own->inode)
        return 0;
    errno = EEXIST;
    return -1;
}

/* name in parent removed unless it is a file whose lock some open holds:
 * a result still being written. The look and the removal happen under
 * the lock this takes itself, so nobody takes the file up in between.
 * Anything no one writes through (a link, a pipe, a second name of a file)
 * is removed unopened. 0, or -1 (EBUSY: in use; EISDIR; ENOENT). */
static int native_remove_unheld_in(int parent, const char *name, void *unused)
{
    (void)unused;
    struct stat seen;
    if (fstatat(parent, name, &seen, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (S_ISDIR(seen.st_mode)) {
        errno = EISDIR;
        return -1;
    }
    if (!S_ISREG(seen.st_mode) || seen.st_nlink > 1)
        return native_unlinkat(parent, name, 0);
    int fd = native_open_name(parent, name, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = native_lock_now(fd) == 0 && fstat(fd, &st) == 0 ? 0 : -1;
    if (rc != 0 && errno == EWOULDBLOCK)
        errno = EBUSY;
    if (rc == 0) {
        NativeFileIdentity held;
        native_regular_identity(&st, &held);
        rc = native_name_is(parent, name, &held);
        if (rc != 0 && errno == EEXIST)
            errno = EBUSY; /* another file took the name meanwhile */
        if (rc == 0)
            rc = native_unlinkat(parent, name, 0);
    }
    int saved = errno;
    close(fd);
    errno = saved;
    return rc;
}

static int native_remove_unheld_op(int base, const char *relative, void *unused)
{
    return native_at_name(base, relative, native_remove_unheld_in, unused);
}

int native_file_remove_unheld(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_remove_unheld_op, NULL) == 0;
}

/* fd, just made, held (see native_hold_new): fd itself, or -1 after
 * closing it (errno 0 when it is to be made again). */
static int native_held_or_closed(int fd, NativeFileIdentity *id)
{
    int held = native_hold_new(fd, id);
    if (held > 0)
        return fd;
    int saved = held < 0 ? errno : 0;
    close(fd);
    errno = saved;
    return -1;
}

/* A result's temporary made in parent and held; whatever stands at the
 * name goes first unless it is in use (EBUSY) or a directory (EISDIR). */
static int native_create_held_in(int parent, const char *name, void *id)
{
    for (int tries = 0; tries < NATIVE_CREATE_TRIES; tries++) {
        int fd = native_open_name(parent, name, O_WRONLY | O_CREAT | O_EXCL, 0666);
        if (fd >= 0)
            fd = native_held_or_closed(fd, (NativeFileIdentity *)id);
        if (fd >= 0 || (errno != EEXIST && errno != 0) || native_stop_pending())
            return fd;
        if (errno == EEXIST && native_remove_unheld_in(parent, name, NULL) != 0 &&
            errno != ENOENT)
            return -1;
    }
    errno = EEXIST;
    return -1;
}

static int native_create_held_op(int base, const char *relative, void *id)
{
    if (!native_names_entry(relative))
        return -1;
    /* A new name, the usual case, in one call. */
    int fd = native_open_relative(base, relative, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd >= 0)
        fd = native_held_or_closed(fd, (NativeFileIdentity *)id);
    if (fd >= 0 || (errno != EEXIST && errno != 0))
        return fd;
    return native_at_name(base, relative, native_create_held_in, id);
}

int native_file_create_held(const char *native_path, size_t dir_length,
                            NativeFileIdentity *id)
{
    return native_beneath(native_path, dir_length, native_create_held_op, id);
}

/* The refusal of what stands at a name that is kept, from its lstat:
 * ELOOP for a link, EISDIR for a directory, EINVAL for anything else that
 * is no regular file, EMLINK for a file with another name; 0 for a
 * regular file of its own. */
static int native_kept_refusal(const struct stat *st)
{
    return S_ISLNK(st->st_mode)   ? ELOOP
           : S_ISDIR(st->st_mode) ? EISDIR
           : !S_ISREG(st->st_mode) ? EINVAL
           : st->st_nlink > 1      ? EMLINK
                                   : 0;
}

/* name in parent opened for writing when it is still the regular file of
 * its own that seen describes; -1 (errno EAGAIN) when it is not. */
static int native_open_seen(int parent, const char *name, const struct stat *seen)
{
    int fd = native_open_name(parent, name, O_WRONLY | O_NONBLOCK | O_NOCTTY, 0);
    if (fd < 0)
        return -1;
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_dev == seen->st_dev && st.st_ino == seen->st_ino &&
        native_kept_refusal(&st) == 0)
        return fd;
    close(fd);
    errno = EAGAIN;
    return -1;
}

static int native_reuse_in(int parent, const char *name, void *how_of)
{
    NativeReuse how = *(const NativeReuse *)how_of;
    struct stat st;
    if (fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT || how == NATIVE_REUSE_EXISTING)
            return -1;
        return native_create_in(parent, name, NULL);
    }
    int refusal = native_kept_refusal(&st);
    int fd = refusal ? -1 : native_open_seen(parent, name, &st);
    if (fd < 0 && how == NATIVE_REUSE_EXISTING) {
        errno = refusal ? refusal : errno == EAGAIN ? EMLINK : errno;
        return -1;
    }
    if (fd < 0)
        return native_create_in(parent, name, NULL);
    if (how == NATIVE_REUSE_EMPTY && ftruncate(fd, 0) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

static int native_reuse_op(int base, const char *relative, void *how)
{
    return native_at_name(base, relative, native_reuse_in, how);
}

int native_file_reuse(const char *native_path, size_t dir_length, NativeReuse how)
{
    return native_beneath(native_path, dir_length, native_reuse_op, &how);
}

/* What native_file_publish gives a name to, and the name. */
typedef struct NativePublish {
    const NativeFileIdentity *file;
    const char *to_name;
} NativePublish;

/* The three steps in the one directory, opened once: a check that the
 * temporary name still holds the file, the rename, the same check of the
 * new name (someone may have put a link there between the two), then the
 * directory flushed. */
static int native_publish_in(int parent, const char *name, void *publish)
{
    const NativePublish *p = (const NativePublish *)publish;
    if (native_name_is(parent, name, p->file) != 0) {
        int saved = errno == EEXIST ? ESTALE : errno;
        native_unlinkat(parent, name, 0);
        errno = saved;
        return -1;
    }
    if (native_renameat(parent, name, parent, p->to_name) != 0) {
        int saved = errno;
        native_unlinkat(parent, name, 0);
        errno = saved;
        return -1;
    }
    if (native_name_is(parent, p->to_name, p->file) != 0) {
        if (errno == EEXIST)
            native_unlinkat(parent, p->to_name, 0);
        errno = ESTALE;
        return -1;
    }
    native_fsync(parent); /* some file systems cannot */
    return 0;
}

static int native_publish_op(int base, const char *relative, void *publish)
{
    return native_at_name(base, relative, native_publish_in, publish);
}

/* The last name of to when it lies in from's directory, else NULL. */
static const char *native_sibling_name(const char *from, const char *to)
{
    const char *from_slash = strrchr(from, '/'), *to_slash = strrchr(to, '/');
    if (!from_slash || !to_slash || from_slash - from != to_slash - to ||
        memcmp(from, to, (size_t)(to_slash - to)) != 0 ||
        !native_component_is_plain(to_slash + 1, strlen(to_slash + 1)))
        return NULL;
    return to_slash + 1;
}

int native_file_publish(const NativeFileIdentity *file, const char *from, const char *to,
                        size_t dir_length)
{
    NativePublish p = {file, native_sibling_name(from, to)};
    if (!p.to_name || memcmp(from, to, dir_length) != 0) {
        errno = EINVAL;
        return 0;
    }
    return native_beneath(from, dir_length, native_publish_op, &p) == 0;
}

/* For file systems without O_TMPFILE: a unique name, unlinked at once. */
static int native_temp_file_named(int dir_fd)
{
    static std::atomic<unsigned> serial(0);
    for (int tries = 0; tries < 100; tries++) {
        char name[64];
        snprintf(name, sizeof name, ".scratch-%ld-%u", (long)getpid(), serial++);
        int fd = native_open_name(dir_fd, name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            native_unlinkat(dir_fd, name, 0);
            return fd;
        }
        if (errno != EEXIST || native_stop_pending())
            return -1;
    }
    return -1;
}

static int native_temp_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_directory(relative))
        return -1;
    int fd = native_open_relative(base, relative, O_TMPFILE | O_RDWR, 0600);
    if (fd >= 0)
        return fd;
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return -1;
    int dir = native_open_beneath(base, relative);
    if (dir < 0)
        return -1;
    fd = native_temp_file_named(dir);
    native_close_parent(dir, -1);
    return fd;
}

int native_temp_file_open(const char *native_dir, size_t dir_length)
{
    return native_beneath(native_dir, dir_length, native_temp_op, NULL);
}

/* name made in dir (or found there) and opened: -1 when what is there
 * is no directory (ENOTDIR) or a link (ELOOP). */
static int native_make_in(int dir, const char *name)
{
    if (native_mkdirat(dir, name, 0777) != 0 && errno != EEXIST)
        return -1;
    return native_open_name(dir, name, O_RDONLY | O_DIRECTORY, 0);
}

static int native_mkdir_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_directory(relative))
        return -1;
    if (!*relative)
        return 1;
    const char *name;
    int parent = native_open_parent(base, relative, &name);
    if (parent < 0)
        return -1;
    int fd = native_make_in(parent, name);
    native_close_parent(fd, -1);
    native_close_parent(parent, base);
    return fd >= 0 ? 1 : -1;
}

int native_make_directory(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_mkdir_op, NULL) > 0;
}

static int native_mkdirs_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_directory(relative))
        return -1;
    if (!*relative)
        return 1;
    /* Usually all there already: one lookup of the whole path. */
    if (strchr(relative, '/')) {
        int fd = native_open_beneath(base, relative);
        if (fd >= 0 || errno != ENOENT) {
            native_close_parent(fd, -1);
            return fd >= 0 ? 1 : -1;
        }
    }
    char *names = strdup(relative);
    if (!names) {
        errno = ENOMEM;
        return -1;
    }
    /* One directory at a time from the top, each made in the descriptor
     * of the one before. */
    int dir = base;
    for (char *name = names;;) {
        char *slash = strchr(name, '/');
        if (slash)
            *slash = '\0';
        int fd = native_make_in(dir, name);
        native_close_parent(dir, base);
        dir = fd;
        if (fd < 0 || !slash)
            break;
        name = slash + 1;
    }
    int saved = errno;
    free(names);
    errno = saved;
    int made = dir >= 0;
    native_close_parent(dir, base);
    return made ? 1 : -1;
}

int native_make_directories(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_mkdirs_op, NULL) > 0;
}

static int native_remove_name(int parent, const char *name, void *directories)
{
    int rc = native_unlinkat(parent, name, 0);
    if (rc != 0 && errno == EISDIR && directories)
        rc = native_unlinkat(parent, name, AT_REMOVEDIR);
    return rc;
}

static int native_remove_op(int base, const char *relative, void *directories)
{
    return native_at_name(base, relative, native_remove_name, directories);
}

/* Removals are seen through after a stop signal too: the calls inside
 * give up on EINTR once a stop is pending, so the whole removal is made
 * again here, a bounded number of times. */
static int native_remove_seen_through(const char *native_path, size_t dir_length,
                                      void *directories)
{
    int rc, tries = 0;
    do
        rc = native_beneath(native_path, dir_length, native_remove_op, directories);
    while (rc != 0 && errno == EINTR && ++tries < NATIVE_INTERRUPT_TRIES);
    return rc == 0;
}

int native_file_remove(const char *native_path, size_t dir_length)
{
    return native_remove_seen_through(native_path, dir_length, NULL);
}

int native_entry_remove(const char *native_path, size_t dir_length)
{
    static int directories = 1;
    return native_remove_seen_through(native_path, dir_length, &directories);
}

static int native_entry_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_directory(relative))
        return -1;
    return native_open_relative(base, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0);
}

int native_entry_open(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_entry_op, NULL);
}
