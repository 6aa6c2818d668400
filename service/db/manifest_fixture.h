// Builds manifest texts for tests: records with correct record sums, so that a test damages
// exactly what it means to.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "service/db/crc32c.h"

struct FixtureRecord {
    std::string nameLine;               // as sent (line feeds as the three-character mark)
    std::vector<std::string> versions;  // version lines, without line feeds
};

// The record sum the server writes: over the name line and, per version, what follows its
// first colon.
inline std::string FixtureSum(const FixtureRecord& r) {
    std::uint32_t crc = crc32cUpdate(0xFFFFFFFFu, r.nameLine.data(), r.nameLine.size());
    for (const std::string& v : r.versions) {
        std::string covered = v.substr(v.find(':') + 1);
        crc = crc32cUpdate(crc, covered.data(), covered.size());
    }
    char text[9];
    std::snprintf(text, sizeof text, "%08x", ~crc);
    return text;
}

inline std::string FixtureRecordText(const FixtureRecord& r, bool withSum = true) {
    std::string out = r.nameLine + "\n";
    for (const std::string& v : r.versions)
        out += v + "\n";
    if (withSum)
        out += FixtureSum(r) + "\n";
    return out + "\n";
}

inline std::string FixtureManifest(const std::vector<FixtureRecord>& records,
                                   const std::string& hash) {
    std::string out = "FILES\n";
    for (const FixtureRecord& r : records)
        out += FixtureRecordText(r);
    return out + "\nUSER\n_hash|" + hash + "\n\n";
}

// An eight-field version line.
inline std::string FixtureVersion(unsigned backuptime, long long size, unsigned char fill = 0xab) {
    char hash[41];
    for (int i = 0; i < 20; ++i)
        std::snprintf(hash + 2 * i, 3, "%02x", (fill + i) & 0xff);
    char line[200];
    std::snprintf(line, sizeof line, "%u:%u:%u:%lld:%lld:%s:%lld:%o", backuptime, backuptime - 10,
                  backuptime - 20, size, size / 2, hash, size / 4, 0100644);
    return line;
}

// `count` files of three versions each.
inline std::vector<FixtureRecord> FixtureFiles(int count, const std::string& prefix = "/home/u/") {
    std::vector<FixtureRecord> records;
    records.reserve(count);
    for (int i = 0; i < count; ++i) {
        records.push_back({prefix + "dir" + std::to_string(i % 97) + "/file" + std::to_string(i),
                           {FixtureVersion(1000, 10 + i), FixtureVersion(2000, 20 + i),
                            FixtureVersion(3000, 30 + i)}});
    }
    return records;
}
