// Manifest rows the database and download benchmarks share: the same names and versions, so
// their figures describe the same data. `BRELLOC_BENCH_FILES` sets the file count.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench_support {

inline int FileCount() {
    const char* v = std::getenv("BRELLOC_BENCH_FILES");
    return v ? std::atoi(v) : 1000000;
}

inline std::string Name(int i) {
    return "/home/user/dir" + std::to_string(i % 997) + "/file" + std::to_string(i) + ".dat";
}

inline std::string Version(int i, int v) {
    char hash[41];
    for (int k = 0; k < 20; ++k)
        std::snprintf(hash + 2 * k, 3, "%02x", (i * 7 + v * 13 + k) & 0xff);
    char line[200];
    unsigned t = 1700000000u + v * 86400;
    std::snprintf(line, sizeof line, "%u:%u:%u:%d:%d:%s:%d:%o", t, t - 100, t - 200, 1000 + i,
                  500 + i, hash, 100 + v, 0100644);
    return line;
}

}  // namespace bench_support
