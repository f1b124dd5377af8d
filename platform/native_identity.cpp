#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include <errno.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t native_generation_of_word(unsigned long word)
{
    uint32_t low = (uint32_t)(word & 0xFFFFFFFFul);
    if (low != 0 || sizeof word <= 4)
        return low;
    /* An int written into the first half of a zeroed long: on a big-endian
     * machine that half holds the high bits. */
    return (uint32_t)((uint64_t)word >> 32);
}

/* The inode's generation, 0 where the file system keeps none or the
 * kernel does not tell it. */
static uint32_t native_file_generation(int fd)
{
#ifdef FS_IOC_GETVERSION
    /* The request is declared for a long, and a file system may fill all
     * of one; the ones that keep a generation keep 32 bits of it. */
    long generation = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &generation) == 0)
        return native_generation_of_word((unsigned long)generation);
#else
    (void)fd;
#endif
    return 0;
}

/* Set by the tests only, before any thread reads it. */
static int native_every_generation = 0;

void native_file_read_every_generation(int on)
{
    native_every_generation = on;
}

/* A file made in a deleted file's inode can only carry its times where
 * the file system keeps them to the second: a change time with a part
 * below the second tells versions apart by itself, and its file needs no
 * ioctl (nor an open) for a generation. */
int native_identity_needs_generation(const NativeFileIdentity *id)
{
    return native_every_generation || id->changetime_ns % 1000000000 == 0;
}

static void native_identity_of(const struct stat *st, uint32_t generation,
                               NativeFileIdentity *id)
{
    id->device = (uint64_t)st->st_dev;
    id->inode = (uint64_t)st->st_ino;
    id->size = (uint64_t)st->st_size;
    id->modtime_ns = (int64_t)st->st_mtim.tv_sec * 1000000000 + st->st_mtim.tv_nsec;
    id->changetime_ns = (int64_t)st->st_ctim.tv_sec * 1000000000 + st->st_ctim.tv_nsec;
    id->generation = generation;
}

/* The stat identity of a regular file; 0 (EINVAL) for anything else. */
int native_regular_identity(const struct stat *st, NativeFileIdentity *id)
{
    if (!S_ISREG(st->st_mode)) {
        errno = EINVAL;
        return 0;
    }
    native_identity_of(st, 0, id);
    return 1;
}

int native_file_stat_identity(int fd, NativeFileIdentity *id)
{
    struct stat st;
    return fstat(fd, &st) == 0 && native_regular_identity(&st, id);
}

int native_path_stat_identity(const char *native_path, NativeFileIdentity *id)
{
    struct stat st;
    return lstat(native_path, &st) == 0 && native_regular_identity(&st, id);
}

int native_file_identity(int fd, NativeFileIdentity *id)
{
    if (!native_file_stat_identity(fd, id))
        return 0;
    if (native_identity_needs_generation(id))
        id->generation = native_file_generation(fd);
    return 1;
}

int native_path_add_generation(const char *native_path, NativeFileIdentity *id)
{
    if (!native_identity_needs_generation(id))
        return 1;
    int fd = native_file_open_read(native_path);
    if (fd < 0)
        return 0;
    /* The file opened may not be the one stat'ed: only the same version
     * takes its generation. */
    NativeFileIdentity opened;
    int ok = native_file_stat_identity(fd, &opened) && native_identity_same_stat(id, &opened);
    if (ok)
        id->generation = native_file_generation(fd);
    int saved = errno;
    close(fd);
    errno = saved;
    return ok;
}

int native_path_identity(const char *native_path, NativeFileIdentity *id)
{
    /* Looked at first: opening a device or a pipe can do more than read. */
    if (!native_path_stat_identity(native_path, id))
        return 0;
    /* Unreadable: still the file it is, for whoever must forget it;
     * without a generation it matches no version noted with one. */
    NativeFileIdentity seen = *id;
    if (!native_path_add_generation(native_path, id))
        *id = seen;
    return 1;
}

int native_identity_same_stat(const NativeFileIdentity *a, const NativeFileIdentity *b)
{
    return native_identity_same_file(a, b) && a->size == b->size &&
           a->modtime_ns == b->modtime_ns && a->changetime_ns == b->changetime_ns;
}

int native_identity_equal(const NativeFileIdentity *a, const NativeFileIdentity *b)
{
    return native_identity_same_stat(a, b) && a->generation == b->generation;
}

int native_identity_same_file(const NativeFileIdentity *a, const NativeFileIdentity *b)
{
    return a->device == b->device && a->inode == b->inode;
}
