/* A fault put into the programs under test, loaded with LD_PRELOAD: the
 * system calls that write, flush, close, open, rename or change the mode of
 * one file fail (or misbehave) as a full disk, a failing drive, a FUSE or
 * network file system or a killed process would make them. Nothing here is
 * part of the programs; the end-to-end tests use it through
 * tests/e2e/faults.py.
 *
 * BRINDLECOT_FAULT_OP     what goes wrong (see fault_op_names)
 * BRINDLECOT_FAULT_PATH   fnmatch pattern for the file's absolute path ('*'
 *                         crosses '/')
 * BRINDLECOT_FAULT_ERRNO  the error, by name (EIO when unset)
 * BRINDLECOT_FAULT_AFTER  for "write": bytes let through to matching files
 *                         before the writes fail
 * BRINDLECOT_FAULT_LOG    a file that gets one line each time a fault fires
 *
 * Only calls that go through the C library are caught: openat2, which the
 * programs make with syscall(), is not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

enum fault_op {
    FAULT_NONE,
    FAULT_WRITE,
    FAULT_ZERO_WRITE,
    FAULT_EINTR_WRITE,
    FAULT_FSYNC,
    FAULT_CLOSE,
    FAULT_OPEN,
    FAULT_RENAME_KILL,
    FAULT_FCHMOD
};

static const char *const fault_op_names[] = {
    "", "write", "zero-write", "eintr-write", "fsync", "close", "open", "rename-kill", "fchmod",
};

static struct {
    int ready;
    enum fault_op op;
    const char *pattern;
    int error;
    long long after;
    const char *log;
} fault;

static _Atomic long long fault_written;

static int fault_errno_named(const char *name)
{
    static const struct { const char *name; int value; } table[] = {
        {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT}, {"EFBIG", EFBIG},
        {"EACCES", EACCES}, {"EPERM", EPERM},   {"EMFILE", EMFILE}, {"ENFILE", ENFILE},
        {"EROFS", EROFS},   {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].value;
    return EIO;
}

static void fault_setup(void)
{
    if (fault.ready)
        return;
    const char *op = getenv("BRINDLECOT_FAULT_OP");
    fault.pattern = getenv("BRINDLECOT_FAULT_PATH");
    const char *error = getenv("BRINDLECOT_FAULT_ERRNO");
    const char *after = getenv("BRINDLECOT_FAULT_AFTER");
    fault.log = getenv("BRINDLECOT_FAULT_LOG");
    fault.error = error ? fault_errno_named(error) : EIO;
    fault.after = after ? atoll(after) : 0;
    fault.op = FAULT_NONE;
    for (size_t i = 1; op && fault.pattern && i < sizeof fault_op_names / sizeof fault_op_names[0];
         i++)
        if (strcmp(op, fault_op_names[i]) == 0)
            fault.op = (enum fault_op)i;
    fault.ready = 1;
}

static void *fault_next(const char *name)
{
    return dlsym(RTLD_NEXT, name);
}

/* The absolute path of fd, or "" when it has none. */
static void fault_fd_path(int fd, char *out, size_t size)
{
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* path made absolute against dir_fd (AT_FDCWD for the working directory). */
static void fault_at_path(int dir_fd, const char *path, char *out, size_t size)
{
    if (path[0] == '/') {
        snprintf(out, size, "%s", path);
        return;
    }
    char base[PATH_MAX];
    if (dir_fd == AT_FDCWD) {
        if (!getcwd(base, sizeof base))
            base[0] = '\0';
    } else {
        fault_fd_path(dir_fd, base, sizeof base);
    }
    snprintf(out, size, "%s/%s", base, path);
}

static void fault_note(const char *what, const char *path)
{
    if (!fault.log)
        return;
    int saved = errno;
    int (*real_open)(const char *, int, ...) = fault_next("open");
    ssize_t (*real_write)(int, const void *, size_t) = fault_next("write");
    int (*real_close)(int) = fault_next("close");
    int fd = real_open(fault.log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        char line[PATH_MAX + 64];
        int n = snprintf(line, sizeof line, "%s %s\n", what, path);
        if (n > (int)sizeof line - 1)
            n = (int)sizeof line - 1;
        (void)!real_write(fd, line, (size_t)n);
        real_close(fd);
    }
    errno = saved;
}

static int fault_matches(const char *path)
{
    return fnmatch(fault.pattern, path, 0) == 0;
}

static int fault_fd_matches(enum fault_op op, int fd, char *path, size_t size)
{
    fault_setup();
    if (fault.op != op)
        return 0;
    int saved = errno;
    fault_fd_path(fd, path, size);
    errno = saved;
    return fault_matches(path);
}

/* What a write of length bytes to fd does instead: -2 to let it through,
 * else the result to give (errno set for -1). */
static ssize_t fault_write(int fd, size_t length)
{
    char path[PATH_MAX];
    fault_setup();
    if (fault.op != FAULT_WRITE && fault.op != FAULT_ZERO_WRITE && fault.op != FAULT_EINTR_WRITE)
        return -2;
    if (!fault_fd_matches(fault.op, fd, path, sizeof path) || length == 0)
        return -2;
    if (fault.op == FAULT_WRITE && atomic_fetch_add(&fault_written, (long long)length) +
                                           (long long)length <= fault.after)
        return -2;
    fault_note(fault_op_names[fault.op], path);
    if (fault.op == FAULT_ZERO_WRITE)
        return 0;
    errno = fault.op == FAULT_EINTR_WRITE ? EINTR : fault.error;
    return -1;
}

ssize_t write(int fd, const void *data, size_t length)
{
    ssize_t r = fault_write(fd, length);
    if (r != -2)
        return r;
    ssize_t (*real)(int, const void *, size_t) = fault_next("write");
    return real(fd, data, length);
}

ssize_t pwrite(int fd, const void *data, size_t length, off_t offset)
{
    ssize_t r = fault_write(fd, length);
    if (r != -2)
        return r;
    ssize_t (*real)(int, const void *, size_t, off_t) = fault_next("pwrite");
    return real(fd, data, length, offset);
}

ssize_t pwrite64(int fd, const void *data, size_t length, off64_t offset)
{
    ssize_t r = fault_write(fd, length);
    if (r != -2)
        return r;
    ssize_t (*real)(int, const void *, size_t, off64_t) = fault_next("pwrite64");
    return real(fd, data, length, offset);
}

static size_t fault_iov_length(const struct iovec *iov, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    return total;
}

ssize_t writev(int fd, const struct iovec *iov, int count)
{
    ssize_t r = fault_write(fd, fault_iov_length(iov, count));
    if (r != -2)
        return r;
    ssize_t (*real)(int, const struct iovec *, int) = fault_next("writev");
    return real(fd, iov, count);
}

ssize_t pwritev(int fd, const struct iovec *iov, int count, off_t offset)
{
    ssize_t r = fault_write(fd, fault_iov_length(iov, count));
    if (r != -2)
        return r;
    ssize_t (*real)(int, const struct iovec *, int, off_t) = fault_next("pwritev");
    return real(fd, iov, count, offset);
}

static int fault_fd_fails(enum fault_op op, int fd)
{
    char path[PATH_MAX];
    if (!fault_fd_matches(op, fd, path, sizeof path))
        return 0;
    fault_note(fault_op_names[op], path);
    return 1;
}

int fsync(int fd)
{
    if (fault_fd_fails(FAULT_FSYNC, fd)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(int) = fault_next("fsync");
    return real(fd);
}

int fdatasync(int fd)
{
    if (fault_fd_fails(FAULT_FSYNC, fd)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(int) = fault_next("fdatasync");
    return real(fd);
}

int close(int fd)
{
    /* The path must be read while the descriptor still names it; the file
     * is closed all the same, as a late write error leaves it. */
    int fails = fault_fd_fails(FAULT_CLOSE, fd);
    int (*real)(int) = fault_next("close");
    int rc = real(fd);
    if (fails && rc == 0) {
        errno = fault.error;
        return -1;
    }
    return rc;
}

int fchmod(int fd, mode_t mode)
{
    if (fault_fd_fails(FAULT_FCHMOD, fd)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(int, mode_t) = fault_next("fchmod");
    return real(fd, mode);
}

static int fault_path_fails(enum fault_op op, int dir_fd, const char *path)
{
    fault_setup();
    if (fault.op != op || !path)
        return 0;
    char full[PATH_MAX];
    int saved = errno;
    fault_at_path(dir_fd, path, full, sizeof full);
    errno = saved;
    if (!fault_matches(full))
        return 0;
    fault_note(fault_op_names[op], full);
    return 1;
}

int fchmodat(int dir_fd, const char *path, mode_t mode, int flags)
{
    if (fault_path_fails(FAULT_FCHMOD, dir_fd, path)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(int, const char *, mode_t, int) = fault_next("fchmodat");
    return real(dir_fd, path, mode, flags);
}

static mode_t fault_mode_arg(int flags, va_list ap)
{
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define FAULT_OPEN_AT(name)                                                                  \
    int name(int dir_fd, const char *path, int flags, ...)                                  \
    {                                                                                        \
        va_list ap;                                                                          \
        va_start(ap, flags);                                                                 \
        mode_t mode = fault_mode_arg(flags, ap);                                             \
        va_end(ap);                                                                          \
        if (fault_path_fails(FAULT_OPEN, dir_fd, path)) {                                    \
            errno = fault.error;                                                             \
            return -1;                                                                       \
        }                                                                                    \
        int (*real)(int, const char *, int, ...) = fault_next(#name);                        \
        return real(dir_fd, path, flags, mode);                                              \
    }

#define FAULT_OPEN(name)                                                                     \
    int name(const char *path, int flags, ...)                                              \
    {                                                                                        \
        va_list ap;                                                                          \
        va_start(ap, flags);                                                                 \
        mode_t mode = fault_mode_arg(flags, ap);                                             \
        va_end(ap);                                                                          \
        if (fault_path_fails(FAULT_OPEN, AT_FDCWD, path)) {                                  \
            errno = fault.error;                                                             \
            return -1;                                                                       \
        }                                                                                    \
        int (*real)(const char *, int, ...) = fault_next(#name);                             \
        return real(path, flags, mode);                                                      \
    }

FAULT_OPEN(open)
FAULT_OPEN(open64)
FAULT_OPEN_AT(openat)
FAULT_OPEN_AT(openat64)

#define FAULT_FOPEN(name)                                                                    \
    FILE *name(const char *path, const char *how)                                           \
    {                                                                                        \
        if (fault_path_fails(FAULT_OPEN, AT_FDCWD, path)) {                                  \
            errno = fault.error;                                                             \
            return NULL;                                                                     \
        }                                                                                    \
        FILE *(*real)(const char *, const char *) = fault_next(#name);                       \
        return real(path, how);                                                              \
    }

FAULT_FOPEN(fopen)
FAULT_FOPEN(fopen64)

/* After a rename to a matching name the process dies on the spot, as a
 * power cut or SIGKILL right after it would leave things. */
static void fault_rename_done(int rc, int dir_fd, const char *to)
{
    if (rc == 0 && fault_path_fails(FAULT_RENAME_KILL, dir_fd, to))
        raise(SIGKILL);
}

int rename(const char *from, const char *to)
{
    int (*real)(const char *, const char *) = fault_next("rename");
    int rc = real(from, to);
    fault_rename_done(rc, AT_FDCWD, to);
    return rc;
}

int renameat(int from_dir, const char *from, int to_dir, const char *to)
{
    int (*real)(int, const char *, int, const char *) = fault_next("renameat");
    int rc = real(from_dir, from, to_dir, to);
    fault_rename_done(rc, to_dir, to);
    return rc;
}

int renameat2(int from_dir, const char *from, int to_dir, const char *to, unsigned flags)
{
    int (*real)(int, const char *, int, const char *, unsigned) = fault_next("renameat2");
    int rc = real(from_dir, from, to_dir, to, flags);
    fault_rename_done(rc, to_dir, to);
    return rc;
}
