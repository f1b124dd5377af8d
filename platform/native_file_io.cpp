#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include "platform/signals.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

int native_retry_interrupted(int *tries)
{
    if (errno != EINTR || signals_pending())
        return 0;
    return ++*tries < NATIVE_INTERRUPT_TRIES;
}

int native_stop_pending(void)
{
    if (!signals_pending())
        return 0;
    errno = EINTR;
    return 1;
}

/* A write that took no byte of a non-empty buffer (some FUSE and network
 * file systems answer so) would take none the next time either: made
 * again, it would spin for ever where no stop signal is ever looked at. */
static int native_wrote_nothing(void)
{
    errno = EIO;
    return 0;
}

/* All of length bytes written at *offset, which moves past them, or at the
 * descriptor's own position when offset is NULL (a pipe, a log). */
static int native_write_whole(int fd, const void *data, size_t length, uint64_t *offset)
{
    const char *p = (const char *)data;
    int tries = 0;
    while (length > 0) {
        ssize_t n = offset ? pwrite(fd, p, length, (off_t)*offset) : write(fd, p, length);
        if (n < 0) {
            if (native_retry_interrupted(&tries))
                continue;
            return 0;
        }
        if (n == 0)
            return native_wrote_nothing();
        p += n;
        length -= (size_t)n;
        if (offset)
            *offset += (uint64_t)n;
    }
    return 1;
}

int native_file_write_all(int fd, const void *data, size_t length)
{
    return native_write_whole(fd, data, length, NULL);
}

int native_file_write_at(int fd, const void *data, size_t length, uint64_t offset)
{
    return native_write_whole(fd, data, length, &offset);
}

int native_file_read_at(int fd, void *data, size_t length, uint64_t offset)
{
    char *p = (char *)data;
    int tries = 0;
    while (length > 0) {
        ssize_t n = pread(fd, p, length, (off_t)offset);
        if (n < 0) {
            if (native_retry_interrupted(&tries))
                continue;
            return 0;
        }
        if (n == 0) {
            errno = EIO;
            return 0;
        }
        p += n;
        length -= (size_t)n;
        offset += (uint64_t)n;
    }
    return 1;
}

int native_file_start_writeback(int fd, uint64_t offset, uint64_t length)
{
#ifdef SYNC_FILE_RANGE_WRITE
    int rc, tries = 0;
    do
        rc = sync_file_range(fd, (off_t)offset, (off_t)length, SYNC_FILE_RANGE_WRITE);
    while (rc != 0 && native_retry_interrupted(&tries));
    /* A kernel or file system without it, or a descriptor that is no file. */
    return rc == 0 || errno == ENOSYS || errno == EINVAL || errno == ESPIPE;
#else
    (void)fd;
    (void)offset;
    (void)length;
    return 1;
#endif
}

int native_file_duplicate(int fd)
{
    return fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

int native_file_close(int fd)
{
    /* On Linux the descriptor is gone even when close reports EINTR, so a
     * retry could close someone else's. */
    return close(fd) == 0;
}

/* The calls that change a directory or flush a file, retried when a
 * signal interrupts them (FUSE and NFS can), as native_retry_interrupted
 * allows. */
int native_mkdirat(int dir_fd, const char *name, mode_t mode)
{
    int rc, tries = 0;
    do
        rc = mkdirat(dir_fd, name, mode);
    while (rc != 0 && native_retry_interrupted(&tries));
    return rc;
}

int native_unlinkat(int dir_fd, const char *name, int flags)
{
    int rc, tries = 0;
    do
        rc = unlinkat(dir_fd, name, flags);
    while (rc != 0 && native_retry_interrupted(&tries));
    return rc;
}

int native_renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    int rc, tries = 0;
    do
        rc = renameat(from_dir, from, to_dir, to);
    while (rc != 0 && native_retry_interrupted(&tries));
    return rc;
}

int native_fsync(int fd)
{
    int rc, tries = 0;
    do
        rc = fsync(fd);
    while (rc != 0 && native_retry_interrupted(&tries));
    return rc;
}

int native_file_sync(int fd)
{
    return native_fsync(fd) == 0;
}

int native_file_open_read(const char *native_path)
{
    int fd, tries = 0;
    do
        fd = open(native_path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    while (fd < 0 && native_retry_interrupted(&tries));
    return fd;
}

long long native_file_read(int fd, void *data, size_t length)
{
    ssize_t n;
    int tries = 0;
    do
        n = read(fd, data, length);
    while (n < 0 && native_retry_interrupted(&tries));
    return (long long)n;
}

int native_file_lstat(const char *native_path, NativeFileInfo *info)
{
    struct stat st;
    if (lstat(native_path, &st) != 0)
        return 0;
    info->type = S_ISREG(st.st_mode)   ? NATIVE_FILE_REGULAR
                 : S_ISDIR(st.st_mode) ? NATIVE_FILE_DIRECTORY
                 : S_ISLNK(st.st_mode) ? NATIVE_FILE_LINK
                                       : NATIVE_FILE_OTHER;
    info->size = (uint64_t)st.st_size;
    info->modtime = (int64_t)st.st_mtime;
    info->createtime = (int64_t)st.st_ctime;
    info->accesstime = (int64_t)st.st_atime;
    return 1;
}

/* The rest of a copy from both descriptors' positions on: one read, one
 * whole write, until the end of src. */
static int native_copy_through(int src_fd, int dst_fd, void *buffer, size_t capacity,
                               int *write_failed)
{
    for (;;) {
        long long n = native_file_read(src_fd, buffer, capacity);
        if (n <= 0) {
            *write_failed = 0;
            return n == 0;
        }
        if (!native_file_write_all(dst_fd, buffer, (size_t)n)) {
            *write_failed = 1;
            return 0;
        }
    }
}

int native_file_copy(int src_fd, int dst_fd, void *buffer, size_t capacity, int *write_failed)
{
#ifdef FICLONE
    /* Where the file system has no clone (ext4, tmpfs...) nothing was
     * done, whatever the cause, and the copies below still apply. */
    if (ioctl(dst_fd, FICLONE, src_fd) == 0)
        return 1;
#endif
    /* Inside the kernel: no pass through our memory. Whatever error it
     * meets, the loop below goes on from the same positions: a file system
     * without it refuses the first call (ENOSYS, EXDEV, EINVAL,
     * EOPNOTSUPP), and a true fault comes back on the read or the write
     * that names its side. Some special file systems report 0 on the first
     * call for a file that has data, so the loop also confirms the end. */
    int tries = 0;
    for (;;) {
        ssize_t n = copy_file_range(src_fd, NULL, dst_fd, NULL, (size_t)1 << 30, 0);
        if (n < 0 && native_retry_interrupted(&tries))
            continue;
        if (n <= 0)
            break;
    }
    return native_copy_through(src_fd, dst_fd, buffer, capacity, write_failed);
}
