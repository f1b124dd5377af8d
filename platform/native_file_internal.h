/* What the pieces of platform/native_file share among themselves: the
 * descriptor I/O (native_file_io), identity (native_identity), resolution
 * beneath the installation (native_beneath), the named operations
 * (native_names), trees (native_tree) and the lock (native_lock). It is
 * their interface to each other, not one for callers: everyone else uses
 * platform/native_file.h. */
#ifndef BRINDLECOT_PLATFORM_NATIVE_FILE_INTERNAL_H
#define BRINDLECOT_PLATFORM_NATIVE_FILE_INTERNAL_H

#include "platform/native_file.h"

#include <sys/stat.h>
#include <sys/types.h>

/* How often a call that a signal interrupts is made again: FUSE and NFS
 * can interrupt any call, and a few more tries see it through, but one
 * that is interrupted every time would never end. */
#define NATIVE_INTERRUPT_TRIES 64

/* 1 when a call that just failed is to be made again: it was interrupted
 * (EINTR), no stop signal is pending (platform/signals) and *tries, counted
 * up here, has not reached NATIVE_INTERRUPT_TRIES. 0 otherwise, errno left
 * as it is: a pending stop ends the retry with EINTR, so the run reaches
 * its next checkpoint instead of waiting on a call that may not end. */
int native_retry_interrupted(int *tries);

/* 1, errno EINTR, when a stop signal is pending: a loop that tries again
 * for another cause (a name that keeps being taken, a lease) ends there. */
int native_stop_pending(void);

/* fd's exclusive lock (flock), taken without waiting, an interrupted try
 * made again as native_retry_interrupted says; EWOULDBLOCK when another
 * open holds it (native_lock). 0, or -1. */
int native_lock_now(int fd);

/* The calls that change a directory or flush a file, retried when a
 * signal interrupts them (native_file_io). 0, or -1 with errno. */
int native_mkdirat(int dir_fd, const char *name, mode_t mode);
int native_unlinkat(int dir_fd, const char *name, int flags);
int native_renameat(int from_dir, const char *from, int to_dir, const char *to);
int native_fsync(int fd);

/* The stat identity of a regular file; 0 (EINVAL) for anything else
 * (native_identity). */
int native_regular_identity(const struct stat *st, NativeFileIdentity *id);

/* Resolution beneath the trusted directory (native_beneath). */

/* 1 when relative is a path of plain names: no empty, "." or ".."
 * component, no leading '/'. */
int native_relative_is_plain(const char *relative);

/* One name opened in dir_fd, a symbolic link there refused with ELOOP. */
int native_open_name(int dir_fd, const char *name, int flags, mode_t mode);

/* relative below dir_fd, never leaving it nor passing a symbolic link (the
 * last name included). */
int native_open_relative(int dir_fd, const char *relative, int flags, mode_t mode);

/* The directory dirs below dir_fd (plain names, "" for dir_fd itself). */
int native_open_beneath(int dir_fd, const char *dirs);

/* The directory that holds relative's last name, opened beneath base, and
 * that name in *name; base itself when relative has one component, so the
 * caller closes it with native_close_parent. */
int native_open_parent(int base, const char *relative, const char **name);
void native_close_parent(int parent, int base);

/* What is resolved beneath the trusted directory: a negative result is a
 * failure, errno telling why. */
typedef int (*NativeBeneathOp)(int base, const char *relative, void *user);

/* op on native_path's relative part, beneath the kept descriptor of its
 * first dir_length bytes. */
int native_beneath(const char *native_path, size_t dir_length, NativeBeneathOp op, void *user);

/* 1 when relative names an entry below the trusted directory; else EINVAL. */
int native_names_entry(const char *relative);

/* 1 when relative is the trusted directory itself or an entry below it. */
int native_names_directory(const char *relative);

/* What is done to a name in the directory that holds it. */
typedef int (*NativeNameOp)(int parent, const char *name, void *user);

/* op on relative's last name, in its directory opened beneath base. */
int native_at_name(int base, const char *relative, NativeNameOp op, void *user);

/* How often a name is cleared for a file made anew: something that keeps
 * coming back there is not the publisher's to fight. */
#define NATIVE_CREATE_TRIES 8

#endif
