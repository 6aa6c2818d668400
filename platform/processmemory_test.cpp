/*
 * Checks the release of library pages against the kernel's own figures in /proc/self/smaps. The
 * first test loads cairo, confirms that pixman's code is resident, releases the pages, sees the
 * code gone, then draws through cairo and sees it return. The order matters: a call into pixman
 * before the zero check would bring pages back. The second test passes addresses that lie in no
 * library.
 */
#include "platform/processmemory.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::releaseLibraryPagesOnlyNeededBy;

// Resident KiB of the mappings of `file` whose permissions are `perms` ("r-xp": its code).
long residentKiB(const fs::path& file, const std::string& perms) {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool counting = false;
    long total = 0;
    while (std::getline(smaps, line)) {
        std::istringstream fields(line);
        std::string first, second, offset, device, inode, path;
        fields >> first >> second;
        // A mapping's header line starts with an address range and four permission letters; the
        // figures below it belong to that mapping until the next header. `counting` carries the
        // match from the header to its "Rss:" line.
        if (first.find('-') != std::string::npos && second.size() == 4) {
            fields >> offset >> device >> inode >> path;
            counting = second == perms && !path.empty() && path == file.string();
        } else if (counting && first == "Rss:") {
            total += std::stol(second);
        }
    }
    return total;
}

bool listed(const platform::ReleasedLibraryPages& released, const std::string& soname) {
    return std::any_of(released.libraries.begin(), released.libraries.end(),
                       [&](const std::string& path) {
                           // A prefix match, so the version after the name does not matter:
                           // "libpixman-1.so" matches "libpixman-1.so.0".
                           return fs::path(path).filename().string().rfind(soname, 0) == 0;
                       });
}

// A drawing library loaded for this test alone: its dependencies (the pixel library among
// them) are needed by nothing else of this program, the C library by everything.
TEST(PlatformProcessMemory, ReleasesWhatOnlyTheGivenLibraryNeedsAndItStillRuns) {
    void* cairo = ::dlopen("libcairo.so.2", RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(cairo, nullptr) << ::dlerror();
    // RTLD_NOLOAD succeeds only for a library that is already loaded, so this call cannot itself
    // bring pixman in.
    void* pixman = ::dlopen("libpixman-1.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    ASSERT_NE(pixman, nullptr);
    Dl_info info{};
    ASSERT_NE(::dladdr(::dlsym(pixman, "pixman_version"), &info), 0);
    // smaps shows the real file, while dladdr may report a path through links, so the path is
    // resolved before comparing.
    const fs::path pixmanFile = fs::canonical(info.dli_fname);
    ASSERT_GT(residentKiB(pixmanFile, "r-xp"), 0) << "its code was never touched";

    const platform::ReleasedLibraryPages released =
        releaseLibraryPagesOnlyNeededBy(::dlsym(cairo, "cairo_version"));

    EXPECT_TRUE(listed(released, "libpixman-1.so"));
    // A name that is not loaded passes as well, since the check is only for absence from the list.
    for (const char* kept : {"libcairo.so", "libc.so", "libstdc++.so", "libsqlite3.so"}) {
        EXPECT_FALSE(listed(released, kept)) << kept;
    }
    EXPECT_GT(released.bytes, 0u);
    EXPECT_EQ(residentKiB(pixmanFile, "r-xp"), 0);

    // Drawing goes through the released libraries' code and their relocated tables, which
    // stayed: a green square comes out green.
    using Create = void* (*)(int, int, int);
    using Context = void* (*)(void*);
    using Rgb = void (*)(void*, double, double, double);
    using Paint = void (*)(void*);
    using Data = unsigned char* (*)(void*);
    const auto create = reinterpret_cast<Create>(::dlsym(cairo, "cairo_image_surface_create"));
    const auto context = reinterpret_cast<Context>(::dlsym(cairo, "cairo_create"));
    const auto rgb = reinterpret_cast<Rgb>(::dlsym(cairo, "cairo_set_source_rgb"));
    const auto paint = reinterpret_cast<Paint>(::dlsym(cairo, "cairo_paint"));
    const auto flush = reinterpret_cast<Paint>(::dlsym(cairo, "cairo_surface_flush"));
    const auto data = reinterpret_cast<Data>(::dlsym(cairo, "cairo_image_surface_get_data"));
    const auto destroy = reinterpret_cast<Paint>(::dlsym(cairo, "cairo_destroy"));
    const auto destroySurface = reinterpret_cast<Paint>(::dlsym(cairo, "cairo_surface_destroy"));
    ASSERT_TRUE(create && context && rgb && paint && flush && data && destroy && destroySurface);
    void* surface = create(0 /* 32-bit ARGB */, 16, 16);
    void* cr = context(surface);
    rgb(cr, 0, 1, 0);
    paint(cr);
    // Pending drawing must reach the image memory before that memory is read directly.
    flush(surface);
    std::uint32_t pixel = 0;
    // A row is 16 pixels of 4 bytes, 64 bytes, so offset 68 is the second pixel of the second row.
    // Opaque green reads 0xff00ff00: alpha ff, red 00, green ff, blue 00.
    std::copy_n(data(surface) + 4 * 17, sizeof pixel, reinterpret_cast<unsigned char*>(&pixel));
    EXPECT_EQ(pixel, 0xff00ff00u);
    destroy(cr);
    destroySurface(surface);
    EXPECT_GT(residentKiB(pixmanFile, "r-xp"), 0) << "its code came back on use";
    ::dlclose(pixman);
}

TEST(PlatformProcessMemory, AnAddressInNoLibraryReleasesNothing) {
    int onTheStack = 0;
    for (const void* address :
         {static_cast<const void*>(&onTheStack), static_cast<const void*>(nullptr)}) {
        const platform::ReleasedLibraryPages released = releaseLibraryPagesOnlyNeededBy(address);
        EXPECT_TRUE(released.libraries.empty());
        EXPECT_EQ(released.bytes, 0u);
    }
}

}  // namespace
