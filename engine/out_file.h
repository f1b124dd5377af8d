/* The one way the programs write a file of the installation: the package,
 * its temporary, every file of a build tree, an icon file, a download, the
 * macOS program, the logs. The file is created (or, for a log, kept)
 * through platform/native_file, resolved beneath the installation without
 * following a link, and written only through the descriptor that gave, so
 * nothing put at its name later (a link, a second name of someone else's
 * file) ever sees a byte. PhysicsFS stays the reader.
 *
 * Paths are write-directory paths, as PhysicsFS takes them. Every function
 * that can fail returns 0 (NULL) with errno telling why; nothing here
 * logs, so each writer keeps its own message. */
#ifndef BRINDLECOT_ENGINE_OUT_FILE_H
#define BRINDLECOT_ENGINE_OUT_FILE_H

#include "platform/native_file.h"

#include <stddef.h>
#include <stdint.h>

/* What a result's temporary name carries between its name and the pid:
 * ".NAME" OUT_FILE_TEMP_MARK "PID", or ".NAME" OUT_FILE_TEMP_MARK "PID-N"
 * for the Nth other name tried when something that cannot be removed (a
 * directory, another user's file in a sticky directory) stands at the
 * first. */
#define OUT_FILE_TEMP_MARK ".brindlecot-tmp-"

/* How many temporary names a result tries before it fails: the pid is
 * easy to guess, so anyone who may write the directory can block a few. */
#define OUT_FILE_TEMP_TRIES 8

/* The most digits a temporary name's pid has: a pid is an int, and
 * 2147483647 has ten. The names are made with room for that many and read
 * back only when they hold no more. */
#define OUT_FILE_PID_DIGITS 10

/* The longest file name the file systems the programs write on take. A
 * NAME whose temporary name could pass it with some pid and counter gets
 * a shorter stem, the same for every pid: its first bytes, cut where a
 * UTF-8 character begins, "~" and 16 hex digits of a hash of the whole
 * NAME. So whether a result can be written never depends on the pid, and
 * two long names with the same start keep apart. */
#define OUT_FILE_NAME_MAX 255

typedef enum OutFileHow {
    /* Whatever stands at the name is removed, unfollowed and unopened, and
     * the file is made anew: a file of a build tree. */
    OUT_FILE_NEW,
    /* Made anew under ".NAME.brindlecot-tmp-PID" beside its name, which it
     * takes at out_file_close only when whole, on the disk, closed without
     * an error and still the file written: a package, an icon file, a
     * download. The temporary is held under a lock while it is written, so
     * that no sweep of unfinished files removes it. */
    OUT_FILE_RESULT,
    /* A regular file with no other name is emptied and rewritten in place
     * (someone may be following it); anything else there is replaced as
     * for OUT_FILE_NEW: a log. */
    OUT_FILE_REWRITE,
    /* As OUT_FILE_REWRITE, but what the file holds is kept and the writes
     * go after it. */
    OUT_FILE_APPEND,
    /* A regular file with no other name that must be there, kept, written
     * from its start (a few bytes patched); anything else is refused. */
    OUT_FILE_MODIFY
} OutFileHow;

typedef struct OutFile {
    int fd;
    OutFileHow how;
    char *path;        /* write-directory path of the name asked for */
    char *native;      /* native path written now: the temporary for a result */
    char *final;       /* a result's native name; NULL for the others */
    size_t dir_length; /* the trusted part of both native paths */
    uint64_t pos;      /* where the next write goes */
    uint64_t end;      /* end of the furthest byte written */
    uint64_t hinted;   /* a result's writeback started below this offset */
    NativeFileIdentity id; /* a result's temporary, as made */
    int left;          /* a result dropped whose temporary stayed: why (errno) */
    struct OutFile *next; /* the results still open, and those left */
} OutFile;

/* What a result's open met at each temporary name it tried, in order. */
typedef struct OutFileTries {
    int count;
    int error[OUT_FILE_TEMP_TRIES]; /* errno of each name's try */
} OutFileTries;

/* path opened as how says, mode 0666 under the umask for a file made
 * anew. A result whose temporary name holds what cannot be removed (a
 * directory, a file the user may not remove, the temporary of a run still
 * writing it) tries the next name, up to OUT_FILE_TEMP_TRIES of them, and
 * no more once a stop signal is pending. NULL with errno (a result's: that
 * of the last name tried, the error that ended the tries): EINVAL for a
 * path that may not become native (fs_native_write_path), the refusals of
 * platform/native_file (ELOOP for a link on the way, EISDIR...), ENOMEM. */
OutFile *out_file_open(const char *path, OutFileHow how);

/* out_file_open(path, OUT_FILE_RESULT), telling tries (when not NULL) what
 * each temporary name tried gave, so a failure can say what stood where. */
OutFile *out_file_open_result(const char *path, OutFileTries *tries);

/* All of length bytes at the file's position, which moves past them. 1/0.
 * A result's writeback is started each time 8 MiB more have been written,
 * so its flush at close has little left to wait for. */
int out_file_write(OutFile *f, const void *data, size_t length);

/* Gives the file the mode of a program (0755 under the umask) through its
 * own descriptor, so a result has it before it takes its name. 1/0. */
int out_file_set_executable(OutFile *f);

/* Moves the position (no system call: every write says where it goes). */
void out_file_seek(OutFile *f, uint64_t offset);
uint64_t out_file_tell(const OutFile *f);

/* Closes f, which is gone either way. A result is flushed to the disk and
 * closed, and takes its name only when both went well and its temporary
 * name is still the file written right before the rename, and its name is
 * after it (else ESTALE: what stands there is removed, unfollowed, and an
 * earlier file at the name stays wherever it still stands); the directory
 * is synced. So nothing stands at the name that a failed close may have
 * left short. 1/0. */
int out_file_close(OutFile *f);

/* Closes f without keeping it: a result's temporary file is removed and its
 * name left alone; any other file stays as far as it was written. 1 when
 * nothing of f is left behind; 0 when a result's temporary could not be
 * removed, errno telling why: it is then kept among the unfinished
 * results that out_file_discard_unfinished accounts for. errno is left as
 * it was otherwise, for the writer's own line. */
int out_file_abandon(OutFile *f);

/* path (a write-directory or native path) with its last name made this
 * process's temporary name of try attempt (0 for the first, up to
 * OUT_FILE_TEMP_TRIES - 1); NULL when memory ran out. */
char *out_file_temp_path(const char *path, int attempt);

/* 1 when error, from a result's out_file_open, is what something standing
 * at its temporary name (that could not be removed) gives, so that other
 * names were tried; 0 for a failure no other name would mend. */
int out_file_temp_blocked(int error);

/* The process id in name when it is a temporary name of a result (any
 * try, a stem shortened or not), else 0. */
long out_file_temp_owner(const char *name);

/* Told of each unfinished result: its name, its temporary's path (both
 * as out_file_open was given them) and 0 when the temporary was removed,
 * else the errno of its removal. */
typedef void (*OutFileDiscarded)(void *user, const char *path, const char *temp, int error);

/* Removes the temporary files of the results still open, and tries again
 * those an abandon could not remove, for a run that stops half-way; the
 * open files stay open. Each is told of once. */
void out_file_discard_unfinished(OutFileDiscarded discarded, void *user);

#endif
