/* A fault put into the programs under test, loaded with LD_PRELOAD: the
 * system calls that write, flush, close, open, remove, rename or change the
 * mode of one file fail (or misbehave) as a full disk, a failing drive, a
 * FUSE or network file system or a killed process would make them; or the
 * program is held at one exact call until the test has done its part.
 * Nothing here is part of the programs; the end-to-end tests use it through
 * tests/e2e/faults.py.
 *
 * BRINDLECOT_FAULT_OP     what goes wrong: one op or a comma-separated list
 *                         of ops sharing the path, errno and count below
 *                         ("hold-write,unlink"). The ops:
 *   write         every write (write, pwrite, writev, pwritev) fails with
 *                 the errno, once AFTER bytes have gone through
 *   zero-write    every write takes no byte (returns 0)
 *   eintr-write   every write fails with EINTR, whatever the errno
 *   fsync         fsync and fdatasync fail with the errno
 *   close         close fails with the errno (the descriptor is gone all
 *                 the same, as Linux leaves it)
 *   open          open, openat, fopen and openat2 (made with syscall())
 *                 fail with the errno
 *   rename-kill   the process dies by SIGKILL right after a rename to a
 *                 matching name succeeded
 *   fchmod        fchmod and fchmodat fail with the errno
 *   unlink        unlink, unlinkat (with or without AT_REMOVEDIR) and
 *                 remove fail with the errno
 *   hold-write    no fault: the first matching write is held (see HOLD,
 *                 "signal" when unset), then every write goes through
 *   hold-open     the same for the first matching open
 *   hold-flock    the same for the first flock of a matching file (a
 *                 result's temporary, just made, before its lock)
 * BRINDLECOT_FAULT_PATH   fnmatch pattern for the file's absolute path ('*'
 *                         crosses '/'); a descriptor's path is read from
 *                         /proc/self/fd, so a file made with O_TMPFILE reads
 *                         "DIR/#INODE (deleted)"
 * BRINDLECOT_FAULT_ERRNO  the error, by name (EIO when unset or unknown):
 *                         EIO ENOSPC EDQUOT EFBIG EACCES EPERM EMFILE
 *                         ENFILE EROFS EINTR EAGAIN ENOMEM ENAMETOOLONG
 *                         EISDIR EEXIST
 * BRINDLECOT_FAULT_AFTER  for "write": bytes let through to matching files
 *                         before the writes fail
 * BRINDLECOT_FAULT_COUNT  how many times each op's fault fires (0 or unset:
 *                         every time); a call past the count goes through
 * BRINDLECOT_FAULT_HOLD   what the first firing of each op does after its
 *                         log line, before its fault goes in:
 *   signal        waits (60 s at most, for all firings together) until one
 *                 of the handlers the program installed with sigaction has
 *                 run, so that a signal the test sends after the log line is
 *                 caught before the fault: the program meets its fault with
 *                 the signal noted. A call of the op on a matching file in
 *                 another thread meanwhile waits as well.
 *   stop          the process stops itself (SIGSTOP), all its threads; the
 *                 test does its part while nothing in it moves, then sends
 *                 SIGCONT (or kills it)
 * BRINDLECOT_FAULT_LOG    a file that gets one line each time a fault fires
 *                         ("OP PATH"; a hold op only at its first match)
 *
 * Only calls that go through the C library's exported functions are
 * caught; the handlers the program installs with sigaction are wrapped only
 * when something may be held. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum fault_op {
    FAULT_WRITE,
    FAULT_ZERO_WRITE,
    FAULT_EINTR_WRITE,
    FAULT_FSYNC,
    FAULT_CLOSE,
    FAULT_OPEN,
    FAULT_RENAME_KILL,
    FAULT_FCHMOD,
    FAULT_UNLINK,
    FAULT_HOLD_WRITE,
    FAULT_HOLD_OPEN,
    FAULT_HOLD_FLOCK,
    FAULT_OP_COUNT
};

static const char *const fault_op_names[FAULT_OP_COUNT] = {
    "write", "zero-write", "eintr-write", "fsync",  "close",     "open",
    "rename-kill", "fchmod", "unlink", "hold-write", "hold-open", "hold-flock",
};

enum fault_hold { FAULT_HOLD_NONE, FAULT_HOLD_SIGNAL, FAULT_HOLD_STOP };

/* Far above what any test needs to send its signal: only a test that never
 * sends one meets it, and the program then goes on with its fault. */
#define FAULT_HOLD_SECONDS 60

static struct {
    unsigned ops; /* a bit per enum fault_op */
    const char *pattern;
    int error;
    long long after;
    long long count;
    enum fault_hold hold;
    const char *log;
} fault;

static pthread_once_t fault_once = PTHREAD_ONCE_INIT;
static _Atomic long long fault_written;
static _Atomic long long fault_fired[FAULT_OP_COUNT];

static int fault_errno_named(const char *name)
{
    static const struct { const char *name; int value; } table[] = {
        {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EDQUOT", EDQUOT},
        {"EFBIG", EFBIG},   {"EACCES", EACCES}, {"EPERM", EPERM},
        {"EMFILE", EMFILE}, {"ENFILE", ENFILE}, {"EROFS", EROFS},
        {"EINTR", EINTR},   {"EAGAIN", EAGAIN}, {"ENOMEM", ENOMEM},
        {"ENAMETOOLONG", ENAMETOOLONG},         {"EISDIR", EISDIR},
        {"EEXIST", EEXIST},
    };
    for (size_t i = 0; i < sizeof table / sizeof table[0]; i++)
        if (strcmp(table[i].name, name) == 0)
            return table[i].value;
    return EIO;
}

/* The bits of the ops named in a comma-separated list; a name the shim does
 * not know puts no fault in. */
static unsigned fault_ops_named(const char *list)
{
    unsigned ops = 0;
    while (list && *list) {
        size_t length = strcspn(list, ",");
        for (int i = 0; i < FAULT_OP_COUNT; i++)
            if (strlen(fault_op_names[i]) == length && strncmp(list, fault_op_names[i], length) == 0)
                ops |= 1u << i;
        list += length + (list[length] == ',');
    }
    return ops;
}

static void fault_read_settings(void)
{
    fault.pattern = getenv("BRINDLECOT_FAULT_PATH");
    const char *error = getenv("BRINDLECOT_FAULT_ERRNO");
    const char *after = getenv("BRINDLECOT_FAULT_AFTER");
    const char *count = getenv("BRINDLECOT_FAULT_COUNT");
    const char *hold = getenv("BRINDLECOT_FAULT_HOLD");
    fault.log = getenv("BRINDLECOT_FAULT_LOG");
    fault.error = error ? fault_errno_named(error) : EIO;
    fault.after = after ? atoll(after) : 0;
    fault.count = count ? atoll(count) : 0;
    fault.hold = !hold || !*hold             ? FAULT_HOLD_NONE
                 : strcmp(hold, "stop") == 0 ? FAULT_HOLD_STOP
                                             : FAULT_HOLD_SIGNAL;
    fault.ops = fault.pattern ? fault_ops_named(getenv("BRINDLECOT_FAULT_OP")) : 0;
}

static void fault_setup(void)
{
    pthread_once(&fault_once, fault_read_settings);
}

static int fault_has(enum fault_op op)
{
    fault_setup();
    return (fault.ops >> op) & 1u;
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

/* ---- holding the program ------------------------------------------------ */

/* What the program asked sigaction for, per signal, while the shim's wrapper
 * stands in for its handler; and whether a handler of the program has run. */
static struct sigaction fault_program_action[NSIG];
static _Atomic int fault_wrapped[NSIG];
static _Atomic int fault_signal_caught;

static int fault_may_hold(void)
{
    fault_setup();
    return fault.hold != FAULT_HOLD_NONE ||
           (fault.ops &
            ((1u << FAULT_HOLD_WRITE) | (1u << FAULT_HOLD_OPEN) | (1u << FAULT_HOLD_FLOCK)));
}

/* The flag goes up only after the program's handler has returned: a held
 * call let go before that would find no signal noted yet. */
static void fault_signal_wrapper(int sig, siginfo_t *info, void *context)
{
    const struct sigaction *a = &fault_program_action[sig];
    if (a->sa_flags & SA_SIGINFO)
        a->sa_sigaction(sig, info, context);
    else if (a->sa_handler != SIG_DFL && a->sa_handler != SIG_IGN)
        a->sa_handler(sig);
    atomic_store(&fault_signal_caught, 1);
}

static int fault_is_function(const struct sigaction *a)
{
    return (a->sa_flags & SA_SIGINFO) ||
           (a->sa_handler != SIG_DFL && a->sa_handler != SIG_IGN);
}

int sigaction(int sig, const struct sigaction *act, struct sigaction *old)
{
    int (*real)(int, const struct sigaction *, struct sigaction *) = fault_next("sigaction");
    if (sig <= 0 || sig >= NSIG || !fault_may_hold())
        return real(sig, act, old);
    int was_wrapped = atomic_load(&fault_wrapped[sig]);
    struct sigaction before = fault_program_action[sig];
    struct sigaction mine;
    int wrap = act && fault_is_function(act);
    if (wrap) {
        /* In place before the wrapper is, for a signal that comes between. */
        fault_program_action[sig] = *act;
        mine = *act;
        mine.sa_sigaction = fault_signal_wrapper;
        mine.sa_flags |= SA_SIGINFO;
    }
    int rc = real(sig, wrap ? &mine : act, old);
    if (rc != 0) {
        fault_program_action[sig] = before;
        return rc;
    }
    if (act)
        atomic_store(&fault_wrapped[sig], wrap);
    if (old && was_wrapped) {
        /* The program sees its own handler, never the wrapper. */
        old->sa_flags = before.sa_flags;
        if (before.sa_flags & SA_SIGINFO)
            old->sa_sigaction = before.sa_sigaction;
        else
            old->sa_handler = before.sa_handler;
    }
    return rc;
}

static long long fault_now_ns(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* Bounded as a whole, from the first wait on: a test that never sends its
 * signal costs one bound, not one per firing. */
static void fault_wait_for_signal(void)
{
    static _Atomic long long deadline;
    long long none = 0;
    atomic_compare_exchange_strong(&deadline, &none,
                                   fault_now_ns() + FAULT_HOLD_SECONDS * 1000000000LL);
    while (!atomic_load(&fault_signal_caught) && fault_now_ns() < atomic_load(&deadline)) {
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, NULL); /* a signal cuts it short */
    }
}

/* The hold of a firing; first: the op's first firing. */
static void fault_hold(enum fault_hold how, int first)
{
    int saved = errno;
    if (how == FAULT_HOLD_SIGNAL)
        fault_wait_for_signal();
    else if (how == FAULT_HOLD_STOP && first)
        kill(getpid(), SIGSTOP); /* the whole process, every thread */
    errno = saved;
}

/* Whether op's fault fires at a call on path: the path matches and the
 * op's count is not spent. A firing is logged, and held as HOLD says. */
static int fault_fires(enum fault_op op, const char *path)
{
    if (fnmatch(fault.pattern, path, 0) != 0)
        return 0;
    long long n = atomic_fetch_add(&fault_fired[op], 1);
    if (fault.count > 0 && n >= fault.count)
        return 0;
    fault_note(fault_op_names[op], path);
    fault_hold(fault.hold, n == 0);
    return 1;
}

/* A hold op: its first match is logged, and held (until a signal unless
 * HOLD says otherwise); the call then goes on. */
static void fault_hold_at(enum fault_op op, const char *path)
{
    if (fnmatch(fault.pattern, path, 0) != 0)
        return;
    long long n = atomic_fetch_add(&fault_fired[op], 1);
    if (n == 0)
        fault_note(fault_op_names[op], path);
    fault_hold(fault.hold == FAULT_HOLD_NONE ? FAULT_HOLD_SIGNAL : fault.hold, n == 0);
}

/* ---- descriptors ---------------------------------------------------------- */

static const unsigned fault_write_ops = (1u << FAULT_WRITE) | (1u << FAULT_ZERO_WRITE) |
                                        (1u << FAULT_EINTR_WRITE) | (1u << FAULT_HOLD_WRITE);

/* What a write of length bytes to fd does instead: -2 to let it through,
 * else the result to give (errno set for -1). */
static ssize_t fault_write(int fd, size_t length)
{
    fault_setup();
    if (!(fault.ops & fault_write_ops) || length == 0)
        return -2;
    char path[PATH_MAX];
    int saved = errno;
    fault_fd_path(fd, path, sizeof path);
    errno = saved;
    if (fault_has(FAULT_HOLD_WRITE))
        fault_hold_at(FAULT_HOLD_WRITE, path);
    if (fault_has(FAULT_WRITE) && fnmatch(fault.pattern, path, 0) == 0 &&
        atomic_fetch_add(&fault_written, (long long)length) + (long long)length > fault.after &&
        fault_fires(FAULT_WRITE, path)) {
        errno = fault.error;
        return -1;
    }
    if (fault_has(FAULT_ZERO_WRITE) && fault_fires(FAULT_ZERO_WRITE, path))
        return 0;
    if (fault_has(FAULT_EINTR_WRITE) && fault_fires(FAULT_EINTR_WRITE, path)) {
        errno = EINTR;
        return -1;
    }
    return -2;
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
    if (!fault_has(op))
        return 0;
    char path[PATH_MAX];
    int saved = errno;
    fault_fd_path(fd, path, sizeof path);
    errno = saved;
    return fault_fires(op, path);
}

int flock(int fd, int operation)
{
    if (fault_has(FAULT_HOLD_FLOCK)) {
        char path[PATH_MAX];
        int saved = errno;
        fault_fd_path(fd, path, sizeof path);
        errno = saved;
        fault_hold_at(FAULT_HOLD_FLOCK, path);
    }
    int (*real)(int, int) = fault_next("flock");
    return real(fd, operation);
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

/* ---- paths ---------------------------------------------------------------- */

/* path's absolute form, when op is among the ops and path is given. */
static int fault_full_path(enum fault_op op, int dir_fd, const char *path, char *full,
                           size_t size)
{
    if (!fault_has(op) || !path)
        return 0;
    int saved = errno;
    fault_at_path(dir_fd, path, full, size);
    errno = saved;
    return 1;
}

static int fault_path_fails(enum fault_op op, int dir_fd, const char *path)
{
    char full[PATH_MAX];
    return fault_full_path(op, dir_fd, path, full, sizeof full) && fault_fires(op, full);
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

/* 1 when an open of path (against dir_fd) is to fail; a hold-open is held
 * first. */
static int fault_open_fails(int dir_fd, const char *path)
{
    char full[PATH_MAX];
    if (fault_full_path(FAULT_HOLD_OPEN, dir_fd, path, full, sizeof full))
        fault_hold_at(FAULT_HOLD_OPEN, full);
    return fault_path_fails(FAULT_OPEN, dir_fd, path);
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
        if (fault_open_fails(dir_fd, path)) {                                                \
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
        if (fault_open_fails(AT_FDCWD, path)) {                                              \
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
        if (fault_open_fails(AT_FDCWD, path)) {                                              \
            errno = fault.error;                                                             \
            return NULL;                                                                     \
        }                                                                                    \
        FILE *(*real)(const char *, const char *) = fault_next(#name);                       \
        return real(path, how);                                                              \
    }

FAULT_FOPEN(fopen)
FAULT_FOPEN(fopen64)

/* openat2 has no C library function: the programs make it with syscall(),
 * whose every other use is passed on with the six arguments a system call
 * can take (reading more than the caller gave is what syscall() itself
 * does). */
long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (int i = 0; i < 6; i++)
        a[i] = va_arg(ap, long);
    va_end(ap);
#ifdef SYS_openat2
    if (number == SYS_openat2 && fault_open_fails((int)a[0], (const char *)a[1])) {
        errno = fault.error;
        return -1;
    }
#endif
    static long (*_Atomic real)(long, ...);
    if (!atomic_load(&real))
        atomic_store(&real, (long (*)(long, ...))fault_next("syscall"));
    return atomic_load(&real)(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

int unlink(const char *path)
{
    if (fault_path_fails(FAULT_UNLINK, AT_FDCWD, path)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(const char *) = fault_next("unlink");
    return real(path);
}

int unlinkat(int dir_fd, const char *path, int flags)
{
    if (fault_path_fails(FAULT_UNLINK, dir_fd, path)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(int, const char *, int) = fault_next("unlinkat");
    return real(dir_fd, path, flags);
}

int remove(const char *path)
{
    if (fault_path_fails(FAULT_UNLINK, AT_FDCWD, path)) {
        errno = fault.error;
        return -1;
    }
    int (*real)(const char *) = fault_next("remove");
    return real(path);
}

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
