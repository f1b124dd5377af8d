#include "publish/skipped_links.h"

#include "engine/helpers.h"
#include "publish/publish_log.h"

#include <SDL.h>

void skipped_links_init(SkippedLinks *links, const char *game_dir)
{
    SDL_zerop(links);
    links->game_dir = game_dir;
}

/* The slot holding path, or the empty one where it belongs. */
static char **skipped_links_slot(char **slots, size_t capacity, const char *path)
{
    size_t i = (size_t)SDL_crc32(0, path, SDL_strlen(path)) & (capacity - 1);
    while (slots[i] && SDL_strcmp(slots[i], path) != 0)
        i = (i + 1) & (capacity - 1);
    return &slots[i];
}

/* Room for one more path at most half full, so a probe stays short with
 * thousands of links. 0 when memory ran out. */
static int skipped_links_make_room(SkippedLinks *links)
{
    if (2 * (links->count + 1) <= links->capacity)
        return 1;
    size_t capacity = links->capacity ? 2 * links->capacity : 64;
    char **slots = (char **)SDL_calloc(capacity, sizeof *slots);
    if (!slots)
        return 0;
    for (size_t i = 0; i < links->capacity; i++)
        if (links->slots[i])
            *skipped_links_slot(slots, capacity, links->slots[i]) = links->slots[i];
    SDL_free(links->slots);
    links->slots = slots;
    links->capacity = capacity;
    return 1;
}

static void skipped_links_lose(SkippedLinks *links)
{
    if (!links->lost)
        report_out_of_memory();
    links->lost = 1;
}

void skipped_links_note(void *user, const char *path)
{
    SkippedLinks *links = (SkippedLinks *)user;
    size_t n = SDL_strlen(links->game_dir);
    if (SDL_strncmp(path, links->game_dir, n) != 0 || path[n] != '/')
        return;
    if (!skipped_links_make_room(links)) {
        skipped_links_lose(links);
        return;
    }
    char **slot = skipped_links_slot(links->slots, links->capacity, path);
    if (*slot)
        return; /* another walk met it first */
    *slot = SDL_strdup(path);
    if (!*slot) {
        skipped_links_lose(links);
        return;
    }
    if (links->count < SKIPPED_LINKS_NAMED)
        links->first[links->count] = *slot;
    links->count++;
}

void skipped_links_observe(TreeWalkOptions *options, SkippedLinks *links)
{
    if (!links)
        return;
    options->skipped_link = skipped_links_note;
    options->skipped_link_user = links;
}

/* "'a', 'b', ... and N more"; NULL when out of memory. */
static char *skipped_links_names(const SkippedLinks *links)
{
    size_t named = SDL_min(links->count, (size_t)SKIPPED_LINKS_NAMED);
    char *list = NULL;
    for (size_t i = 0; i < named; i++) {
        char *quoted = alloc_printf("'%s'", links->first[i]);
        int added = quoted && text_list_add(&list, quoted);
        SDL_free(quoted);
        if (!added) {
            SDL_free(list);
            return NULL;
        }
    }
    if (named == links->count)
        return list;
    char *more = alloc_printf("%s and %lu more", list, (unsigned long)(links->count - named));
    SDL_free(list);
    return more;
}

void skipped_links_report(const SkippedLinks *links)
{
    if (links->count == 0 && !links->lost)
        return;
    char *names = links->count ? skipped_links_names(links) : SDL_strdup("");
    if (!names) {
        report_out_of_memory();
        return;
    }
    /* Links lost to a lack of memory were met all the same. */
    unsigned long shown = (unsigned long)(links->count ? links->count : 1);
    int one = shown == 1 && !links->lost;
    publish_log_warn("Skipped %s%lu symbolic link%s in the game '%s': %s left out of every "
                     "package, as a link is never followed; to package what %s to, put the "
                     "file or directory itself in %s place%s%s",
                     links->lost ? "at least " : "", shown, one ? "" : "s", links->game_dir,
                     one ? "it was" : "they were", one ? "it points" : "they point",
                     one ? "its" : "their", *names ? ": " : "", names);
    SDL_free(names);
}

void skipped_links_free(SkippedLinks *links)
{
    for (size_t i = 0; i < links->capacity; i++)
        SDL_free(links->slots[i]);
    SDL_free(links->slots);
    SDL_zerop(links);
}
