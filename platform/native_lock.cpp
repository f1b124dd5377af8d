#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* The id a holder wrote: decimal digits, nothing else counts. */
static long native_lock_holder(int fd)
{
    char text[32];
    long long n = 0;
    int tries = 0;
    do
        n = pread(fd, text, sizeof text - 1, 0);
    while (n < 0 && native_retry_interrupted(&tries));
    long pid = 0;
    for (long long i = 0; i < n && text[i] >= '0' && text[i] <= '9' && pid < 100000000; i++)
        pid = pid * 10 + (text[i] - '0');
    return pid;
}

/* 1 when fd is a regular file with no other name; else EINVAL or EMLINK,
 * and fd is closed. */
static int native_sole_regular(int fd)
{
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno
              : !S_ISREG(st.st_mode) ? EINVAL
              : st.st_nlink > 1     ? EMLINK
                                    : 0;
    if (err == 0)
        return 1;
    close(fd);
    errno = err;
    return 0;
}

/* How long a lease another program holds on the lock file is waited
 * for: the kernel asks the holder to let go at the first open, and one
 * that does so answers within a moment; one that keeps it would hold the
 * run for the kernel's whole lease-break time. */
#define NATIVE_LEASE_TRIES 20
#define NATIVE_LEASE_PAUSE_US 100000

/* The lock file opened as it is, or made anew where there is none. */
static int native_lock_open(int base, const char *relative)
{
    for (int tries = 0; tries < NATIVE_CREATE_TRIES; tries++) {
        int fd = native_open_relative(base, relative, O_RDWR | O_NONBLOCK | O_NOCTTY, 0);
        if (fd >= 0 || errno != ENOENT)
            return fd;
        fd = native_open_relative(base, relative, O_RDWR | O_CREAT | O_EXCL | O_NOCTTY, 0666);
        if (fd >= 0 || errno != EEXIST || native_stop_pending())
            return fd;
    }
    return -1;
}

/* Not truncated on open: the holder's id stays readable by the runs it
 * turns away. Nothing is read or written before the file is known to be
 * the installation's own. */
static int native_lock_op(int base, const char *relative, void *unused)
{
    (void)unused;
    if (!native_names_entry(relative))
        return -1;
    int fd = native_lock_open(base, relative);
    for (int tries = 1; fd < 0 && errno == EAGAIN && tries < NATIVE_LEASE_TRIES; tries++) {
        if (native_stop_pending())
            return -1;
        usleep(NATIVE_LEASE_PAUSE_US);
        fd = native_lock_open(base, relative);
    }
    if (fd < 0 && errno == EAGAIN)
        errno = EBUSY; /* not the lock's own EWOULDBLOCK: nobody holds that */
    if (fd < 0 || !native_sole_regular(fd))
        return -1;
    return fd;
}

int native_lock_now(int fd)
{
    int rc, tries = 0;
    do
        rc = flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && native_retry_interrupted(&tries));
    return rc;
}

int native_file_lock(const char *native_path, size_t dir_length, long *holder)
{
    int fd = native_beneath(native_path, dir_length, native_lock_op, NULL);
    if (fd < 0)
        return -1;
    if (native_lock_now(fd) != 0) {
        int saved = errno;
        if (holder)
            *holder = native_lock_holder(fd);
        close(fd);
        errno = saved == EAGAIN ? EWOULDBLOCK : saved;
        return -1;
    }
    char text[32];
    int len = snprintf(text, sizeof text, "%ld\n", (long)getpid());
    /* The id only helps the message of a run turned away; the lock holds
     * without it. */
    if (ftruncate(fd, 0) == 0)
        native_file_write_at(fd, text, (size_t)len, 0);
    return fd;
}
