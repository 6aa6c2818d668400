/*
 * Answers questions about a backup manifest, an SQLite database opened read-only: which roots,
 * folders and files existed at a time, and which versions a path has. Most queries take m_lock,
 * let RowsIn read the rows of one name or of a folder's range from both version tables, and have
 * VersionAt choose the version to show; the folder queries group the rows by name through
 * visitNames in between. That chain relies on RowsIn's order, by name and then newest first.
 * BackupTimes and Hash run their own statements. Names are UTF-8 in the database and UTF-16 for
 * callers, and a failed read gives the same empty answer as no match.
 */
#include "shell/namespace_store.h"

#include <sqlite3.h>

#include <algorithm>
#include <set>

#include "platform/locations.h"
#include "shell/thread_stores.h"

namespace Shell {

// Surrogate pairs are joined into one code point before encoding, and a surrogate without its
// partner becomes U+FFFD, so surrogates are never encoded as three-byte sequences of their own.
std::string Utf8Of(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            // The increment of i consumes the low half as well. For D83D DE00: 0x10000 + (0x3D <<
            // 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;  // a lone surrogate
        }
        // The lead byte carries the length and the top bits, each following byte six more bits.
        // U+00E9 takes the two-byte form: 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string Utf16Of(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The lead byte's high bits give the sequence length: 110 is 6, 1110 is 14 and 11110 is 30
        // after the shift. A continuation byte in lead position matches none of them and gets 0,
        // which marks it invalid.
        const int length = b < 0x80         ? 1
                           : (b >> 5) == 6  ? 2
                           : (b >> 4) == 14 ? 3
                           : (b >> 3) == 30 ? 4
                                            : 0;
        char32_t c = length == 1 ? b : length == 2 ? b & 0x1F : length == 3 ? b & 0x0F : b & 0x07;
        // A sequence cut off by the end of the text is invalid, and the check keeps the loop below
        // from reading past it.
        bool valid = length != 0 && i + length <= text.size();
        for (int k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            c = c << 6 | (next & 0x3F);
        }
        // Only one byte is skipped, so that a good character after a broken lead byte survives: C3
        // 41 gives U+FFFD and then "A".
        if (!valid) {
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += length;
        if (c >= 0x10000) {
            // The reverse of the joining in Utf8Of: 0x1F600 leaves 0xF600, whose upper ten bits
            // 0x3D give D83D and lower ten bits 0x200 give DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Takes the first row that fits the time, so the rows must come newest first. Take a live version
// at 200 and a deletion at 300: time 250 gives 200 and time 300 gives none. At -1 a listing gives
// 200, but a look-up gives the deletion itself, with size -1.
std::optional<NamespaceFileFields> VersionAt(const std::vector<VersionRow>& newestFirst,
                                             std::int64_t time, bool listing) {
    for (const VersionRow& row : newestFirst) {
        if (time == 0) {
            // The latest backup: the newest version of the current table.
            if (!row.current) {
                continue;
            }
        } else if (time == -1) {
            // A listing shows the newest live version; a look-up answers the newest one.
            if (listing && row.fields.size == -1) {
                continue;
            }
        } else if (row.fields.backupTime > time) {
            continue;
        }
        // Reached with a deletion only for time 0 or a point in time, as -1 has skipped it above.
        // The name is then hidden, and older live versions are not tried.
        if (listing && row.fields.size == -1) {
            return std::nullopt;
        }
        if (time > 0 && row.fields.size == -1) {
            return std::nullopt;  // deleted by then
        }
        // A look-up at 0 or -1 can return a deletion here, so its caller has to check for size -1.
        return row.fields;
    }
    return std::nullopt;
}

// Returns null when the database cannot be opened. Read-only mode without the create flag means
// that a missing manifest is an error and not a new empty database.
std::shared_ptr<NamespaceStore> NamespaceStore::Open(const std::filesystem::path& manifestFile) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(manifestFile.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails, and it must still be closed;
        // closing null does nothing.
        sqlite3_close_v2(db);
        return nullptr;
    }
    // Lets a query wait up to a second for another connection's lock before it fails as busy.
    sqlite3_busy_timeout(db, 1000);
    return std::shared_ptr<NamespaceStore>(new NamespaceStore(db));
}

std::filesystem::path NamespaceStore::DefaultManifestFile() {
    std::filesystem::path file = platform::serviceDataDir() / "manifest.dat";
    // The number is appended to the file name itself: 3 gives "manifest.dat.3", and 0 keeps the
    // plain name.
    if (const int number = ManifestNumberSetting(); number != 0) {
        file += "." + std::to_string(number);
    }
    return file;
}

NamespaceStore::~NamespaceStore() {
    sqlite3_close_v2(m_db);
}

// With an empty high it reads the rows of exactly the name low, otherwise those from low up to but
// not including high. It takes no lock itself: the caller must hold m_lock, which is not
// recursive.
std::vector<NamespaceStore::Row> NamespaceStore::RowsIn(const std::string& low,
                                                        const std::string& high) {
    std::vector<Row> rows;
    const std::string where = high.empty() ? "filename=?1" : "filename>=?1 AND filename<?2";
    std::string sql;
    // Both tables are read by one statement, and the constant 1 or 0 in the last column records
    // which one a row came from; this becomes Row::current. The numbered parameters appear in both
    // halves but are bound once.
    for (const char* table : {"patches", "deleted_patches"}) {
        sql += sql.empty() ? "" : " UNION ALL ";
        sql += std::string("SELECT filename, backuptime, mtime, ctime, filesize, attribs, ") +
               (table[0] == 'p' ? "1" : "0") + " FROM files JOIN " + table +
               " ON file_id=files.rowid WHERE " + where;
    }
    // Sorts the combined result, so versions from the two tables interleave by time. visitNames
    // needs equal names side by side, and VersionAt needs the newest first.
    sql += " ORDER BY 1, 2 DESC";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(statement);
        return rows;
    }
    sqlite3_bind_text(statement, 1, low.data(), static_cast<int>(low.size()), SQLITE_TRANSIENT);
    if (!high.empty()) {
        sqlite3_bind_text(statement, 2, high.data(), static_cast<int>(high.size()),
                          SQLITE_TRANSIENT);
    }
    // Kept after the loop to tell a finished read from one that stopped on an error.
    int rc;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
        Row row;
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        row.name.assign(name == nullptr ? "" : name,
                        static_cast<std::size_t>(sqlite3_column_bytes(statement, 0)));
        row.fields.backupTime = sqlite3_column_int64(statement, 1);
        row.fields.mtime = sqlite3_column_int64(statement, 2);
        row.fields.ctime = sqlite3_column_int64(statement, 3);
        row.fields.size = sqlite3_column_int64(statement, 4);
        row.fields.attributes = static_cast<std::uint32_t>(sqlite3_column_int64(statement, 5));
        row.current = sqlite3_column_int(statement, 6) != 0;
        rows.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    if (rc != SQLITE_DONE) {
        rows.clear();  // a half-read listing would hide files
    }
    return rows;
}

namespace {

// Half-open bounds for RowsIn: names from prefix up to, but not including, upper.
struct Range {
    std::string prefix, upper;
};
// A folder's names: from the folder with its trailing "/" up to the same with "/" replaced by
// the next character.
Range folderRange(const std::u16string& folder) {
    Range range{Utf8Of(folder), {}};
    if (range.prefix.empty() || range.prefix.back() != '/') {
        range.prefix += '/';
    }
    // "0" is the character after "/", so "/home/x" gives the range from "/home/x/" to "/home/x0",
    // which holds the whole subtree but not a sibling such as "/home/xy". The root "/" gives "/"
    // to "0".
    range.upper = range.prefix.substr(0, range.prefix.size() - 1) + "0";
    return range;
}

// Each name of `rows` (sorted by name) with its versions, newest first.
template <class Visit>
void visitNames(const std::vector<NamespaceStore::Row>& rows, Visit visit) {
    // One buffer is reused for every name, so a visitor must copy what it wants to keep after it
    // returns.
    std::vector<VersionRow> versions;
    for (std::size_t i = 0; i < rows.size();) {
        versions.clear();
        std::size_t j = i;
        for (; j < rows.size() && rows[j].name == rows[i].name; ++j) {
            versions.push_back({rows[j].fields, rows[j].current});
        }
        visit(rows[i].name, versions);
        i = j;
    }
}

}  // namespace

// A time counts if at least one file was stored then, in either table; deletions alone do not make
// it a backup. UNION drops the duplicates that many files of one backup produce, and the result is
// ascending.
std::vector<std::int64_t> NamespaceStore::BackupTimes() {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<std::int64_t> times;
    const char* sql =
        "SELECT backuptime FROM patches WHERE backuptime > 0 AND filesize != -1 UNION SELECT "
        "backuptime FROM deleted_patches WHERE backuptime > 0 AND filesize != -1 ORDER BY 1";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            times.push_back(sqlite3_column_int64(statement, 0));
        }
    }
    sqlite3_finalize(statement);
    return times;
}

// Roots are not stored but derived from the file names that have a live version at the time. Every
// name starting with "/" is read, so the cost grows with the whole manifest.
std::vector<std::u16string> NamespaceStore::Roots(std::int64_t time) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::set<std::string> shares;
    bool local = false;
    visitNames(RowsIn("/", "0"), [&](const std::string& name, const std::vector<VersionRow>& v) {
        if (!VersionAt(v, time, true)) {
            return;
        }
        if (name.compare(0, 2, "//") != 0) {
            local = true;
            return;
        }
        // For "//nas/share/d/f" the slashes are found at 5 and 11, and the first 11 characters,
        // "//nas/share", are the root. A name with nothing after its share adds none.
        const std::size_t host = name.find('/', 2);
        const std::size_t share = host == std::string::npos ? host : name.find('/', host + 1);
        if (share != std::string::npos) {
            shares.insert(name.substr(0, share));
        }
    });
    std::vector<std::u16string> roots;
    if (local) {
        roots.push_back(u"/");
    }
    for (const std::string& share : shares) {
        roots.push_back(Utf16Of(share));
    }
    return roots;
}

// Folders are derived from the files below them: under "/home", "/home/x/a.txt" leaves "x/a.txt"
// and yields "x". A folder whose files are all deleted at the time therefore disappears. The set
// merges the many files of one folder and sorts the names.
std::vector<std::u16string> NamespaceStore::Subfolders(const std::u16string& folder,
                                                       std::int64_t time) {
    std::lock_guard<std::mutex> hold(m_lock);
    const Range range = folderRange(folder);
    std::set<std::string> names;
    visitNames(RowsIn(range.prefix, range.upper),
               [&](const std::string& name, const std::vector<VersionRow>& v) {
                   const std::string rest = name.substr(range.prefix.size());
                   const std::size_t slash = rest.find('/');
                   // The file system's root holds no share's names.
                   if (slash == std::string::npos || slash == 0 || !VersionAt(v, time, true)) {
                       return;
                   }
                   names.insert(rest.substr(0, slash));
               });
    std::vector<std::u16string> folders;
    for (const std::string& name : names) {
        folders.push_back(Utf16Of(name));
    }
    return folders;
}

// The range covers the whole subtree, so names with a further "/" belong to subfolders and are
// dropped. Names are relative to the folder, and each comes once, with its version at the time.
std::vector<std::pair<std::u16string, NamespaceFileFields>> NamespaceStore::Files(
    const std::u16string& folder, std::int64_t time) {
    std::lock_guard<std::mutex> hold(m_lock);
    const Range range = folderRange(folder);
    std::vector<std::pair<std::u16string, NamespaceFileFields>> files;
    visitNames(RowsIn(range.prefix, range.upper),
               [&](const std::string& name, const std::vector<VersionRow>& v) {
                   const std::string rest = name.substr(range.prefix.size());
                   if (rest.empty() || rest.find('/') != std::string::npos) {
                       return;
                   }
                   if (const auto version = VersionAt(v, time, true)) {
                       files.emplace_back(Utf16Of(rest), *version);
                   }
               });
    return files;
}

// Unlike Files, this goes to any depth and returns full paths.
std::vector<std::u16string> NamespaceStore::FilesBelow(const std::u16string& folder,
                                                       std::int64_t time) {
    std::lock_guard<std::mutex> hold(m_lock);
    const Range range = folderRange(folder);
    std::vector<std::u16string> names;
    visitNames(RowsIn(range.prefix, range.upper),
               [&](const std::string& name, const std::vector<VersionRow>& v) {
                   // The file system's root holds no share's names.
                   if (name.compare(range.prefix.size(), 1, "/") != 0 && VersionAt(v, time, true)) {
                       names.push_back(Utf16Of(name));
                   }
               });
    return names;
}

// Nothing is filtered: deletions are included with size -1, from both tables, newest first.
std::vector<NamespaceFileFields> NamespaceStore::Versions(const std::u16string& path) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<NamespaceFileFields> versions;
    for (const Row& row : RowsIn(Utf8Of(path), {})) {
        versions.push_back(row.fields);
    }
    return versions;
}

std::optional<NamespaceFileFields> NamespaceStore::Version(const std::u16string& path,
                                                           std::int64_t time) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::vector<VersionRow> versions;
    for (const Row& row : RowsIn(Utf8Of(path), {})) {
        versions.push_back({row.fields, row.current});
    }
    // Asks as a look-up, not a listing, so at 0 or -1 a deleted path can answer with its deletion,
    // while at a point in time it gives none.
    return VersionAt(versions, time, false);
}

// Gives the stored hash as lower-case hex, high half of each byte first, so the byte 0xA7 becomes
// "a7". The result is empty when no version has exactly that backup time, when its hash is null or
// when the query fails.
std::string NamespaceStore::Hash(const std::u16string& path, std::int64_t backupTime) {
    std::lock_guard<std::mutex> hold(m_lock);
    std::string hex;
    const char* sql =
        "SELECT hash FROM files JOIN patches ON file_id=files.rowid WHERE filename=?1 AND "
        "backuptime=?2 UNION ALL SELECT hash FROM files JOIN deleted_patches ON "
        "file_id=files.rowid WHERE filename=?1 AND backuptime=?2";
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(m_db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        const std::string name = Utf8Of(path);
        sqlite3_bind_text(statement, 1, name.data(), static_cast<int>(name.size()),
                          SQLITE_TRANSIENT);
        sqlite3_bind_int64(statement, 2, backupTime);
        // One row is enough: the version is in either the current or the deleted table, and only
        // the first match is used.
        if (sqlite3_step(statement) == SQLITE_ROW) {
            const auto* bytes =
                static_cast<const unsigned char*>(sqlite3_column_blob(statement, 0));
            const int length = sqlite3_column_bytes(statement, 0);
            static const char kDigits[] = "0123456789abcdef";
            for (int i = 0; bytes != nullptr && i < length; ++i) {
                hex += kDigits[bytes[i] >> 4];
                hex += kDigits[bytes[i] & 15];
            }
        }
    }
    sqlite3_finalize(statement);
    return hex;
}

}  // namespace Shell
