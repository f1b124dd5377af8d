/*
 * Writes the game's launcher icon into the Android build tree as one square PNG per density.
 * write_android_icons builds the source image path once, then write_launcher_icon handles each
 * density in table order: make the mipmap directory, decode the source, scale it, encode it as PNG
 * and write it. Each failure is logged, and the first one ends the run with 0.
 */
#include "publish/android/launcher_icons.h"

#include "engine/game_metadata.h"
#include "engine/helpers.h"
#include "publish/files/output_file.h"
#include "publish/images/image.h"
#include "publish/publish_log.h"

#include <SDL.h>
#include <physfs.h>

#include <stddef.h>
#include <stdint.h>

typedef struct LauncherDensity {
    const char *name;
    uint32_t size;
} LauncherDensity;

// Pixel sizes of the square icon, in the order written; xxhdpi, for example, becomes a 144x144
// res/mipmap-xxhdpi-v4/ic_launcher.png.
static const LauncherDensity launcher_densities[] = {
    {"mdpi", 48}, {"hdpi", 72}, {"xhdpi", 96}, {"xxhdpi", 144}, {"xxxhdpi", 192},
};

static const OutputTexts launcher_icon_texts = {
    {"Opening ", " for write failed"},
    {"Write to ", " failed"},
    {"Closing ", " failed"},
};

/* One density: 1 written, 0 after its error line. */
static int write_launcher_icon(const char *build_root, const char *source,
                               const LauncherDensity *density)
{
    char *dir = alloc_printf("%s/res/mipmap-%s-v4", build_root, density->name);
    // The path is built only when dir was, so one check covers both allocations.
    char *path = dir ? alloc_printf("%s/ic_launcher.png", dir) : NULL;
    if (!path) {
        report_out_of_memory();
        SDL_free(dir);
        return 0;
    }
    fs_mkdir(dir); /* a failure shows up as the write's */
    SDL_free(dir);
    publish_log_info("Converting '%s' to Android icon '%s'...", source, path);

    int ok = 0;
    int width = 0, height = 0;
    /* Decoded again for every density: the source is one small image. */
    uint8_t *pixels = load_image_rgba(source, &width, &height);
    size_t png_size = 0;
    uint8_t *png = pixels ? encode_png_scaled(pixels, width, height, density->size,
                                              density->size, &png_size)
                          : NULL;
    // Taken before pixels is freed, so the error below can tell a failed load from a failed PNG
    // encoding.
    int loaded = pixels != NULL;
    SDL_free(pixels);
    if (!loaded)
        publish_log_error("Failed to load image '%s'", source);
    else if (!png)
        publish_log_error("Failed to convert image '%s' to PNG", source);
    else if (!output_write_file(path, png, png_size, &launcher_icon_texts))
        publish_log_error("Failed to write Android icon to disk!");
    else
        ok = 1;
    SDL_free(png);
    SDL_free(path);
    return ok;
}

int write_android_icons(const char *build_root, const char *game_dir)
{
    // With no icon in the metadata the source is game_dir followed by a bare slash.
    char *source = alloc_printf("%s/%s", game_dir, game_metadata_icon ? game_metadata_icon : "");
    if (!source) {
        report_out_of_memory();
        return 0;
    }
    int ok = 1;
    // ok gates the loop, so the first density that fails skips the rest and the result is 0.
    for (size_t i = 0; ok && i < SDL_arraysize(launcher_densities); i++)
        ok = write_launcher_icon(build_root, source, &launcher_densities[i]);
    SDL_free(source);
    return ok;
}
