#include "engine/out_file.h"

#include "engine/native_path.h"
#include "platform/native.h"
#include "platform/native_file.h"
#include "platform/process.h"
#include "platform/signals.h"

#include <SDL.h>

#include <errno.h>

/* How much a result takes before its writeback is started: each package is
 * flushed once when it is closed, and that flush waits only for what is
 * still dirty then. */
#define OUT_FILE_WRITEBACK_STEP (8u << 20)

/* The results being written. Few are open at once (a package and the icon
 * that goes into it), so a list is enough. */
static OutFile *out_file_results;

static void out_file_free(OutFile *f)
{
    SDL_free(f->path);
    SDL_free(f->native);
    SDL_free(f->final);
    SDL_free(f);
}

/* What a temporary name may add to its stem at most: the leading '.', the
 * mark, the pid and "-N". */
#define OUT_FILE_TEMP_EXTRA (1 + sizeof OUT_FILE_TEMP_MARK - 1 + OUT_FILE_PID_DIGITS + 3)
/* A shortened stem ends in "~" and 16 hex digits. */
#define OUT_FILE_HASH_LENGTH 17

static uint64_t out_file_name_hash(const char *name)
{
    uint64_t hash = 14695981039346656037ull; /* FNV-1a */
    for (const unsigned char *p = (const unsigned char *)name; *p; p++)
        hash = (hash ^ *p) * 1099511628211ull;
    return hash;
}

/* How many of name's bytes the stem keeps, and whether it gets the hash:
 * the same for every pid and try. */
static size_t out_file_stem_length(const char *name, int *hashed)
{
    size_t length = SDL_strlen(name);
    *hashed = length + OUT_FILE_TEMP_EXTRA > OUT_FILE_NAME_MAX;
    if (!*hashed)
        return length;
    size_t cut = OUT_FILE_NAME_MAX - OUT_FILE_TEMP_EXTRA - OUT_FILE_HASH_LENGTH;
    while (cut > 0 && ((unsigned char)name[cut] & 0xC0) == 0x80)
        cut--; /* not inside a character */
    return cut;
}

char *out_file_temp_path(const char *path, int attempt)
{
    const char *slash = SDL_strrchr(path, '/');
    int dir_len = slash ? (int)(slash - path + 1) : 0;
    const char *name = path + dir_len;
    int hashed = 0;
    int stem = (int)out_file_stem_length(name, &hashed);
    char hash[OUT_FILE_HASH_LENGTH + 1] = "";
    if (hashed)
        SDL_snprintf(hash, sizeof hash, "~%016llx",
                     (unsigned long long)out_file_name_hash(name));
    char counter[8] = "";
    if (attempt > 0)
        SDL_snprintf(counter, sizeof counter, "-%d", attempt);
    char *temp = NULL;
    if (SDL_asprintf(&temp, "%.*s.%.*s%s" OUT_FILE_TEMP_MARK "%ld%s", dir_len, path, stem,
                     name, hash, process_self_id(), counter) < 0)
        return NULL;
    return temp;
}

/* The digits at *p, moved past them; -1 when there are none or more than
 * a pid has. */
static long out_file_digits(const char **p)
{
    long long value = 0;
    const char *start = *p;
    for (; **p >= '0' && **p <= '9'; (*p)++) {
        if (*p - start == OUT_FILE_PID_DIGITS)
            return -1;
        value = value * 10 + (**p - '0');
    }
    return *p == start || value > 0x7fffffffLL ? -1 : (long)value;
}

long out_file_temp_owner(const char *name)
{
    if (name[0] != '.')
        return 0;
    /* The last mark: a NAME may hold the mark itself. */
    const char *mark = NULL;
    for (const char *at = name; (at = SDL_strstr(at, OUT_FILE_TEMP_MARK)) != NULL; at++)
        mark = at;
    if (!mark || mark < name + 2) /* '.' and a stem of one byte at least */
        return 0;
    const char *p = mark + sizeof OUT_FILE_TEMP_MARK - 1;
    long pid = out_file_digits(&p);
    if (pid > 0 && *p == '-') {
        p++;
        if (out_file_digits(&p) <= 0)
            return 0;
    }
    return pid > 0 && *p == '\0' ? pid : 0;
}

/* f's names, natively; 0 with errno. */
static int out_file_name(OutFile *f, const char *path)
{
    f->path = SDL_strdup(path);
    f->native = fs_native_write_path(path, &f->dir_length);
    if (!f->path || !f->native) {
        if (f->path)
            return 0; /* errno from fs_native_write_path */
        errno = ENOMEM;
        return 0;
    }
    if (f->how != OUT_FILE_RESULT)
        return 1;
    f->final = f->native;
    f->native = out_file_temp_path(f->final, 0);
    if (!f->native)
        errno = ENOMEM;
    return f->native != NULL;
}

static int out_file_descriptor(OutFile *f)
{
    switch (f->how) {
    case OUT_FILE_NEW:
        return native_file_create(f->native, f->dir_length);
    case OUT_FILE_RESULT:
        return native_file_create_held(f->native, f->dir_length, &f->id);
    case OUT_FILE_REWRITE:
        return native_file_reuse(f->native, f->dir_length, NATIVE_REUSE_EMPTY);
    case OUT_FILE_APPEND:
        return native_file_reuse(f->native, f->dir_length, NATIVE_REUSE_KEEP);
    case OUT_FILE_MODIFY:
        return native_file_reuse(f->native, f->dir_length, NATIVE_REUSE_EXISTING);
    }
    errno = EINVAL;
    return -1;
}

/* A file kept from before is given the mode a new one gets, as a rewrite
 * always gave it; a new one has it already. The end of one appended to is
 * where its writes go. */
static int out_file_settle(OutFile *f)
{
    if (f->how != OUT_FILE_REWRITE && f->how != OUT_FILE_APPEND)
        return 1;
    NativeFileIdentity id;
    if (!native_file_stat_identity(f->fd, &id))
        return 0;
    if (f->how == OUT_FILE_APPEND)
        f->pos = f->end = id.size;
    native_set_mode_of(f->fd, NATIVE_MODE_FILE);
    return 1;
}

/* A directory, a file this user may not remove (another user's, in a
 * sticky directory), the temporary of a run still writing it, a name kept
 * taken: none stands at another name. */
int out_file_temp_blocked(int error)
{
    return error == EISDIR || error == EPERM || error == EACCES || error == EEXIST ||
           error == EBUSY || error == ENOTEMPTY;
}

/* A result's descriptor at its first temporary name that can be made; -1
 * with the errno that ended the tries when none could. Each try is noted
 * in tries. */
static int out_file_result_descriptor(OutFile *f, OutFileTries *tries)
{
    int fd = -1;
    tries->count = 0;
    for (int attempt = 0; attempt < OUT_FILE_TEMP_TRIES; attempt++) {
        if (attempt > 0) {
            if (!out_file_temp_blocked(errno) || signals_pending())
                break;
            char *next = out_file_temp_path(f->final, attempt);
            if (!next) {
                errno = ENOMEM;
                break;
            }
            SDL_free(f->native);
            f->native = next;
        }
        fd = out_file_descriptor(f);
        tries->error[tries->count++] = fd < 0 ? errno : 0;
        if (fd >= 0)
            break;
    }
    return fd;
}

/* f, a result made, joins the list of the results open. */
static void out_file_remember(OutFile *f)
{
    f->next = out_file_results;
    out_file_results = f;
}

static OutFile *out_file_open_as(const char *path, OutFileHow how, OutFileTries *tries)
{
    OutFile *f = (OutFile *)SDL_calloc(1, sizeof *f);
    if (!f) {
        errno = ENOMEM;
        return NULL;
    }
    f->how = how;
    f->fd = -1;
    OutFileTries own;
    if (!tries)
        tries = &own;
    tries->count = 0;
    if (out_file_name(f, path))
        f->fd = how == OUT_FILE_RESULT ? out_file_result_descriptor(f, tries)
                                       : out_file_descriptor(f);
    if (f->fd >= 0 && !out_file_settle(f)) {
        int saved = errno;
        native_file_close(f->fd);
        f->fd = -1;
        errno = saved;
    }
    if (f->fd < 0) {
        int saved = errno;
        out_file_free(f);
        errno = saved;
        return NULL;
    }
    if (how == OUT_FILE_RESULT)
        out_file_remember(f);
    return f;
}

OutFile *out_file_open(const char *path, OutFileHow how)
{
    return out_file_open_as(path, how, NULL);
}

OutFile *out_file_open_result(const char *path, OutFileTries *tries)
{
    return out_file_open_as(path, OUT_FILE_RESULT, tries);
}

/* Starts the writeback of what a result has above its last hint, once
 * enough has gathered. Writers seek back to patch bytes already written;
 * those pages wait for the flush at close. */
static void out_file_hint_writeback(OutFile *f)
{
    if (f->how != OUT_FILE_RESULT || f->end - f->hinted < OUT_FILE_WRITEBACK_STEP)
        return;
    native_file_start_writeback(f->fd, f->hinted, f->end - f->hinted);
    f->hinted = f->end;
}

int out_file_write(OutFile *f, const void *data, size_t length)
{
    if (!native_file_write_at(f->fd, data, length, f->pos))
        return 0;
    f->pos += length;
    if (f->pos > f->end)
        f->end = f->pos;
    out_file_hint_writeback(f);
    return 1;
}

int out_file_set_executable(OutFile *f)
{
    return native_set_mode_of(f->fd, NATIVE_MODE_EXECUTABLE);
}

void out_file_seek(OutFile *f, uint64_t offset)
{
    f->pos = offset;
}

uint64_t out_file_tell(const OutFile *f)
{
    return f->pos;
}

static void out_file_forget(OutFile *gone)
{
    for (OutFile **link = &out_file_results; *link; link = &(*link)->next) {
        if (*link == gone) {
            *link = gone->next;
            break;
        }
    }
}

/* A result whose close went well is named; its descriptor's lock is kept
 * by a second descriptor until then, so that no sweep takes the temporary
 * between the close and the rename. 1, or 0 with errno. */
static int out_file_close_and_name(OutFile *f)
{
    int held = native_file_duplicate(f->fd);
    if (held < 0)
        return 0;
    int ok = native_file_close(f->fd);
    f->fd = held;
    /* Named only while its temporary is still the file written. */
    return ok && native_file_publish(&f->id, f->native, f->final, f->dir_length);
}

/* Releases f; 1, or 0 with errno when the close or the result's steps
 * failed. keep 0 drops a result whatever its state. A result's temporary
 * that could not be removed stays in the list, with its cause in left
 * and in *left (else 0). */
static int out_file_end(OutFile *f, int keep, int *left)
{
    *left = 0;
    if (f->how != OUT_FILE_RESULT) {
        int ok = native_file_close(f->fd);
        int saved = errno;
        out_file_free(f);
        errno = saved;
        return ok;
    }
    out_file_forget(f);
    int ok = keep && native_file_sync(f->fd) && out_file_close_and_name(f);
    int saved = errno;
    if (!ok && !native_file_remove(f->native, f->dir_length) && errno != ENOENT)
        *left = errno;
    /* Only the lock's descriptor when the close above went well. */
    native_file_close(f->fd);
    if (*left) {
        f->left = *left;
        f->fd = -1;
        out_file_remember(f);
    } else {
        out_file_free(f);
    }
    errno = saved;
    return ok;
}

int out_file_close(OutFile *f)
{
    int left;
    return out_file_end(f, 1, &left);
}

int out_file_abandon(OutFile *f)
{
    int saved = errno, left;
    out_file_end(f, 0, &left);
    errno = left ? left : saved;
    return !left;
}

void out_file_discard_unfinished(OutFileDiscarded discarded, void *user)
{
    for (OutFile *f = out_file_results; f; f = f->next) {
        int gone = native_file_remove(f->native, f->dir_length) || errno == ENOENT;
        discarded(user, f->path, f->native + f->dir_length + 1, gone ? 0 : errno);
    }
}
