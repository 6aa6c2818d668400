// The folder views, totals and the search of the manifest copy.
#include <wx/log.h>

#include "service/db/database.h"
#include "service/db/sqlite_manifest.h"
#include "veltan/log.h"

namespace {

Veltan::Logger::ptr g_log = Veltan::lookupLogger("brelloc:manifest:parse");

std::string Text(const wxSQLite3Exception& e) {
    return e.GetMessage().utf8_string();
}

// A folder's range of names: from the prefix (the folder with its trailing "/") to the prefix
// whose "/" is replaced by the next character, "0".
struct FolderRange {
    explicit FolderRange(const wxString& folder) : prefix(folder) {
        // Adding the "/" here lets callers pass a folder in either form. An empty folder becomes
        // the prefix "/", so its range covers the names that begin with a slash.
        if (!prefix.EndsWith("/"))
            prefix += "/";
        // "0" directly follows "/" in byte order, so prefix <= name < upper holds for exactly the
        // names that begin with the prefix, and the comparison needs no LIKE or escaping. "C:/a"
        // gives "C:/a/" and "C:/a0": "C:/a/x" is inside, while "C:/a-b/x" sorts below the range
        // and "C:/a2/x" above it.
        upper = prefix.Left(prefix.length() - 1) + "0";
    }
    // Binds ?1, ?2 and ?3 (the prefix's length in characters, as SUBSTR counts).
    void Bind(wxSQLite3Statement& s, bool withLength = true) const {
        s.Bind(1, prefix);
        s.Bind(2, upper);
        // Statements that give ?3 another meaning, a time or a retention cutoff, must pass false
        // and bind ?3 themselves.
        if (withLength)
            s.Bind(3, static_cast<int>(prefix.length()));
    }
    wxString prefix, upper;
};

// The condition that picks the version of `table` current at ?t (retention: not older than ?c
// unless it is the one current at ?c) that is not a deletion.
wxString CurrentAt(const char* table, int t, int c) {
    // The subquery is correlated through files.rowid, so the enclosing query must have files in
    // scope. The unqualified backuptime and filesize belong to the enclosing query's version
    // table, which must be the same `table`.
    wxString sql = wxString::Format(
        "backuptime=\n(SELECT MAX(p2.backuptime) FROM %s AS p2 WHERE p2.file_id=files.rowid AND "
        "p2.backuptime<= ?%d",
        table, t);
    // A c of 0 means no retention. With versions at 100, 200 and 300 and a cutoff of 250, 300 and
    // 200 stay eligible and 100 does not. Asking for time 150 then leaves MAX without rows, and
    // the comparison with NULL selects nothing.
    if (c > 0)
        sql += wxString::Format(
            "\n AND (p2.backuptime >= ?%d OR p2.backuptime = (SELECT MAX(p3.backuptime) FROM %s "
            "AS p3\n  WHERE p3.file_id = files.rowid AND p3.backuptime < ?%d))",
            c, table, c);
    // The deletion test stands outside the subquery on purpose: the newest version is chosen first
    // and then dropped if it is a deletion. With versions at 100 (stored) and 200 (deletion), time
    // 250 picks 200 and yields no row. Inside the subquery the test would fall back to 100 and
    // show a deleted file as present.
    return sql + ")\nAND filesize!=-1";
}

// The newest version of `table` that is not a deletion (retention as above).
wxString NewestLive(const char* table, int c) {
    // Unlike CurrentAt, the size test is inside the subquery, so deletions are skipped and an
    // older version can answer: with 100 stored and 200 a deletion, the result is 100.
    wxString sql = wxString::Format(
        "backuptime=\n(SELECT MAX(p2.backuptime) FROM %s AS p2 WHERE p2.file_id=files.rowid AND "
        "p2.filesize!=-1",
        table);
    // The inner MAX counts deletions too. With 100 stored, 200 a deletion and a cutoff of 250, the
    // version kept from before the cutoff is 200, which is no live version, and 100 is too old. A
    // file already deleted at the cutoff therefore disappears.
    if (c > 0)
        sql += wxString::Format(
            " AND\n (p2.backuptime >= ?%d OR p2.backuptime = (SELECT MAX(p3.backuptime) FROM %s "
            "AS p3\n  WHERE p3.file_id = files.rowid AND p3.backuptime < ?%d))",
            c, table, c);
    return sql + ")";
}

// `head` over patches and over deleted_patches, each restricted by `condition(table)`.
template <class Condition>
wxString BothTables(const wxString& head, const wxString& where, const char* join,
                    Condition condition) {
    // Because the parameters are numbered, both halves refer to the same ?1, ?2 and so on, and
    // each value is bound once for the whole compound statement.
    wxString sql;
    for (const char* table : {"patches", "deleted_patches"}) {
        if (!sql.empty())
            sql += wxString("\n") + join + "\n";
        // The condition must be built anew for each table, since its subqueries name the table
        // they search.
        sql += head + " FROM files, " + table + "\nWHERE " + where +
               " AND files.rowid=file_id AND " + condition(table);
    }
    return sql;
}

const char* const kInRange = "filename>= ?1 AND filename < ?2";
// SUBSTR counts from 1, so ?3 + 1 is the first character after the prefix. The order of these
// columns is the order in which ReadChildFiles reads them.
const char* const kFileColumns =
    "SELECT SUBSTR(filename, ?3 + 1), backuptime, ctime, mtime, filesize, attribs";
// The arithmetic takes HasAdditionalSlash(n, name) as the number of characters before the next "/"
// past the first n. For the prefix "C:/a/" (5) and the name "C:/a/b/c.txt" that is 6, and 6 - 5 =
// 1 character gives "b". DISTINCT is needed because each file below "b" produces the same folder
// name.
const char* const kFolderColumn =
    "SELECT DISTINCT SUBSTR(filename, ?3 + 1, HasAdditionalSlash( ?3 , filename) - ?3)";

}  // namespace

// The queries select NULL because only the existence of a row matters; the answer is whether the
// first step finds one. A failed query also answers false, so a caller cannot tell it from an
// empty folder except by the log.
bool SqliteManifest::FolderHasFiles(const wxString& folder, std::int64_t time) {
    const auto hold = Lock();
    try {
        // This has to come before a statement is prepared, because it may reopen the database on
        // another file.
        CheckCurrent();
        FolderRange range(folder);
        // The value serves both as a flag and as the parameter number of the cutoff in the as-of
        // query, where ?3 is the time.
        int cutoff = m_retentionDays > 0 ? 4 : 0;
        wxString sql;
        if (time == 0) {
            sql =
                "SELECT NULL FROM files, patches\nWHERE filename>=?1 AND filename<?2 AND "
                "files.rowid=file_id LIMIT 1";
        } else if (time == -1) {
            // With retention, a file in patches counts whatever its age, while a file in
            // deleted_patches needs a version at or after the cutoff, bound here as ?3. UNION
            // merges the NULL rows into one, so no LIMIT is needed. Without retention a row in
            // files is enough and no version table is read.
            sql = m_retentionDays > 0
                      ? "SELECT NULL FROM files, patches\nWHERE filename>=?1 AND filename<?2 AND "
                        "files.rowid=file_id\nUNION\nSELECT NULL FROM files, deleted_patches\n"
                        "WHERE filename>=?1 AND filename<?2 AND files.rowid=file_id AND "
                        "backuptime>=?3\n"
                      : "SELECT NULL from files WHERE filename>=?1 AND filename<?2 LIMIT 1";
        } else {
            // The final LIMIT 1 applies to the whole compound statement, not just to its second
            // half.
            sql = BothTables("SELECT NULL", "filename>= ?1 AND filename< ?2", "UNION ALL",
                             [&](const char* t) { return CurrentAt(t, 3, cutoff); }) +
                  "\nLIMIT 1";
        }
        wxSQLite3Statement s = m_db.PrepareStatement(sql);
        range.Bind(s, false);
        if (time == -1 && m_retentionDays > 0)
            s.Bind(3, wxLongLong(RetentionCutoff()));
        if (time != 0 && time != -1) {
            s.Bind(3, wxLongLong(time));
            if (cutoff)
                s.Bind(4, wxLongLong(RetentionCutoff()));
        }
        return s.ExecuteQuery().NextRow();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error looking for files in " << folder.utf8_string() << ": "
                                << Text(e);
        return false;
    }
}

namespace {

// The statement text of a child listing: `columns` of the direct files (or of the names with
// a further "/", for folders) of the range at `time`.
wxString ChildQuery(const char* columns, bool folders, std::int64_t time, bool retention,
                    int& timeParam, int& cutoffParam) {
    // The range covers the whole subtree, so the slash test does the separation: a name with no
    // further "/" after the prefix is a direct file, and one with a further "/" lies in a
    // subfolder.
    wxString direct = folders ? wxString(kInRange) + " AND HasAdditionalSlash( ?3 , filename)"
                              : wxString(kInRange) + " AND NOT HasAdditionalSlash( ?3 , filename)";
    // A subfolder can hold files from both version tables, and DISTINCT works within one half
    // only, so UNION removes the repeats between halves. A file has its versions in one table, so
    // UNION ALL can skip that work for files.
    const char* join = folders ? "UNION" : "UNION ALL";
    // A parameter number left at 0 tells PrepareChildListing that the statement has no such
    // parameter and that nothing may be bound for it.
    timeParam = cutoffParam = 0;
    if (time == 0)
        return wxString(columns) + " FROM files, patches\nWHERE " + direct +
               " AND files.rowid=file_id\nAND backuptime=(SELECT MAX(p2.backuptime) FROM patches "
               "AS p2 WHERE p2.file_id=files.rowid)";
    if (time == -1) {
        // ?3 is taken by the prefix length, so the cutoff is ?4 here; the as-of form below uses ?4
        // for the time and moves the cutoff to ?5.
        cutoffParam = retention ? 4 : 0;
        // Without retention the folder names come from files alone, which saves the join with the
        // version tables.
        if (folders && !retention)
            return wxString(columns) + " FROM files WHERE " + direct;
        return BothTables(columns, direct, join,
                          [&](const char* t) { return NewestLive(t, cutoffParam); });
    }
    timeParam = 4;
    cutoffParam = retention ? 5 : 0;
    return BothTables(columns, direct, join,
                      [&](const char* t) { return CurrentAt(t, 4, cutoffParam); });
}

}  // namespace

// The caller must hold Lock() from this call until it has finished reading, since the returned
// statement belongs to the open database and a reopening would pull that away.
wxSQLite3Statement SqliteManifest::PrepareChildListing(const wxString& folder, std::int64_t time,
                                                       bool folders) {
    CheckCurrent();
    FolderRange range(folder);
    int timeParam, cutoffParam;
    wxSQLite3Statement s =
        m_db.PrepareStatement(ChildQuery(folders ? kFolderColumn : kFileColumns, folders, time,
                                         m_retentionDays > 0, timeParam, cutoffParam));
    range.Bind(s);
    if (timeParam)
        s.Bind(timeParam, wxLongLong(time));
    if (cutoffParam)
        s.Bind(cutoffParam, wxLongLong(RetentionCutoff()));
    return s;
}

namespace {

void ReadChildFiles(wxSQLite3Statement& s, std::vector<SqliteManifest::ChildFile>& files) {
    wxSQLite3ResultSet rs = s.ExecuteQuery();
    while (rs.NextRow()) {
        SqliteManifest::ChildFile file;
        file.name = rs.GetString(0);
        file.backuptime = rs.GetInt64(1).GetValue();
        file.ctime = rs.GetInt64(2).GetValue();
        file.mtime = rs.GetInt64(3).GetValue();
        file.filesize = rs.GetInt64(4).GetValue();
        // Read as 64 bits and then narrowed, so that attribute values above 2147483647 keep their
        // top bit.
        file.attribs = static_cast<std::uint32_t>(rs.GetInt64(5).GetValue());
        files.push_back(file);
    }
}

}  // namespace

// Runs the range form with the folder's whole range. The result is the same as with narrower
// ranges, but the index range then includes all names of the subtree, which the slash test has to
// filter out.
bool SqliteManifest::ListChildFiles(const wxString& folder, std::int64_t time,
                                    std::vector<ChildFile>& files) {
    const FolderRange whole(folder);
    return ListChildFiles(folder, time, {{whole.prefix, whole.upper}}, files);
}

// Results are appended to `files`, and those of earlier ranges stay there when a later one fails.
// The ranges must not overlap, or a file would be listed twice. They must also lie inside the
// folder, because the names are still cut at the folder's prefix length.
bool SqliteManifest::ListChildFiles(const wxString& folder, std::int64_t time,
                                    const std::vector<NameRange>& ranges,
                                    std::vector<ChildFile>& files) {
    const auto hold = Lock();
    try {
        wxSQLite3Statement s = PrepareChildListing(folder, time, false);
        // The folder's own bounds give way to each range's; the other values stay bound.
        for (const auto& [from, to] : ranges) {
            // SQLite refuses new bindings on a statement that has been stepped and not reset. A
            // reset keeps the existing bindings, which is why the prefix length, time and cutoff
            // need no second binding.
            s.Reset();
            s.Bind(1, from);
            s.Bind(2, to);
            ReadChildFiles(s, files);
        }
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error listing files of " << folder.utf8_string() << ": "
                                << Text(e);
        return false;
    }
}

// The names come back without the folder and without a trailing "/", and are appended to what
// `folders` already holds.
bool SqliteManifest::ListChildFolders(const wxString& folder, std::int64_t time,
                                      std::vector<wxString>& folders) {
    const auto hold = Lock();
    try {
        wxSQLite3Statement s = PrepareChildListing(folder, time, true);
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow())
            folders.push_back(rs.GetString(0));
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error listing folders of " << folder.utf8_string() << ": "
                                << Text(e);
        return false;
    }
}

// Names are full paths, appended to `names`. Failure is visible only in the log: the caller gets
// whatever was collected before it.
std::vector<wxString>& SqliteManifest::GetRecursiveChildren(std::vector<wxString>& names,
                                                            const wxString& folder,
                                                            const wxString& exclusion,
                                                            std::int64_t time) {
    const auto hold = Lock();
    try {
        CheckCurrent();
        FolderRange range(folder);
        bool retention = m_retentionDays > 0;
        wxString sql;
        int timeParam = 0, cutoffParam = 0;
        if (time == 0) {
            // The join gives one row per version, so DISTINCT is needed to report a file with
            // several versions once.
            sql =
                "SELECT DISTINCT filename FROM files, patches WHERE filename>=?1 AND "
                "filename<?2\nAND files.rowid=file_id";
        } else if (time == -1) {
            cutoffParam = retention ? 3 : 0;
            // The lambda's literal 3 must agree with cutoffParam set just above. No time is bound
            // for -1, which leaves ?3 free for the cutoff.
            sql = retention ? BothTables("SELECT filename", "filename >= ?1 AND filename < ?2",
                                         "UNION", [](const char* t) { return NewestLive(t, 3); })
                            : "SELECT filename FROM files WHERE filename>=?1 AND filename<?2";
        } else {
            // Here ?3 is the time and the cutoff moves to ?4, as in FolderHasFiles.
            timeParam = 3;
            cutoffParam = retention ? 4 : 0;
            sql = BothTables("SELECT filename", "filename>= ?1 AND filename< ?2", "UNION ALL",
                             [&](const char* t) { return CurrentAt(t, 3, cutoffParam); });
        }
        wxSQLite3Statement s = m_db.PrepareStatement(sql);
        range.Bind(s, false);
        if (timeParam)
            s.Bind(timeParam, wxLongLong(time));
        if (cutoffParam)
            s.Bind(cutoffParam, wxLongLong(RetentionCutoff()));
        wxString excluded = exclusion;
        // The added "/" keeps the exclusion to whole path components: "C:/a/b" drops "C:/a/b" and
        // "C:/a/b/x" but keeps "C:/a/bc".
        if (!excluded.empty() && !excluded.EndsWith("/"))
            excluded += "/";
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow()) {
            wxString name = rs.GetString(0);
            // Covered by the exclusion: the excluded path itself or anything below it.
            if (!excluded.empty() && (name.StartsWith(excluded) || name + "/" == excluded))
                continue;
            names.push_back(name);
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error getting recursive children of " << folder.utf8_string()
                                << " at " << time << ": " << Text(e);
    }
    return names;
}

bool SqliteManifest::ListFilesBelow(const wxString& folder, std::int64_t time,
                                    std::vector<FileVersion>& files) {
    // Refused before the lock is taken and without a log entry, so a caller that may hold -1 has
    // to use GetRecursiveChildren with GetPatchInfo instead.
    if (time == -1)
        return false;
    const auto hold = Lock();
    try {
        CheckCurrent();
        // The name is column 0 and the version fields follow in their fixed order, which is why
        // ReadVersionAt starts at column 1 below. A column added in front has to move that start
        // as well.
        const wxString columns = wxString("SELECT filename, ") + kVersionFields;
        // Doubles as flag and parameter number: 4 with retention, 0 without, when CurrentAt leaves
        // the cutoff out and nothing is bound for it.
        const int cutoff = m_retentionDays > 0 ? 4 : 0;
        // The same versions as GetPatchInfo's: the newest in patches, or the one current then.
        const wxString sql =
            time == 0 ? columns +
                            " FROM files, patches WHERE filename>=?1 AND filename<?2 AND "
                            "files.rowid=file_id AND backuptime=(SELECT MAX(p2.backuptime) FROM "
                            "patches AS p2 WHERE p2.file_id=files.rowid)"
                      : BothTables(columns, "filename>= ?1 AND filename< ?2", "UNION ALL",
                                   [&](const char* t) { return CurrentAt(t, 3, cutoff); });
        wxSQLite3Statement s = m_db.PrepareStatement(sql);
        FolderRange(folder).Bind(s, false);
        if (time != 0) {
            s.Bind(3, wxLongLong(time));
            if (cutoff)
                s.Bind(cutoff, wxLongLong(RetentionCutoff()));
        }
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow())
            files.emplace_back(rs.GetString(0), ReadVersionAt(rs, 1));
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error listing the files below " << folder.utf8_string()
                                << " at " << time << ": " << Text(e);
        return false;
    }
}

// Retention plays no part in these totals, as the 0 passed to CurrentAt shows. Both outputs are
// zeroed first; if the summing fails after the counting, `count` already holds its total although
// the answer is false.
bool SqliteManifest::GetTotals(std::int64_t time, std::int64_t& count, std::int64_t& size) {
    const auto hold = Lock();
    count = size = 0;
    try {
        CheckCurrent();
        bool asOf = time != 0 && time != -1;
        // For time 0 the join has a row per version, hence COUNT(DISTINCT file_id). CurrentAt
        // leaves one version per file, so the as-of form can count rows directly.
        wxSQLite3Statement counting = m_db.PrepareStatement(
            time == 0    ? "SELECT COUNT(DISTINCT file_id) FROM files, patches\nWHERE "
                           "files.rowid=file_id"
            : time == -1 ? "SELECT COUNT(*) FROM files"
                         : "SELECT COUNT(file_id) FROM files, patches\nWHERE files.rowid=file_id "
                           "AND " +
                               CurrentAt("patches", 1, 0) +
                               "\nUNION ALL\nSELECT COUNT(file_id) FROM files, deleted_patches\n"
                               "WHERE files.rowid=file_id AND " +
                               CurrentAt("deleted_patches", 1, 0));
        // The sums read the version tables without files, so the subquery is tied to p1.file_id;
        // CurrentAt refers to files.rowid and would not fit. Times 0 and -1 share the second form,
        // which sums patches alone.
        wxSQLite3Statement summing = m_db.PrepareStatement(
            asOf ? "SELECT SUM(filesize) FROM patches AS p1\nWHERE backuptime=\n(SELECT "
                   "MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=p1.file_id AND "
                   "p2.backuptime<= ?1)\nAND filesize!=-1\nUNION ALL\nSELECT SUM(filesize) FROM "
                   "deleted_patches AS p1\nWHERE backuptime=\n(SELECT MAX(p2.backuptime) FROM "
                   "deleted_patches AS p2 WHERE p2.file_id=p1.file_id AND p2.backuptime<= ?1)\nAND "
                   "filesize!=-1"
                 : "SELECT SUM(filesize) FROM patches AS p1\nWHERE backuptime=\n(SELECT "
                   "MAX(p2.backuptime) FROM patches AS p2 WHERE p2.file_id=p1.file_id)\nAND "
                   "filesize!=-1");
        if (asOf) {
            counting.Bind(1, wxLongLong(time));
            summing.Bind(1, wxLongLong(time));
        }
        // The as-of forms give one row per table; the totals are their sums.
        wxSQLite3ResultSet c = counting.ExecuteQuery();
        // With 3 files current in patches and 2 in deleted_patches the query returns the rows 3
        // and 2, and the loop makes 5.
        while (c.NextRow())
            count += c.GetInt64(0, 0).GetValue();
        wxSQLite3ResultSet s = summing.ExecuteQuery();
        // SUM over no rows is NULL, and the default passed to GetInt64 turns that into 0, so an
        // empty table adds nothing.
        while (s.NextRow())
            size += s.GetInt64(0, 0).GetValue();
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to count files: " << Text(e);
        return false;
    }
}

// Looks at patches alone and does not test filesize, so a deletion recorded there counts as a
// backup time too. A failure gives 0, the same as an empty manifest.
std::int64_t SqliteManifest::GetLatestBackupTime() {
    const auto hold = Lock();
    try {
        CheckCurrent();
        wxSQLite3ResultSet rs =
            m_db.ExecuteQuery("SELECT MAX(backuptime) FROM patches WHERE backuptime > 0\n");
        // An aggregate without GROUP BY returns one row even for an empty table, with NULL in it;
        // the default of 0 covers that case.
        return rs.NextRow() ? rs.GetInt64(0, 0).GetValue() : 0;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to find the latest backup time: " << Text(e);
        return 0;
    }
}

bool SqliteManifest::GetBackupTimeRange(std::int64_t& oldest, std::int64_t& newest) {
    const auto hold = Lock();
    oldest = newest = 0;
    try {
        CheckCurrent();
        bool retention = m_retentionDays > 0;
        // With retention the lower bound is the cutoff itself. The one older version that
        // CurrentAt still accepts is not considered, so `oldest` is never before the cutoff.
        wxSQLite3Statement s = m_db.PrepareStatement(
            retention ? "SELECT MIN(backuptime), MAX(backuptime) FROM patches WHERE filesize != "
                        "-1 AND backuptime >= ?1"
                      : "SELECT MIN(backuptime), MAX(backuptime) FROM patches WHERE filesize != "
                        "-1 AND backuptime > 0\n");
        if (retention)
            s.Bind(1, wxLongLong(RetentionCutoff()));
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        // MIN and MAX return a row of NULLs when nothing matches, so the NULL test, not the
        // missing row, is what detects an empty result. Both outputs are then still 0.
        if (!rs.NextRow() || rs.IsNull(0))
            return false;
        oldest = rs.GetInt64(0).GetValue();
        newest = rs.GetInt64(1).GetValue();
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to find the backup time range: " << Text(e);
        return false;
    }
}

std::vector<wxString> SqliteManifest::ListShareRoots() {
    const auto hold = Lock();
    std::vector<wxString> roots;
    try {
        CheckCurrent();
        // The search starts at 3 to get past the two leading slashes. For "//host/share/a.txt" the
        // inner call gives 6, the slash after the host; the outer one starts at 7 and gives 12,
        // and the first 12 characters are "//host/share". The distinct reduces the files of a
        // share to one row.
        wxSQLite3ResultSet rs = m_db.ExecuteQuery(
            "select distinct substr(filename, 1, HasAdditionalSlash(HasAdditionalSlash(3, "
            "filename) + 1, filename)) drive from files where filename glob '//*/*'\n");
        while (rs.NextRow())
            roots.push_back(rs.GetString(0));
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to list network shares: " << Text(e);
    }
    return roots;
}

// `found` is emptied first, so after a failure it holds only matches of this search. Time 0 has no
// special meaning here, unlike in the folder views: it is compared as an ordinary time.
void SqliteManifest::SearchFiles(const wxString& text, std::int64_t time,
                                 std::unordered_map<PathString, std::int64_t>& found) {
    const auto hold = Lock();
    found.clear();
    try {
        const bool retention = m_retentionDays > 0;
        // One pass over the names (a match anywhere in a name reads every one), each match then
        // looked up in the version tables, the deleted files' first: a pass per table read
        // every name twice.
        wxString flag = "CASE";
        for (const auto& [table, value] : {std::pair("deleted_patches", 1), {"patches", 0}}) {
            wxString live;
            // The parameter numbers depend on the branch: with a time, ?2 is the time and ?3 the
            // cutoff; for -1, ?2 is the cutoff. The bindings below follow the same split and must
            // be changed together with it.
            if (time != -1) {
                live = CurrentAt(table, 2, retention ? 3 : 0);
            } else {
                // For -1 a stored version of any age will do, not just the newest: a file stored
                // at 100 and deleted at 200 is found. With retention the version must be at or
                // after the cutoff or be the last one before it.
                live = "filesize != -1";
                if (retention)
                    live += wxString::Format(
                        " AND (backuptime >= ?2 OR backuptime = (SELECT MAX(p2.backuptime) FROM "
                        "%s AS p2 WHERE p2.file_id = files.rowid AND p2.backuptime < ?2))",
                        table);
            }
            // CASE takes the first branch that holds, so the order of the loop decides the flag: a
            // name with a matching version in deleted_patches gets 1 without patches being looked
            // at.
            flag += wxString::Format(
                "\n WHEN EXISTS (SELECT NULL FROM %s WHERE file_id = files.rowid AND %s) THEN %d",
                table, live, value);
        }
        // A name without such a version has no flag.
        wxSQLite3Statement s = m_db.PrepareStatement("SELECT filename, " + flag +
                                                     " END FROM files WHERE filename LIKE ?1 "
                                                     "ESCAPE '\\'");
        // The text is searched for as it stands: its "%" and "_" match themselves.
        s.Bind(1, wxString::FromUTF8("%" + EscapeLike(text.utf8_string()) + "%"));
        if (time == -1) {
            if (retention)
                s.Bind(2, wxLongLong(RetentionCutoff()));
        } else {
            s.Bind(2, wxLongLong(time));
            if (retention)
                s.Bind(3, wxLongLong(RetentionCutoff()));
        }
        wxSQLite3ResultSet rs = s.ExecuteQuery();
        while (rs.NextRow()) {
            // A CASE without ELSE gives NULL when no branch holds, which marks a name that matches
            // the text but has no suitable version. emplace leaves an existing entry alone, so a
            // later equal name does not change the flag.
            if (!rs.IsNull(1))
                found.emplace(PathString(rs.GetString(0)), rs.GetInt64(1).GetValue());
        }
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error searching for pattern " << text.utf8_string() << " "
                                << Text(e);
    }
}
