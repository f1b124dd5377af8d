/*
 * Formats each publisher message at a level, appends it to the "Publish" log subsystem and drains
 * the queue at once; publish_walk_options hands the same line writer and out-of-memory report to
 * tree walks.
 */
#include "publish/publish_log.h"

#include "engine/helpers.h"

#include <SDL.h>
#include <physfs.h>

#include <stdio.h>

static void publish_log_v(LogLevel level, const char *fmt, va_list ap)
{
    char *text = alloc_vprintf(fmt, ap);
    // When formatting runs out of memory, the notice goes to standard output alone and the message
    // never reaches the log.
    if (!text) {
        puts("Out of memory!");
        return;
    }
    publish_log_line(level, text);
    SDL_free(text);
}

void publish_log_line(LogLevel level, const char *text)
{
    log_append("Publish", level, text);
    log_drain();
}

TreeWalkOptions publish_walk_options(unsigned flags)
{
    // The three trailing callbacks stay NULL, so skipped links go unreported here.
    TreeWalkOptions options = {flags, publish_log_line, report_out_of_memory, NULL, NULL, NULL};
    return options;
}

void publish_log_error(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    publish_log_v(LOG_LEVEL_ERROR, fmt, ap);
    va_end(ap);
}

void publish_log_warn(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    publish_log_v(LOG_LEVEL_WARN, fmt, ap);
    va_end(ap);
}

void publish_log_info(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    publish_log_v(LOG_LEVEL_INFO, fmt, ap);
    va_end(ap);
}

void report_out_of_memory(void)
{
    // Flushing on both sides sets the notice apart from buffered output.
    fflush(stdout);
    puts("\n\n\nOut of memory!\n\n\n");
    fflush(stdout);
    log_append("Publish", LOG_LEVEL_ERROR, "Out of memory!");
    log_drain();
}
