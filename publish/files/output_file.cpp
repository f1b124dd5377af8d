#include "publish/files/output_file.h"

#include "engine/helpers.h"
#include "engine/native_path.h"
#include "platform/native_file.h"
#include "publish/publish_log.h"

#include <SDL.h>

#include <errno.h>
#include <string.h>

void output_log_failure(const OutputText *text, const char *path, const char *cause)
{
    publish_log_error("%s'%s'%s: %s", text->before, path, text->after, cause);
}

char *output_native_path(const char *path, size_t *dir_length)
{
    char *native = fs_native_write_path(path, dir_length);
    if (native)
        return native;
    if (errno == ENOMEM)
        report_out_of_memory();
    else
        publish_log_error("Refusing the path '%s': a path in the installation has no '.' or "
                          "'..' component and no ':' or '\\'",
                          path);
    return NULL;
}

const char *output_native_cause(int error)
{
    switch (error) {
    case ELOOP:
        return "it is a symbolic link, or one is on its way, and the publisher never writes "
               "through one";
    case EMLINK:
        return "it has another name (a hard link), so writing it would change a file elsewhere";
    case EINVAL:
        return "it is not a regular file";
    case ESTALE:
        return "another file was put in its place while it was written, and the publisher "
               "gives a name only to the file it wrote";
    case EEXIST:
        return "something else keeps being put at its name";
    default:
        return strerror(error);
    }
}

/* What stands at a temporary name a try could not make, in words, or
 * NULL when nothing does (the cause is then not at that name). */
static const char *output_obstacle(const char *temp, int error)
{
    size_t dir_length = 0;
    char *native = fs_native_write_path(temp, &dir_length);
    NativeFileInfo info;
    int there = native && native_file_lstat(native, &info);
    SDL_free(native);
    if (!there)
        return NULL;
    switch (info.type) {
    case NATIVE_FILE_DIRECTORY:
        return "a directory";
    case NATIVE_FILE_REGULAR:
        return error == EBUSY ? "the temporary file of a run still writing it"
                              : "a file this user may not remove (another user's, say)";
    case NATIVE_FILE_LINK:
        return "a symbolic link this user may not remove";
    default:
        return "a pipe, a socket or a device";
    }
}

/* One try of the line below: the name, what stood there, the error. */
static int output_add_try(char **said, const char *path, int attempt, int error)
{
    char *temp = out_file_temp_path(path, attempt);
    const char *obstacle = temp && out_file_temp_blocked(error) ? output_obstacle(temp, error)
                                                                 : NULL;
    char *one = !temp       ? NULL
                : obstacle ? alloc_printf("'%s': %s stands there (%s)", temp, obstacle,
                                          output_native_cause(error))
                           : alloc_printf("'%s': %s", temp, output_native_cause(error));
    int ok = one && text_list_join(said, "; ", one);
    SDL_free(one);
    SDL_free(temp);
    return ok;
}

/* The line before a result's open_failed line when more than its first
 * temporary name was tried, or something stood at the one tried: each
 * name, what stood there and the error it gave; "every name taken" only
 * when each was. The open_failed line then gives the error that ended the
 * tries. */
static void output_log_tries(const char *path, const OutFileTries *tries)
{
    if (tries->count == 0 ||
        (tries->count == 1 && !out_file_temp_blocked(tries->error[0])))
        return;
    int every_taken = tries->count == OUT_FILE_TEMP_TRIES;
    char *said = NULL;
    for (int i = 0; i < tries->count; i++) {
        every_taken = every_taken && out_file_temp_blocked(tries->error[i]);
        if (!output_add_try(&said, path, i, tries->error[i])) {
            SDL_free(said);
            report_out_of_memory();
            return;
        }
    }
    if (every_taken)
        publish_log_error("Can't make the temporary file that '%s' is written as: something "
                          "stands at every one of the %d names tried: %s",
                          path, tries->count, said);
    else
        publish_log_error("Can't make the temporary file that '%s' is written as: %s", path,
                          said);
    SDL_free(said);
}

/* 1 when the last name of path fits the file system of its directory,
 * whose limit is name_max (0: unknown); else 0 after the open_failed line
 * with the limit, so that nothing is written (or fetched) only for the
 * rename to refuse it. */
static int output_name_fits(const char *path, long name_max, const OutputTexts *texts)
{
    const char *slash = SDL_strrchr(path, '/');
    size_t length = SDL_strlen(slash ? slash + 1 : path);
    if (name_max <= 0 || length <= (size_t)name_max)
        return 1;
    char *cause = alloc_printf("its name is %u bytes long, and the file system there takes "
                               "names of at most %ld bytes (File name too long)",
                               (unsigned)length, name_max);
    if (!cause) {
        report_out_of_memory();
        return 0;
    }
    output_log_failure(&texts->open_failed, path, cause);
    SDL_free(cause);
    return 0;
}

static long output_prepare_directory_of(const char *path);

/* A result's temporary opened, or NULL after the lines that say why: a
 * directory at its name (which would only refuse the rename once the
 * whole file is written), a name too long for its directory, or what each
 * temporary name tried gave. */
static OutFile *output_open_result_file(const char *path, const OutputTexts *texts)
{
    char *native = output_native_path(path, NULL);
    if (!native)
        return NULL;
    NativeFileInfo info;
    int directory = native_file_lstat(native, &info) && info.type == NATIVE_FILE_DIRECTORY;
    SDL_free(native);
    if (directory) {
        output_log_failure(&texts->open_failed, path, "it is a directory");
        return NULL;
    }
    if (!output_name_fits(path, output_prepare_directory_of(path), texts))
        return NULL;
    OutFileTries tries;
    OutFile *f = out_file_open_result(path, &tries);
    if (f)
        return f;
    int error = errno;
    if (error == ENOMEM) {
        report_out_of_memory();
        return NULL;
    }
    output_log_tries(path, &tries);
    output_log_failure(&texts->open_failed, path, output_native_cause(error));
    return NULL;
}

/* path opened as how says, or NULL after one line: the path refused, or
 * the open's failure in open_failed's words. */
static OutFile *output_open_as(const char *path, OutFileHow how, const OutputTexts *texts)
{
    if (how == OUT_FILE_RESULT)
        return output_open_result_file(path, texts);
    char *native = output_native_path(path, NULL);
    if (!native)
        return NULL;
    SDL_free(native);
    OutFile *f = out_file_open(path, how);
    if (f)
        return f;
    if (errno == ENOMEM)
        report_out_of_memory();
    else
        output_log_failure(&texts->open_failed, path, output_native_cause(errno));
    return NULL;
}

OutFile *output_open(const char *path, const OutputTexts *texts)
{
    return output_open_as(path, OUT_FILE_NEW, texts);
}

OutFile *output_open_result(const char *path, const OutputTexts *texts)
{
    return output_open_as(path, OUT_FILE_RESULT, texts);
}

OutFile *output_open_existing(const char *path, const OutputTexts *texts)
{
    return output_open_as(path, OUT_FILE_MODIFY, texts);
}

int output_write(OutFile *f, const char *path, const void *data, size_t length,
                 const OutputTexts *texts)
{
    if (out_file_write(f, data, length))
        return 1;
    output_log_failure(&texts->write_failed, path, output_native_cause(errno));
    return 0;
}

int output_close(OutFile *f, const char *path, const OutputTexts *texts)
{
    if (out_file_close(f))
        return 1;
    output_log_failure(&texts->close_failed, path, output_native_cause(errno));
    return 0;
}

/* A dropped result whose temporary stayed is said, with its cause: the
 * writer's line told why the result failed, not what it left. */
static void output_drop(OutFile *f)
{
    char *temp = f->how == OUT_FILE_RESULT ? SDL_strdup(f->native + f->dir_length + 1) : NULL;
    char *path = temp ? SDL_strdup(f->path) : NULL;
    if (!out_file_abandon(f) && temp && path)
        publish_log_error("Couldn't remove '%s', the unfinished temporary file of '%s': %s; "
                          "the next run that writes there removes it",
                          temp, path, output_native_cause(errno));
    SDL_free(temp);
    SDL_free(path);
}

int output_finish(OutFile *f, int keep)
{
    if (keep)
        return out_file_close(f);
    output_drop(f);
    return 0;
}

void output_abandon(OutFile *f)
{
    int saved = errno;
    output_drop(f);
    errno = saved;
}

int output_write_file(const char *path, const void *data, size_t length,
                      const OutputTexts *texts)
{
    OutFile *f = output_open(path, texts);
    if (!f)
        return 0;
    if (!output_write(f, path, data, length, texts)) {
        output_abandon(f);
        return 0;
    }
    return output_close(f, path, texts);
}

int output_remove(const char *path)
{
    size_t dir_length = 0;
    char *native = fs_native_write_path(path, &dir_length);
    /* A name that is not there costs no open: most of the names a build
     * clears are not. */
    NativeFileInfo info;
    int absent = native && !native_file_lstat(native, &info) && errno == ENOENT;
    int ok = native && (absent || native_entry_remove(native, dir_length) || errno == ENOENT);
    int saved = errno;
    SDL_free(native);
    errno = ok ? 0 : saved;
    return ok;
}

/* What a stop's clean-up did: the results whose temporaries went, and
 * those left, each with its cause. */
typedef struct OutputDiscard {
    char *removed;
    char *left;
    int lost; /* memory ran out: the account is short */
} OutputDiscard;

static void output_discarded(void *account, const char *path, const char *temp, int error)
{
    OutputDiscard *d = (OutputDiscard *)account;
    if (!error) {
        d->lost |= !text_list_add(&d->removed, path);
        return;
    }
    char *phrase = alloc_printf("left the unfinished %s as %s (%s; the next run removes it)",
                                path, temp, output_native_cause(error));
    d->lost |= !phrase || !text_list_join(&d->left, "; ", phrase);
    SDL_free(phrase);
}

char *output_discard_unfinished(char **left, int *lost)
{
    OutputDiscard d = {NULL, NULL, 0};
    out_file_discard_unfinished(output_discarded, &d);
    *left = d.left;
    *lost = d.lost;
    return d.removed;
}

/* The directories this run has written results in, each swept once
 * however many results go there, with the longest name their file system
 * takes. Results are opened on the main thread. */
typedef struct OutputDirectory {
    char *native;
    long name_max; /* 0: unknown */
} OutputDirectory;

static OutputDirectory *output_dirs;
static size_t output_dir_count;

/* The record of native_dir, or NULL when this run has not met it. */
static const OutputDirectory *output_known_directory(const char *native_dir)
{
    for (size_t i = 0; i < output_dir_count; i++)
        if (SDL_strcmp(output_dirs[i].native, native_dir) == 0)
            return &output_dirs[i];
    return NULL;
}

/* native_dir noted as met; out of memory it is not, and is swept again
 * next time: a listing more, which leaves this run's own temporaries,
 * held as they are, alone. */
static void output_note_directory(const char *native_dir, long name_max)
{
    char *copy = SDL_strdup(native_dir);
    OutputDirectory *grown =
        copy ? (OutputDirectory *)SDL_realloc(output_dirs, (output_dir_count + 1) * sizeof *grown)
             : NULL;
    if (!grown) {
        SDL_free(copy);
        return;
    }
    output_dirs = grown;
    output_dirs[output_dir_count].native = copy;
    output_dirs[output_dir_count++].name_max = name_max;
}

/* A sweep of one directory: where it is, and what went. */
typedef struct OutputSweep {
    const char *dir;        /* write directory, "" for its top */
    const char *native_dir; /* the same, natively */
    size_t dir_length;
    char *removed; /* the names removed, joined by ", " */
} OutputSweep;

/* One name of the directory being swept. Whether a temporary's run still
 * goes is its lock's to tell, held from its creation to its rename or
 * removal: a process id may be another pid namespace's, or reused. This
 * process's own temporaries are held too, so a second sweep leaves them. */
static int output_stale_visit(void *sweep_of, const char *name)
{
    OutputSweep *sweep = (OutputSweep *)sweep_of;
    if (out_file_temp_owner(name) == 0)
        return 1;
    char *native = alloc_printf("%s/%s", sweep->native_dir, name);
    char *shown = *sweep->dir ? alloc_printf("%s/%s", sweep->dir, name) : SDL_strdup(name);
    if (native && shown && native_file_remove_unheld(native, sweep->dir_length))
        text_list_add(&sweep->removed, shown);
    SDL_free(native);
    SDL_free(shown);
    return 1;
}

/* Sweeps the directory dir (write directory) whose native path is
 * native_dir, unless this run met it already; the names removed, or
 * NULL. *name_max gets the longest name its file system takes. */
static char *output_sweep(const char *dir, const char *native_dir, size_t dir_length,
                          long *name_max)
{
    const OutputDirectory *known = output_known_directory(native_dir);
    if (known) {
        *name_max = known->name_max;
        return NULL;
    }
    OutputSweep sweep = {dir, native_dir, dir_length, NULL};
    native_list_directory_beneath(native_dir, dir_length, output_stale_visit, &sweep, name_max);
    output_note_directory(native_dir, *name_max);
    return sweep.removed;
}

char *output_remove_stale(const char *dir)
{
    size_t dir_length = 0;
    long name_max;
    char *native = output_native_path(dir, &dir_length);
    char *removed = native ? output_sweep(dir, native, dir_length, &name_max) : NULL;
    SDL_free(native);
    return removed;
}

/* Sweeps the directory the file path (write directory) goes in, once a
 * run, with a line naming what went, and gives the longest name its file
 * system takes (0: unknown). */
static long output_prepare_directory_of(const char *path)
{
    size_t dir_length = 0;
    char *native = fs_native_write_path(path, &dir_length);
    if (!native)
        return 0; /* the open says why */
    char *slash = SDL_strrchr(native + dir_length, '/');
    *slash = '\0';
    /* The directory as the user knows it: "" for the installation's top. */
    const char *dir = slash > native + dir_length ? native + dir_length + 1 : "";
    long name_max = 0;
    char *removed = output_sweep(dir, native, dir_length, &name_max);
    if (removed)
        publish_log_info("Removed unfinished files left by a run that was stopped: %s",
                         removed);
    SDL_free(removed);
    SDL_free(native);
    return name_max;
}
