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

/* 0 when name in parent (not followed) is the file open as fd; -1 with
 * ENOENT when nothing is there, EEXIST when something else is. */
static int native_name_holds(int parent, const char *name, int fd)
{
    struct stat there, own;
    if (fstatat(parent, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || fstat(fd, &own) != 0)
        return -1;
    if (there.st_dev == own.st_dev && there.st_ino == own.st_ino)
        return 0;
    errno = EEXIST;
    return -1;
}

/* What native_file_publish gives a name to, and the name. */
typedef struct NativePublish {
    int fd;
    const char *to_name;
} NativePublish;

/* The three steps in the one directory, opened once: a check that the
 * temporary name still holds the file, the rename, the same check of the
 * new name (someone may have put a link there between the two), then the
 * directory flushed. */
static int native_publish_in(int parent, const char *name, void *publish)
{
    const NativePublish *p = (const NativePublish *)publish;
    if (native_name_holds(parent, name, p->fd) != 0) {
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
    if (native_name_holds(parent, p->to_name, p->fd) != 0) {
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

int native_file_publish(int fd, const char *from, const char *to, size_t dir_length)
{
    NativePublish p = {fd, native_sibling_name(from, to)};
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

int native_file_remove(const char *native_path, size_t dir_length)
{
    return native_beneath(native_path, dir_length, native_remove_op, NULL) == 0;
}

int native_entry_remove(const char *native_path, size_t dir_length)
{
    static int directories = 1;
    return native_beneath(native_path, dir_length, native_remove_op, &directories) == 0;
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
