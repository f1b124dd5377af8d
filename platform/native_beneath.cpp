#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__has_include)
#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#define NATIVE_HAVE_OPENAT2 1
#endif
#endif
#include <unistd.h>

#include <atomic>
#include <mutex>

int native_component_is_plain(const char *component, size_t length)
{
    return length > 0 &&
           !(component[0] == '.' && (length == 1 || (length == 2 && component[1] == '.')));
}

/* 1 when relative is a path of plain names: no empty, "." or ".."
 * component, no leading '/'. */
int native_relative_is_plain(const char *relative)
{
    const char *component = relative;
    for (const char *p = relative;; p++) {
        if (*p != '/' && *p != '\0')
            continue;
        if (!native_component_is_plain(component, (size_t)(p - component)))
            return 0;
        if (*p == '\0')
            return 1;
        component = p + 1;
    }
}

/* How often an open that the kernel answers "try again" is tried. */
#define NATIVE_AGAIN_TRIES 3

/* Set by the tests, to run the resolution that kernels without openat2
 * get. */
static std::atomic<int> native_openat2_off(0);

void native_beneath_use_openat2(int on)
{
    native_openat2_off.store(!on);
}

/* One name opened in dir_fd, a symbolic link there refused with ELOOP: the
 * system tells a link opened with O_NOFOLLOW and O_DIRECTORY as no
 * directory, and it is told here as openat2 tells it. */
int native_open_name(int dir_fd, const char *name, int flags, mode_t mode)
{
    int fd, tries = 0;
    do
        fd = openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && native_retry_interrupted(&tries));
    struct stat st;
    if (fd < 0 && errno == ENOTDIR && fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode))
        errno = ELOOP;
    return fd;
}

/* relative (plain names, or "" for dir_fd itself) opened below dir_fd one
 * component at a time, each directory on the way with O_NOFOLLOW, the last
 * name with flags. */
static int native_open_components(int dir_fd, const char *relative, int flags, mode_t mode)
{
    if (!*relative)
        return native_open_name(dir_fd, ".", flags, mode);
    int fd = dir_fd;
    const char *p = relative;
    for (;;) {
        const char *end = strchr(p, '/');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        char name[NAME_MAX + 1];
        int next = -1;
        if (n > NAME_MAX) {
            errno = ENAMETOOLONG;
        } else {
            memcpy(name, p, n);
            name[n] = '\0';
            next = end ? native_open_name(fd, name, O_RDONLY | O_DIRECTORY, 0)
                       : native_open_name(fd, name, flags, mode);
        }
        if (fd != dir_fd) {
            int saved = errno;
            close(fd);
            errno = saved;
        }
        if (next < 0 || !end)
            return next;
        fd = next;
        p = end + 1;
    }
}

/* relative below dir_fd, never leaving it nor passing a symbolic link (the
 * last name included): one call where the kernel has openat2 (and a
 * container lets it through), else one open per component. */
int native_open_relative(int dir_fd, const char *relative, int flags, mode_t mode)
{
#if defined(NATIVE_HAVE_OPENAT2) && defined(SYS_openat2)
    if (!native_openat2_off.load(std::memory_order_relaxed)) {
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = (uint64_t)(flags | O_CLOEXEC);
        /* openat2 refuses a mode where nothing is created. */
        if ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE)
            how.mode = mode;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
        /* EAGAIN is openat2's word for a race it could not rule out (a
         * rename on the way), worth a few more tries; a file held under a
         * lease answers a non-blocking open with it too, for as long as the
         * holder keeps it, so it is never tried for ever. */
        long fd;
        int tries = 0, interrupted = 0;
        do
            fd = syscall(SYS_openat2, dir_fd, *relative ? relative : ".", &how, sizeof how);
        while (fd < 0 && ((errno == EAGAIN && ++tries < NATIVE_AGAIN_TRIES) ||
                          native_retry_interrupted(&interrupted)));
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM))
            return (int)fd;
    }
#endif
    return native_open_components(dir_fd, relative, flags, mode);
}

/* The directory dirs below dir_fd (plain names, "" for dir_fd itself). */
int native_open_beneath(int dir_fd, const char *dirs)
{
    return native_open_relative(dir_fd, dirs, O_RDONLY | O_DIRECTORY, 0);
}

/* The directory that holds relative's last name, opened beneath base, and
 * that name in *name. base itself when relative has one component: the
 * caller closes what is not base. */
int native_open_parent(int base, const char *relative, const char **name)
{
    const char *slash = strrchr(relative, '/');
    *name = slash ? slash + 1 : relative;
    if (!slash)
        return base;
    char *dirs = strndup(relative, (size_t)(slash - relative));
    if (!dirs) {
        errno = ENOMEM;
        return -1;
    }
    int fd = native_open_beneath(base, dirs);
    int saved = errno;
    free(dirs);
    errno = saved;
    return fd;
}

void native_close_parent(int parent, int base)
{
    int saved = errno;
    if (parent >= 0 && parent != base)
        close(parent);
    errno = saved;
}

/* Descriptors of the trusted directories (the installation), opened once
 * each and kept for the process's life: resolving beneath one costs no
 * open of its own, on whatever thread. A descriptor replaced is never
 * closed, as another thread may still resolve through it. */
#define NATIVE_BASES 8

typedef struct NativeBase {
    char *dir;
    int fd;
} NativeBase;

static NativeBase native_bases[NATIVE_BASES];
static unsigned native_bases_next;
static std::mutex native_bases_lock;

/* The descriptor of the first dir_length bytes of native_path ("/" when
 * there are none); fresh opens it again, for a directory removed and made
 * anew since. */
static int native_base(const char *native_path, size_t dir_length, int fresh)
{
    std::lock_guard<std::mutex> hold(native_bases_lock);
    NativeBase *slot = NULL;
    for (NativeBase &b : native_bases) {
        if (b.dir && strlen(b.dir) == dir_length && memcmp(b.dir, native_path, dir_length) == 0) {
            if (!fresh)
                return b.fd;
            slot = &b;
        }
    }
    char *dir = strndup(native_path, dir_length);
    if (!dir) {
        errno = ENOMEM;
        return -1;
    }
    int fd, tries = 0;
    do
        fd = open(dir_length ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && native_retry_interrupted(&tries));
    if (fd < 0) {
        int saved = errno;
        free(dir);
        errno = saved;
        return -1;
    }
    if (!slot)
        slot = &native_bases[native_bases_next++ % NATIVE_BASES];
    free(slot->dir);
    slot->dir = dir;
    slot->fd = fd;
    return fd;
}

/* 1 when the directory base no longer has a name. */
static int native_base_gone(int base)
{
    struct stat st;
    return fstat(base, &st) == 0 && st.st_nlink == 0;
}

/* native_path's part after its first dir_length bytes and the '/' there;
 * NULL when native_path does not go on that way. */
static const char *native_relative(const char *native_path, size_t dir_length)
{
    if (strnlen(native_path, dir_length) < dir_length)
        return NULL;
    const char *rest = native_path + dir_length;
    if (*rest == '/')
        return rest + 1;
    return *rest ? NULL : rest;
}

/* op on native_path's relative part, beneath the descriptor of its
 * trusted directory, once more with a fresh descriptor when the kept one
 * names a directory removed since. */
int native_beneath(const char *native_path, size_t dir_length, NativeBeneathOp op,
                          void *user)
{
    const char *relative = native_relative(native_path, dir_length);
    if (!relative) {
        errno = EINVAL;
        return -1;
    }
    int base = native_base(native_path, dir_length, 0);
    if (base < 0)
        return -1;
    int result = op(base, relative, user);
    if (result < 0 && errno == ENOENT && native_base_gone(base)) {
        base = native_base(native_path, dir_length, 1);
        result = base < 0 ? -1 : op(base, relative, user);
    }
    return result;
}

/* 1 when relative names an entry below the trusted directory; else EINVAL. */
int native_names_entry(const char *relative)
{
    if (native_relative_is_plain(relative))
        return 1;
    errno = EINVAL;
    return 0;
}

/* 1 when relative is the trusted directory itself or an entry below it. */
int native_names_directory(const char *relative)
{
    return !*relative || native_names_entry(relative);
}

/* op on relative's last name, in its directory opened beneath base (base
 * itself for a name at the top). */
int native_at_name(int base, const char *relative, NativeNameOp op, void *user)
{
    if (!native_names_entry(relative))
        return -1;
    const char *name;
    int parent = native_open_parent(base, relative, &name);
    if (parent < 0)
        return -1;
    int rc = op(parent, name, user);
    native_close_parent(parent, base);
    return rc;
}
