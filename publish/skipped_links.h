/* The symbolic links a publish skipped in the game. A link is never
 * followed nor packaged, and each walk that meets one says so in an info
 * line, once per walk and platform: among a big game's lines they are
 * easily missed, and the run still ends well. So the publish counts the
 * game's distinct links, whichever walks met them, and says at its end in
 * one warning how many no package holds, naming the first few. */
#ifndef BRINDLECOT_PUBLISH_SKIPPED_LINKS_H
#define BRINDLECOT_PUBLISH_SKIPPED_LINKS_H

#include "engine/tree_walk.h"

#include <stddef.h>

/* How many links the warning names before "and N more". */
#define SKIPPED_LINKS_NAMED 5

typedef struct SkippedLinks {
    const char *game_dir; /* only links below it are the game's */
    char **slots;         /* a set of the paths met, open addressing */
    size_t capacity;      /* 0 or a power of two */
    size_t count;         /* distinct links met */
    const char *first[SKIPPED_LINKS_NAMED]; /* in the order met; point into slots */
    int lost;             /* memory ran out: count is a lower bound */
} SkippedLinks;

/* An empty count for the game at game_dir (a search path, as the walks
 * name it), which must outlive it. */
void skipped_links_init(SkippedLinks *links, const char *game_dir);

/* A TreeWalkOptions skipped_link observer; user is the SkippedLinks. A
 * link met again, by another walk, counts once; one outside the game (a
 * stub's, say) not at all. */
void skipped_links_note(void *user, const char *path);

/* Has the walk of options tell links of each symbolic link it skips; a
 * NULL links (a build made outside a publish) leaves options as they are.
 * Each walk of the game is given the count of the publish it serves, so
 * a link counts whichever walk meets it. */
void skipped_links_observe(TreeWalkOptions *options, SkippedLinks *links);

/* The warning, when any link was met; nothing otherwise. */
void skipped_links_report(const SkippedLinks *links);

void skipped_links_free(SkippedLinks *links);

#endif
