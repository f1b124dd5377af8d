/*
 * Runs one platform's build. It adds the entry to the driver's list, then looks the name up in the
 * platform table. It then calls the builder the row names with a PlatformBuild made from the
 * arguments.
 */
#include "publish/platforms/build_platform.h"

#include "publish/android/build_apk.h"
#include "publish/android/build_app_bundle.h"
#include "publish/platforms/build_desktop.h"
#include "publish/platforms/build_html5.h"
#include "publish/platforms/build_macos.h"
#include "publish/platforms/platform_table.h"
#include "publish/publish_log.h"

static int build_platform_run(PlatformBuilder builder, const PlatformBuild *b)
{
    // PLATFORM_BUILD_NOTHING succeeds without writing any package.
    switch (builder) {
    case PLATFORM_BUILD_NOTHING:
        return 1;
    case PLATFORM_BUILD_DESKTOP:
        return build_desktop(b);
    case PLATFORM_BUILD_MACOS:
        return build_macos_bundle(b);
    case PLATFORM_BUILD_HTML5:
        return build_html5_site(b);
    case PLATFORM_BUILD_APK:
        return build_android_apk(b);
    case PLATFORM_BUILD_APP_BUNDLE:
        return build_app_bundle(b);
    }
    // A builder value outside the cases falls through to failure, with no line logged.
    return 0;
}

int build_platform(const char *platform, const char *out_path, const char *game_dir,
                   BuiltPlatform *builds, ZipRun *zip_run, SkippedLinks *links)
{
    // The entry is added before the lookup, so an unknown platform is still in the list.
    if (!built_platform_add(builds, platform, out_path, 0))
        return 0;
    publish_log_info("Building for platform '%s' ...", platform);
    const PlatformRow *row = platform_find(platform);
    if (!row) {
        publish_log_error("Unknown platform '%s'", platform);
        return 0;
    }
    // The native rule is derived from the platform name and decides what the staged game's native/
    // keeps.
    PlatformBuild b = {platform, out_path, game_dir, builds, zip_run,
                       platform_native_rule(platform), links};
    return build_platform_run(row->build, &b);
}
