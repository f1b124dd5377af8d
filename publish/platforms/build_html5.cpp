/*
 * Builds the HTML5 site as a package tree under builds/. The tree holds the stub's web root,
 * copied as the tree itself, and a JavaScript loader made of a metadata header followed by the
 * stub's loader body. It also holds the staged game under gamedata, a JSON manifest of the staged
 * files and a favicon scaled from the game's icon. package_make_parts makes these parts in list
 * order, so the manifest walk finds gamedata already staged and the loader lands in the copied web
 * root. The manifest and loader go through an OutFile that is abandoned on any failure and takes
 * its name only on a successful close.
 */
#include "publish/platforms/build_html5.h"

#include "engine/game_metadata.h"
#include "engine/helpers.h"
#include "engine/text_escape.h"
#include "publish/archive/byte_io.h"
#include "publish/files/output_file.h"
#include "publish/images/image.h"
#include "publish/publish_log.h"
#include "publish/files/file_copy.h"
#include "publish/platforms/package.h"

#include <SDL.h>
#include <physfs.h>

#define HTML5_WEB_ROOT ".brindlecot/stubs/html5/stub"
#define HTML5_LOADER_BODY ".brindlecot/stubs/html5/brindlecot-html5-loader.js"
#define FAVICON_SIZE 512

static const char MANIFEST_OPEN[] = "{\n";
static const char MANIFEST_CLOSE[] = "\t\"\" : {}\n}\n";

/* State of one manifest walk. */
typedef struct ManifestJsonContext {
    const char *manifest_path; /* for messages */
    OutFile *out;              /* the open manifest */
} ManifestJsonContext;

// Each value is escaped for a single-quoted JavaScript string. All five escapes are attempted and
// all are freed even when one fails, and then NULL is returned. The icon is written with a leading
// '/'.
char *html5_loader_header(const char *gameid, const char *gametitle, const char *devtitle,
                          const char *version, const char *icon)
{
    const char *values[5] = {gameid, gametitle, devtitle, version, icon};
    char *escaped[5] = {NULL, NULL, NULL, NULL, NULL};
    char *header = NULL;
    int ok = 1;
    for (int i = 0; i < 5; i++)
        if (!(escaped[i] = js_string_escape(values[i])))
            ok = 0;
    if (ok)
        header = alloc_printf("var GBrindlecotGameId = '%s';\n"
                              "var GBrindlecotGameTitle = '%s';\n"
                              "var GBrindlecotDevTitle = '%s';\n"
                              "var GBrindlecotGameVersion = '%s';\n"
                              "var GBrindlecotIcon = '/%s';\n\n",
                              escaped[0], escaped[1], escaped[2], escaped[3], escaped[4]);
    for (int i = 0; i < 5; i++)
        SDL_free(escaped[i]);
    return header;
}

/* The manifest's, the loader's and the favicon's files. */
static const OutputTexts html5_texts = {
    {"Failed to open ", " for write"},
    {"Write to ", " failed"},
    {"Closing out ", " failed"},
};

static int write_manifest_line(ManifestJsonContext *ctx, const TreeWalkEntry *e)
{
    const PHYSFS_Stat *st = e->st;
    char *key = json_string_escape(e->relative);
    // Each line ends in a comma. For "a.png" of 10 bytes and modtime 5 the line is: tab "a.png" :
    // { "filesize" : 10, "filetime" : 5 },. A failed escape or format both end as an out-of-memory
    // report.
    char *line = key ? alloc_printf("\t\"%s\" : { \"filesize\" : %llu, \"filetime\" : %llu },\n",
                                    key, (unsigned long long)st->filesize,
                                    (unsigned long long)st->modtime)
                     : NULL;
    SDL_free(key);
    if (!line) {
        report_out_of_memory();
        return 0;
    }
    int ok = output_write(ctx->out, ctx->manifest_path, line, SDL_strlen(line), &html5_texts);
    SDL_free(line);
    return ok;
}

static int write_manifest_visit(void *context, const TreeWalkEntry *e)
{
    // Directories give no line and return 1, so the walk goes on through them; only files are
    // listed.
    return e->is_directory || write_manifest_line((ManifestJsonContext *)context, e);
}

int write_manifest_json(const char *gamedata_dir, const char *manifest_path)
{
    OutFile *out = output_open(manifest_path, &html5_texts);
    if (!out)
        return 0;
    ManifestJsonContext ctx = {manifest_path, out};
    // Entries excluded from publishing are skipped, so the manifest lists only what the walk
    // visits.
    TreeWalkOptions walk = publish_walk_options(TREE_WALK_SKIP_EXCLUDED);
    // sizeof counts the terminating NUL, which is not written.
    size_t open_length = sizeof(MANIFEST_OPEN) - 1;
    size_t close_length = sizeof(MANIFEST_CLOSE) - 1;
    if (!output_write(out, manifest_path, MANIFEST_OPEN, open_length, &html5_texts) ||
        !tree_walk(gamedata_dir, &walk, write_manifest_visit, &ctx)) {
        output_abandon(out);
        return 0;
    }
    /* The empty last key keeps the object valid after the trailing comma of
     * the last file line. */
    if (!byte_io_write_all(out, MANIFEST_CLOSE, close_length)) {
        /* The older line below never said which file. */
        output_log_failure(&html5_texts.write_failed, manifest_path, byte_io_error());
        publish_log_error("Failed write to json manifest: %s", byte_io_error());
        output_abandon(out);
        return 0;
    }
    // The manifest takes its name only here, once its closing brace is written.
    return output_close(out, manifest_path, &html5_texts);
}

static int write_loader_file(const char *path, const char *header)
{
    OutFile *out = output_open(path, &html5_texts);
    if (!out)
        return 0;
    // The header comes first, so its variables precede the stub's loader body in the same file.
    if (!output_write(out, path, header, SDL_strlen(header), &html5_texts) ||
        !copy_stream(out, path, HTML5_LOADER_BODY)) {
        output_abandon(out);
        return 0;
    }
    return output_close(out, path, &html5_texts);
}

static int write_loader(const PlatformBuild *b, const char *path, void *unused)
{
    (void)b;
    (void)unused;
    publish_log_info("Preparing JavaScript loader...");
    // Every value comes from the game_metadata_ globals, so the site's loader matches the game
    // being built.
    char *header = html5_loader_header(game_metadata_gameid, game_metadata_gametitle,
                                       game_metadata_devtitle, game_metadata_version,
                                       game_metadata_icon);
    if (!header) {
        report_out_of_memory();
        return 0;
    }
    int ok = write_loader_file(path, header);
    SDL_free(header);
    return ok;
}

/* user: the staged game's directory. */
static int write_manifest(const PlatformBuild *b, const char *path, void *gamedata)
{
    (void)b;
    publish_log_info("Writing json manifest...");
    return write_manifest_json((const char *)gamedata, path);
}

static int convert_favicon(const char *image, const char *favicon)
{
    publish_log_info("Converting '%s' to favicon '%s'...", image, favicon);
    int width = 0, height = 0;
    uint8_t *pixels = load_image_rgba(image, &width, &height);
    if (!pixels) {
        publish_log_error("Failed to load image '%s'", image);
        return 0;
    }
    size_t size = 0;
    // The output is asked for at 512 by 512 whatever the source size, and the decoded pixels are
    // freed right after.
    uint8_t *png = encode_png_scaled(pixels, width, height, FAVICON_SIZE, FAVICON_SIZE, &size);
    SDL_free(pixels);
    if (!png) {
        publish_log_error("Failed to convert image '%s' to PNG", image);
        return 0;
    }
    int ok = output_write_file(favicon, png, size, &html5_texts);
    SDL_free(png);
    if (!ok)
        publish_log_error("Failed to write favicon to disk!");
    return ok;
}

static int write_favicon(const PlatformBuild *b, const char *favicon, void *unused)
{
    (void)unused;
    // The icon path is relative to the game directory, the same image the desktop build makes its
    // .ico from.
    char *image = alloc_printf("%s/%s", b->game_dir, game_metadata_icon);
    if (!image) {
        report_out_of_memory();
        return 0;
    }
    int ok = convert_favicon(image, favicon);
    SDL_free(image);
    return ok;
}

int build_html5_site(const PlatformBuild *b)
{
    // For gameid "foo" and version "1.2" the site is builds/foo-html5-1.2 and the game goes to
    // builds/foo-html5-1.2/gamedata. gamedata is only formatted when site succeeded.
    char *site = alloc_printf("builds/%s-html5-%s", game_metadata_gameid, game_metadata_version);
    char *gamedata = site ? alloc_printf("%s/gamedata", site) : NULL;
    if (!gamedata) {
        SDL_free(site);
        report_out_of_memory();
        return 0;
    }
    /* A missing web root would copy as an empty directory and give a site
     * without its index.html that still counts as built. */
    const PackagePart parts[] = {
        {PACKAGE_PART_TREE, "", HTML5_WEB_ROOT, "The HTML5 stub has no web root directory",
         NULL, NULL},
        {PACKAGE_PART_MADE, "brindlecot-html5-loader.js", NULL, NULL, write_loader, NULL},
        {PACKAGE_PART_GAME, "gamedata", NULL, NULL, NULL, NULL},
        {PACKAGE_PART_MADE, "manifest.json", NULL, NULL, write_manifest, gamedata},
        {PACKAGE_PART_MADE, "favicon.png", NULL, NULL, write_favicon, NULL},
    };
    // With a tree and no write function, package_build takes the tree path. "html5" with no
    // record_path records the site tree itself in b->builds, failed or not.
    PackageSpec spec = {site, parts, package_part_count(parts), package_zip_options(1, NULL),
                        NULL, "html5", NULL};
    // gamedata is the manifest part's user pointer, so it is freed only after package_build
    // returns.
    int ok = package_build(b, &spec);
    SDL_free(gamedata);
    SDL_free(site);
    return ok;
}
