/*
 * Lists, empties and prunes directories through open descriptors, so each walk works relative to
 * an open directory instead of resolving full paths again. The public entries join native_dir with
 * a relative path and pass it to native_beneath together with an operation
 * (native_list_beneath_op, native_remove_below, native_prune_op), which receives a base descriptor
 * and the relative part. Removal goes depth first: native_remove_at stats without following links,
 * empties a directory through native_empty_directory, tells the visit callback and then unlinks
 * the entry. A NativeRemoval carries the callbacks and the relative path of the first entry that
 * failed, and errno is kept across every closedir and free.
 */
#include "platform/native_file.h"
#include "platform/native_file_internal.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

/* The next entry of dir other than "." and "..": NULL at the end (errno
 * 0) or on a failure (errno set). */
static struct dirent *native_next_entry(DIR *dir)
{
    struct dirent *d;
    // errno is cleared before every readdir because readdir returns NULL both at the end and on a
    // failure; only the errno left afterwards tells the two apart.
    while ((errno = 0, d = readdir(dir)) != NULL)
        if (strcmp(d->d_name, ".") != 0 && strcmp(d->d_name, "..") != 0)
            break;
    return d;
}

/* The directory open as fd, listed; fd is closed when it cannot be. */
static DIR *native_dir_stream(int fd)
{
    // A negative fd, such as a failed open passed straight in, gives NULL with that open's errno
    // untouched. When fdopendir fails, the descriptor is closed here with errno kept; on success
    // the stream owns it and closedir releases it.
    DIR *dir = fd >= 0 ? fdopendir(fd) : NULL;
    if (!dir && fd >= 0) {
        int saved = errno;
        close(fd);
        errno = saved;
    }
    return dir;
}

/* Every name of dir told to callback, dir closed: 1, 0 on a failure to
 * read, -1 when the callback stopped it. */
static int native_list_stream(DIR *dir, NativeListCallback callback, void *user)
{
    int result = 1;
    for (;;) {
        struct dirent *entry = native_next_entry(dir);
        // NULL with errno 0 is the normal end and leaves result at 1; a nonzero errno is a read
        // failure.
        if (!entry) {
            if (errno != 0)
                result = 0;
            break;
        }
        if (!callback(user, entry->d_name)) {
            result = -1;
            break;
        }
    }
    // errno is kept across closedir so that the cause of a read failure reaches the caller.
    int saved_errno = errno;
    closedir(dir);
    errno = saved_errno;
    return result;
}

int native_file_list_directory(const char *native_path, NativeListCallback callback, void *user)
{
    // This path is opened directly, not through native_beneath; a failed opendir returns 0 with
    // its errno.
    DIR *dir = opendir(native_path);
    if (!dir)
        return 0;
    return native_list_stream(dir, callback, user);
}

/* What native_list_directory_beneath hands its resolution. */
typedef struct NativeListing {
    NativeListCallback callback;
    void *user;
    // Receives fpathconf's name length limit for the listed directory, or 0 when it reports none
    // or fails.
    long *name_max;
} NativeListing;

static int native_list_beneath_op(int base, const char *relative, void *listing_of)
{
    const NativeListing *listing = (const NativeListing *)listing_of;
    // -2 means the path does not name a directory or could not be opened.
    // native_list_directory_beneath turns it into 0, apart from the listing's own 1, 0 and -1.
    if (!native_names_directory(relative))
        return -2;
    int fd = native_open_beneath(base, relative);
    if (fd < 0)
        return -2;
    /* Asked of the descriptor the listing needs anyway: one call more. */
    long max = fpathconf(fd, _PC_NAME_MAX);
    *listing->name_max = max > 0 ? max : 0;
    // From here the descriptor belongs to the stream: native_dir_stream closes it on failure, and
    // native_list_stream closes it when done.
    DIR *dir = native_dir_stream(fd);
    if (!dir)
        return -2;
    return native_list_stream(dir, listing->callback, listing->user);
}

int native_list_directory_beneath(const char *native_dir, size_t dir_length,
                                  NativeListCallback callback, void *user, long *name_max)
{
    // *name_max is zeroed before the resolution, so it holds 0 whenever the operation never
    // reaches fpathconf.
    NativeListing listing = {callback, user, name_max};
    *name_max = 0;
    int result = native_beneath(native_dir, dir_length, native_list_beneath_op, &listing);
    // A -2 from the operation becomes 0, so callers see 0 for a failure and -1 only for a listing
    // the callback stopped.
    return result == -2 ? 0 : result;
}

/* One walk of native_remove_tree: the failing entry's path is kept here. */
typedef struct NativeRemoval {
    NativeRemoveVisit visit;
    void *user;
    // The first failing relative path, made by strdup; whoever ends the walk owns it.
    char *failed;
} NativeRemoval;

static char *native_join(const char *relative, const char *name)
{
    // The +2 covers the '/' and the terminating NUL. An empty relative, the walk's root, gets no
    // slash: '' and 'a' give 'a', while 'a' and 'b' give 'a/b'.
    size_t length = strlen(relative) + strlen(name) + 2;
    char *joined = (char *)malloc(length);
    if (joined)
        snprintf(joined, length, "%s%s%s", relative, *relative ? "/" : "", name);
    return joined;
}

// Only the first failure is recorded, so the reported path is the first entry that failed. errno
// is kept across strdup, and the 0 lets callers return this result as their own failure.
static int native_remove_failed(NativeRemoval *r, const char *relative)
{
    int saved = errno;
    if (!r->failed)
        r->failed = strdup(relative);
    errno = saved;
    return 0;
}

static int native_remove_at(int dir_fd, const char *name, const char *relative,
                            NativeRemoval *r);

/* Removes everything in the directory dir_fd/name (relative names it). */
static int native_empty_directory(int dir_fd, const char *name, const char *relative,
                                  NativeRemoval *r)
{
    // O_NOFOLLOW refuses to enter a symbolic link at name, and O_DIRECTORY refuses anything that
    // is not a directory.
    DIR *dir = native_dir_stream(
        openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir)
        return native_remove_failed(r, relative);
    int ok = 1;
    struct dirent *d;
    // The walk stops at the first entry that fails; the stream's own descriptor is the parent for
    // each recursive removal.
    while (ok && (d = native_next_entry(dir)) != NULL) {
        char *inner = native_join(relative, d->d_name);
        if (!inner) {
            // A path that could not be built is reported as ENOMEM against this directory, since
            // the inner path does not exist.
            errno = ENOMEM;
            ok = native_remove_failed(r, relative);
            break;
        }
        ok = native_remove_at(dirfd(dir), d->d_name, inner, r);
        free(inner);
    }
    // errno is nonzero here only when readdir failed, because native_next_entry cleared it before
    // the last read.
    if (ok && errno != 0)
        ok = native_remove_failed(r, relative);
    int saved = errno;
    closedir(dir);
    errno = saved;
    return ok;
}

static int native_remove_at(int dir_fd, const char *name, const char *relative,
                            NativeRemoval *r)
{
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes a link count as itself, so removing it never touches its target.
    if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return native_remove_failed(r, relative);
    int is_directory = S_ISDIR(st.st_mode);
    // A directory is emptied first, so children are visited and removed before their parent.
    if (is_directory && !native_empty_directory(dir_fd, name, relative, r))
        return 0;
    NativeFileIdentity file;
    // The visit comes after emptying and before unlinking. It carries an identity only when
    // native_regular_identity accepts the stat; otherwise it gets NULL.
    if (r->visit)
        r->visit(r->user, relative, native_regular_identity(&st, &file) ? &file : NULL);
    if (native_unlinkat(dir_fd, name, is_directory ? AT_REMOVEDIR : 0) != 0)
        return native_remove_failed(r, relative);
    return 1;
}

/* native_dir/relative, to free with free(); NULL (ENOMEM) when memory ran
 * out. */
static char *native_below(const char *native_dir, const char *relative)
{
    // The +2 covers the '/' and the NUL: '/data' and 'saves' make '/data/saves'.
    size_t length = strlen(native_dir) + strlen(relative) + 2;
    char *native = (char *)malloc(length);
    if (native)
        snprintf(native, length, "%s/%s", native_dir, relative);
    else
        errno = ENOMEM;
    return native;
}

/* relative's last name removed with all below it, its directories
 * resolved beneath the installation's kept descriptor. */
static int native_remove_below(int base, const char *relative, void *removal)
{
    NativeRemoval *r = (NativeRemoval *)removal;
    // A relative path that native_relative_is_plain rejects fails with EINVAL and an empty failed
    // path, before anything is opened.
    if (!native_relative_is_plain(relative)) {
        errno = EINVAL;
        native_remove_failed(r, "");
        return -1;
    }
    const char *name;
    int parent = native_open_parent(base, relative, &name);
    struct stat st;
    int ok;
    // A target that is already gone (ENOENT) counts as removed. The root of the walk is named ''
    // in failed paths.
    if (parent < 0 || fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        ok = errno == ENOENT || native_remove_failed(r, ""); /* nothing there */
    else
        ok = native_remove_at(parent, name, "", r);
    native_close_parent(parent, base);
    return ok ? 0 : -1;
}

int native_remove_tree(const char *native_dir, const char *relative, NativeRemoveVisit visit,
                       void *user, char **failed)
{
    NativeRemoval r = {visit, user, NULL};
    char *native = native_below(native_dir, relative);
    // native_beneath gets the joined path and the length of its native_dir part; the removal
    // succeeds only when the operation returned 0.
    int ok = native && native_beneath(native, strlen(native_dir), native_remove_below, &r) == 0;
    if (!native)
        native_remove_failed(&r, "");
    int saved = errno;
    free(native);
    // The caller takes the failed path, to free with free(); when there is no slot for it, it is
    // freed here.
    if (failed)
        *failed = r.failed;
    else
        free(r.failed);
    errno = saved;
    return ok;
}

/* One native_prune_directory: what to keep, whom to tell. */
typedef struct NativePrune {
    NativeKeepEntry keep;
    NativeRemoveFailed failed;
    NativeRemoval removal;
} NativePrune;

/* Each entry of the open directory dir that is not kept, removed. */
static int native_prune_entries(DIR *dir, NativePrune *p)
{
    struct dirent *d;
    while ((d = native_next_entry(dir)) != NULL) {
        if (p->keep(p->removal.user, d->d_name))
            continue;
        // Each entry is passed by its bare name as its relative path, so failures are named
        // relative to the pruned directory.
        if (native_remove_at(dirfd(dir), d->d_name, d->d_name, &p->removal))
            continue;
        // Unlike native_remove_tree, pruning goes on after a failure. Each failure is reported
        // with its errno, and the recorded path is freed and reset because native_remove_failed
        // keeps only the first.
        if (p->failed)
            p->failed(p->removal.user, p->removal.failed, errno);
        free(p->removal.failed);
        p->removal.failed = NULL;
    }
    // errno 0 means the listing reached its end; any other value is readdir's failure.
    return errno == 0;
}

static int native_prune_op(int base, const char *relative, void *prune)
{
    if (!native_relative_is_plain(relative)) {
        errno = EINVAL;
        return -1;
    }
    DIR *dir = native_dir_stream(native_open_beneath(base, relative));
    // A directory that does not exist leaves nothing to prune, so it counts as success.
    if (!dir)
        return errno == ENOENT ? 0 : -1; /* nothing there */
    int ok = native_prune_entries(dir, (NativePrune *)prune);
    int saved = errno;
    closedir(dir);
    errno = saved;
    return ok ? 0 : -1;
}

int native_prune_directory(const char *native_dir, const char *relative, NativeKeepEntry keep,
                           NativeRemoveVisit visit, NativeRemoveFailed failed, void *user)
{
    NativePrune p = {keep, failed, {visit, user, NULL}};
    char *native = native_below(native_dir, relative);
    if (!native)
        return 0;
    int ok = native_beneath(native, strlen(native_dir), native_prune_op, &p) == 0;
    int saved = errno;
    free(native);
    errno = saved;
    return ok;
}
