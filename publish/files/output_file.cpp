#include "publish/files/output_file.h"

#include "engine/helpers.h"
#include "engine/native_path.h"
#include "platform/native_file.h"
#include "platform/process.h"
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

/* What stands at a temporary name the open could not make, in words, or
 * NULL when nothing does (the cause is then not at that name). */
static const char *output_obstacle(const char *temp)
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
        return "a file this user may not remove (another user's, say)";
    case NATIVE_FILE_LINK:
        return "a symbolic link this user may not remove";
    default:
        return "a pipe, a socket or a device";
    }
}

/* The line before a result's open_failed line when something stood at
 * its temporary name: the open_failed line names the result, whose name
 * is fine. The other names tried are told of when the last one was taken
 * too. */
static void output_log_blocked_temporary(const char *path, int error)
{
    if (!out_file_temp_blocked(error))
        return;
    char *temp = out_file_temp_path(path, 0);
    char *last = out_file_temp_path(path, OUT_FILE_TEMP_TRIES - 1);
    const char *obstacle = temp ? output_obstacle(temp) : NULL;
    int all_taken = last && output_obstacle(last);
    if (obstacle && all_taken)
        publish_log_error("Can't make the temporary file '%s' that '%s' is written as: %s "
                          "stands there (%s), and something at each of the %d other names "
                          "tried beside it",
                          temp, path, obstacle, output_native_cause(error),
                          OUT_FILE_TEMP_TRIES - 1);
    else if (obstacle)
        publish_log_error("Can't make the temporary file '%s' that '%s' is written as: %s "
                          "stands there (%s)",
                          temp, path, obstacle, output_native_cause(error));
    SDL_free(temp);
    SDL_free(last);
}

/* path opened as how says, or NULL after one line: the path refused, a
 * directory at a result's name (which would only refuse the rename once
 * the whole file is written), or the open's failure in open_failed's
 * words. */
static OutFile *output_open_as(const char *path, OutFileHow how, const OutputTexts *texts)
{
    char *native = output_native_path(path, NULL);
    if (!native)
        return NULL;
    NativeFileInfo info;
    int directory = how == OUT_FILE_RESULT && native_file_lstat(native, &info) &&
                    info.type == NATIVE_FILE_DIRECTORY;
    SDL_free(native);
    if (directory) {
        output_log_failure(&texts->open_failed, path, "it is a directory");
        return NULL;
    }
    if (how == OUT_FILE_RESULT)
        output_sweep_directory_of(path);
    OutFile *f = out_file_open(path, how);
    if (f)
        return f;
    int error = errno;
    if (error == ENOMEM) {
        report_out_of_memory();
        return NULL;
    }
    if (how == OUT_FILE_RESULT)
        output_log_blocked_temporary(path, error);
    output_log_failure(&texts->open_failed, path, output_native_cause(error));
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

int output_finish(OutFile *f, int keep)
{
    if (keep)
        return out_file_close(f);
    out_file_abandon(f);
    return 0;
}

void output_abandon(OutFile *f)
{
    out_file_abandon(f);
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

/* Each removed temporary's final name, in a list. */
static void output_discarded(void *list, const char *path)
{
    text_list_add((char **)list, path);
}

char *output_discard_unfinished(void)
{
    char *list = NULL;
    out_file_discard_unfinished(output_discarded, &list);
    return list;
}

/* The directories swept in this run (their native paths), so each is
 * listed once however many results go there. Results are opened on the
 * main thread. */
static char **output_swept;
static size_t output_swept_count;

/* 1 when native_dir was swept already; else it is noted as swept now. */
static int output_swept_before(const char *native_dir)
{
    for (size_t i = 0; i < output_swept_count; i++)
        if (SDL_strcmp(output_swept[i], native_dir) == 0)
            return 1;
    char *copy = SDL_strdup(native_dir);
    char **grown = copy ? (char **)SDL_realloc(output_swept,
                                               (output_swept_count + 1) * sizeof *grown)
                        : NULL;
    if (!grown) {
        SDL_free(copy);
        return 0; /* swept again next time: only a listing more */
    }
    output_swept = grown;
    output_swept[output_swept_count++] = copy;
    return 0;
}

/* A sweep of one directory: where it is, and what went. */
typedef struct OutputSweep {
    const char *dir;        /* write directory, "" for its top */
    const char *native_dir; /* the same, natively */
    size_t dir_length;
    char *removed; /* the names removed, joined by ", " */
} OutputSweep;

/* One name of the directory being swept. */
static int output_stale_visit(void *sweep_of, const char *name)
{
    OutputSweep *sweep = (OutputSweep *)sweep_of;
    long pid = out_file_temp_owner(name);
    /* A live owner (an icon or download run, which takes no lock) is still
     * writing it. This process's own pid is a dead one's that had it
     * before: a directory is swept before this process opens a result in
     * it. */
    if (pid == 0 || (pid != process_self_id() && process_is_running(pid)))
        return 1;
    char *native = alloc_printf("%s/%s", sweep->native_dir, name);
    char *shown = *sweep->dir ? alloc_printf("%s/%s", sweep->dir, name) : SDL_strdup(name);
    if (native && shown && native_file_remove(native, sweep->dir_length))
        text_list_add(&sweep->removed, shown);
    SDL_free(native);
    SDL_free(shown);
    return 1;
}

/* Sweeps the directory dir (write directory) whose native path is
 * native_dir, unless this run did already; the names removed, or NULL. */
static char *output_sweep(const char *dir, const char *native_dir, size_t dir_length)
{
    if (output_swept_before(native_dir))
        return NULL;
    OutputSweep sweep = {dir, native_dir, dir_length, NULL};
    native_file_list_directory(native_dir, output_stale_visit, &sweep);
    return sweep.removed;
}

char *output_remove_stale(const char *dir)
{
    size_t dir_length = 0;
    char *native = output_native_path(dir, &dir_length);
    char *removed = native ? output_sweep(dir, native, dir_length) : NULL;
    SDL_free(native);
    return removed;
}

void output_sweep_directory_of(const char *path)
{
    size_t dir_length = 0;
    char *native = fs_native_write_path(path, &dir_length);
    if (!native)
        return; /* the open says why */
    char *slash = SDL_strrchr(native + dir_length, '/');
    *slash = '\0';
    /* The directory as the user knows it: "" for the installation's top. */
    const char *dir = slash > native + dir_length ? native + dir_length + 1 : "";
    char *removed = output_sweep(dir, native, dir_length);
    if (removed)
        publish_log_info("Removed unfinished files left by a run that was stopped: %s",
                         removed);
    SDL_free(removed);
    SDL_free(native);
}
