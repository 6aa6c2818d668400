// The import of the server's manifest text into a manifest database.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unicode.h"
#include "service/db/crc32c.h"
#include "service/db/database.h"
#include "service/db/settings_access.h"
#include "service/db/sqlite_manifest.h"
#include "veltan/log.h"

namespace {

Veltan::Logger::ptr g_log = Veltan::lookupLogger("brelloc:manifest:parse");

// Every format error and a cancellation; caught by Import.
struct ParseException {};

// The longest line taken: far above any path, low enough that a damaged text without line
// feeds cannot exhaust memory.
constexpr std::size_t kMaxLine = 1 << 20;
// Bytes asked of the stream at a time. LineReader checks kMaxLine before each refill, so its
// buffer holds at most kMaxLine + kChunk = 1310720 bytes.
constexpr std::size_t kChunk = 1 << 18;

// SQLite's result code for a broken constraint (sqlite3.h would clash with the wrapper's
// authorizer names).
constexpr int kSqliteConstraint = 19;

// Lines of the stream, each with its line feed (the last one may lack it). A line stays valid
// until the next call.
class LineReader {
public:
    // Keeps only a reference, so the stream must outlive the reader.
    explicit LineReader(Veltan::Stream& stream) : m_stream(stream) {}

    // Looks for a line feed in what is buffered and refills until there is one or the stream ends.
    // False means that every byte has been handed out; a line it returns is never empty, since it
    // holds its line feed or at least one leftover byte.
    bool Next(std::string_view& line) {
        while (true) {
            std::size_t nl = m_buffer.find('\n', m_scan);
            if (nl != std::string::npos) {
                line = std::string_view(m_buffer).substr(m_pos, nl + 1 - m_pos);
                m_pos = m_scan = nl + 1;
                return true;
            }
            // Checked only when no line feed was found, so the limit is on the unfinished line,
            // not on the whole buffer.
            if (m_buffer.size() - m_pos > kMaxLine) {
                VELTAN_LOG_ERROR(g_log) << "Manifest line longer than " << kMaxLine << " bytes";
                throw ParseException();
            }
            if (m_end) {
                if (m_pos == m_buffer.size()) {
                    return false;
                }
                // The rest without a line feed is still handed out, so that Import can tell a cut
                // text from a complete one.
                line = std::string_view(m_buffer).substr(m_pos);
                m_pos = m_scan = m_buffer.size();
                return true;
            }
            // Drops the lines already taken and moves the unfinished one to the front. This is
            // what makes an earlier line's view invalid.
            m_buffer.erase(0, m_pos);
            m_pos = 0;
            // The bytes kept were searched without success, so the next search starts with the new
            // ones; a long line is not scanned again at each refill.
            m_scan = m_buffer.size();
            std::size_t had = m_buffer.size();
            m_buffer.resize(had + kChunk);
            std::size_t got = m_stream.read(m_buffer.data() + had, kChunk);
            m_buffer.resize(had + got);
            // Only a read of zero bytes is the end; a short read just leads to another one.
            m_end = got == 0;
        }
    }

private:
    Veltan::Stream& m_stream;
    std::string m_buffer;
    std::size_t m_pos = 0;
    std::size_t m_scan = 0;
    bool m_end = false;
};

// Well-formed UTF-8 without NUL (a name or value the database and the file system can hold).
bool IsUtf8Text(std::string_view s) {
    // Names and values are bound through c_str(), where a NUL would cut them short.
    if (s.find('\0') != std::string_view::npos)
        return false;
    // An empty text is let through first, because the conversion reports failure as 0 and could
    // not be told from a length of 0.
    return s.empty() ||
           platform::MultiByteToWideChar(platform::CP_UTF8, platform::MB_ERR_INVALID_CHARS,
                                         s.data(), static_cast<int>(s.size()), nullptr, 0) > 0;
}

// Puts line feeds back where the listing has the mark. The mark is nine bytes of UTF-8, so "a",
// the mark and "b" (11 bytes) become the three bytes "a\nb". `line` is a copy of the view, so
// shortening it does not affect the caller.
std::string DecodeName(std::string_view line) {
    std::string name;
    name.reserve(line.size());
    for (std::size_t at; (at = line.find(kListingLineFeedMark)) != std::string_view::npos;) {
        name.append(line.substr(0, at));
        name.push_back('\n');
        line.remove_prefix(at + kListingLineFeedMark.size());
    }
    name.append(line);
    return name;
}

// Exactly eight hexadecimal digits of either case, highest first: "0000001f" gives 31. `sum` may
// be half built when this returns false.
bool ParseSum(std::string_view line, std::uint32_t& sum) {
    if (line.size() != 8)
        return false;
    sum = 0;
    for (char c : line) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0)
            return false;
        sum = sum << 4 | static_cast<std::uint32_t>(v);
    }
    return true;
}

long long Millis(std::chrono::steady_clock::duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// The manifest text: sections that begin with their name ("FILES", "USER") and end with an
// empty line. A user section holds "key|value" lines; a files section holds records: the name,
// the version lines ("...:fields"), the record's sum, and an empty line. Take hands on each
// user value and each whole record whose sum agrees; any damage throws ParseException.
class ManifestText {
public:
    enum class Event { none, userValue, record };

    // `line` without its line feed.
    Event Take(std::string_view line, long long lineNumber) {
        // The section decides what a line means: "USER" opens a section between sections, but is a
        // file's name inside FILES.
        switch (m_section) {
            case Section::none:
                return StartSection(line, lineNumber);
            case Section::user:
                return TakeUserValue(line, lineNumber);
            case Section::files:
                return TakeRecordLine(line, lineNumber);
        }
        return Event::none;
    }

    // At the end of the text: a section still open is a cut text.
    void Finish() const {
        if (m_section != Section::none) {
            VELTAN_LOG_ERROR(g_log) << "Unexpected end-of-manifest";
            throw ParseException();
        }
    }

    // Of the last userValue.
    std::string key;
    std::string value;
    // Of the last record.
    std::string name;
    // Computed from the lines read, so it is also there for a record that came without a sum line.
    std::uint32_t sum = 0;
    std::vector<ManifestEntry> versions;

private:
    enum class Section { none, files, user };

    // Empty lines between sections are passed over; any other line must be a known section name.
    Event StartSection(std::string_view line, long long lineNumber) {
        if (line == "FILES") {
            m_section = Section::files;
        } else if (line == "USER") {
            m_section = Section::user;
        } else if (!line.empty()) {
            VELTAN_LOG_ERROR(g_log)
                << "Unknown manifest section '" << line << "' (" << lineNumber << ")";
            throw ParseException();
        }
        return Event::none;
    }

    Event TakeUserValue(std::string_view line, long long lineNumber) {
        if (line.empty()) {
            m_section = Section::none;
            return Event::none;
        }
        if (!IsUtf8Text(line)) {
            VELTAN_LOG_ERROR(g_log) << "Invalid manifest user value (" << lineNumber << ")";
            throw ParseException();
        }
        // Only the first bar separates: "a|b|c" gives key "a" and value "b|c". A line without one
        // is all key, with an empty value.
        const std::size_t bar = line.find('|');
        key = std::string(line.substr(0, bar));
        value =
            std::string(bar == std::string_view::npos ? std::string_view() : line.substr(bar + 1));
        return Event::userValue;
    }

    // The first line of a record is the name, whatever it contains. After it, a line with a colon
    // is a version, one without is the sum, and an empty one ends the record. An empty line where
    // a name is expected ends the section.
    Event TakeRecordLine(std::string_view line, long long lineNumber) {
        if (!m_inRecord) {
            if (line.empty()) {
                m_section = Section::none;
                return Event::none;
            }
            m_inRecord = true;
            m_sumSeen = false;
            // Cleared when the next record starts, not when this one ends, so the caller can still
            // read the versions after Event::record.
            versions.clear();
            // The sum covers the name as it was sent, with the marks still in place, so it is
            // taken before DecodeName.
            m_crc = crc32cUpdate(0xFFFFFFFFu, line.data(), line.size());
            // A name that cannot be stored drops only its own record. Its lines are still parsed
            // and summed, which keeps the reader in step and still detects damage.
            m_skipRecord = !IsUtf8Text(line);
            if (m_skipRecord) {
                VELTAN_LOG_WARN(g_log)
                    << "Skipping a file whose name is not UTF-8 (" << lineNumber << ")";
            } else {
                name = DecodeName(line);
            }
            return Event::none;
        }
        if (line.empty()) {
            return EndRecord(lineNumber);
        }
        if (line.find(':') != std::string_view::npos) {
            if (m_sumSeen) {
                VELTAN_LOG_ERROR(g_log)
                    << "Dangling patchline after file record sum (" << lineNumber << ")";
                throw ParseException();
            }
            // The first field stays out of the sum: of "1000:990:980" it covers "990:980".
            const std::string_view covered = line.substr(line.find(':') + 1);
            m_crc = crc32cUpdate(m_crc, covered.data(), covered.size());
            ManifestEntry entry;
            if (!ParseManifestEntry(line, entry)) {
                VELTAN_LOG_ERROR(g_log) << "Invalid patchline (" << lineNumber << ")";
                throw ParseException();
            }
            versions.push_back(std::move(entry));
            return Event::none;
        }
        m_sumSeen = true;
        if (!ParseSum(line, m_expectedSum)) {
            VELTAN_LOG_ERROR(g_log)
                << "Invalid file record sum '" << line << "' (" << lineNumber << ")";
            throw ParseException();
        }
        return Event::none;
    }

    Event EndRecord(long long lineNumber) {
        m_inRecord = false;
        // The running sum starts from all ones and is inverted only here, once the last version is
        // in.
        sum = ~m_crc;
        // A record without a sum line is accepted as it is.
        if (m_sumSeen && m_expectedSum != sum) {
            // A damaged record is never stored: the whole import is refused.
            VELTAN_LOG_ERROR(g_log) << wxString::Format(
                "Incorrect file record checksum (%08x expected %08x) for file '%s' (%lld)",
                m_expectedSum, sum, wxString::FromUTF8(name), lineNumber);
            throw ParseException();
        }
        return m_skipRecord ? Event::none : Event::record;
    }

    Section m_section = Section::none;
    bool m_inRecord = false;
    bool m_skipRecord = false;
    bool m_sumSeen = false;
    std::uint32_t m_expectedSum = 0;
    // Running value over the name and the versions so far, not yet inverted.
    std::uint32_t m_crc = 0;
};

// A name's row and its versions' rows.
void StoreRecord(wxSQLite3Database& db, SqliteManifest::Statements& s, const ManifestText& text,
                 long long lineNumber) {
    // SQLite does not take new bindings on a statement that has run until it is reset.
    s.insertFile.Reset();
    s.insertFile.Bind(1, text.name.c_str());
    // Stored with its bytes swapped and as a signed number: 0x12345678 is kept as 0x78563412, and
    // a swapped value above 0x7fffffff turns negative. Code that reads the column must undo both.
    s.insertFile.Bind(2, static_cast<int>(__builtin_bswap32(text.sum)));
    try {
        s.insertFile.ExecuteUpdate();
    } catch (const wxSQLite3Exception& e) {
        // Only adds the reason to the log. The exception goes on to Import, which rolls everything
        // back, so one duplicate name refuses the whole manifest.
        if (e.GetErrorCode() == kSqliteConstraint) {
            VELTAN_LOG_WARN(g_log)
                << "Found duplicate file '" << text.name << "' in manifest (" << lineNumber << ")";
        }
        throw;
    }
    // A file without versions keeps its name row only; back() below needs at least one version.
    if (text.versions.empty()) {
        return;
    }
    // Taken before the versions are inserted, since each insert changes the last row id.
    const wxLongLong rowid = db.GetLastRowId();
    // The last version line decides for the whole file: sizes 10, 20, -1 put all three rows among
    // the deleted patches, while 10, -1, 20 put them all among the others.
    wxSQLite3Statement& insert =
        text.versions.back().IsDeletion() ? s.insertDeletedPatch : s.insertPatch;
    for (const ManifestEntry& v : text.versions) {
        unsigned char hash[20];
        // The database gets the 20 raw bytes, not the 40 digits.
        DecodeHash(v.hash, hash);
        insert.Reset();
        insert.Bind(1, rowid);
        // Widened to 64 bits first, so a time from 2^31 on stays positive.
        insert.Bind(2, wxLongLong(static_cast<wxInt64>(v.backuptime)));
        insert.Bind(3, wxLongLong(static_cast<wxInt64>(v.mtime)));
        insert.Bind(4, wxLongLong(static_cast<wxInt64>(v.ctime)));
        insert.Bind(5, wxLongLong(v.filesize));
        insert.Bind(6, wxLongLong(v.compressedsize));
        insert.Bind(7, hash, sizeof hash);
        insert.Bind(8, wxLongLong(v.patchsize));
        insert.Bind(9, wxLongLong(static_cast<wxInt64>(v.attribs)));
        try {
            insert.ExecuteUpdate();
        } catch (const wxSQLite3Exception& e) {
            if (e.GetErrorCode() == kSqliteConstraint) {
                VELTAN_LOG_WARN(g_log) << "Found duplicate timestamp " << v.backuptime
                                       << " for file '" << text.name << "' (" << lineNumber << ")";
            }
            throw;
        }
    }
}

}  // namespace

// Replaces the whole content of the database with the manifest read from `stream`, in one
// transaction: either all of the new content is committed or the old remains. Format errors,
// cancellation and database errors are logged and give false; any other exception, such as one
// thrown by the stream, is passed on after the rollback.
bool SqliteManifest::Import(Veltan::Stream::ptr stream) {
    // Held for the whole import, reading from the stream included, so other users of this lock
    // wait until it ends.
    const auto hold = Lock();
    if (m_readOnly) {
        return false;
    }
    using Clock = std::chrono::steady_clock;
    // Tells the handlers below whether there is a transaction to roll back; an exception can come
    // before Begin or after Commit.
    bool inTransaction = false;
    long long lineNumber = 0;
    try {
        CheckCurrent();
        DropNameCache();
        PrepareStatements();
        // Begun before the deletes. SQLite's transactions cover index changes too, so a rollback
        // also brings back the two indexes dropped below.
        m_db.Begin();
        inTransaction = true;
        Clock::time_point t0 = Clock::now();
        VELTAN_LOG_VERBOSE(g_log) << "Starting delete...";
        // The index of backup times is made again after the rows: cheaper than kept up row by
        // row. The restore tab reads the copy's backup times through it.
        for (const char* sql :
             {"DROP INDEX IF EXISTS patches_by_time",
              "DROP INDEX IF EXISTS deleted_patches_by_time", "DELETE FROM deleted_patches",
              "DELETE FROM patches", "DELETE FROM files", "DELETE FROM user"}) {
            m_db.ExecuteUpdate(sql);
        }
        VELTAN_LOG_VERBOSE(g_log) << "Delete complete " << Millis(Clock::now() - t0) << " ms";
        Clock::time_point start = Clock::now();
        Clock::duration network{};

        ManifestText text;
        DatabaseSettings& settings = GetDatabaseSettings();
        LineReader reader(*stream);
        std::string_view line;
        while (true) {
            Clock::time_point readStart = Clock::now();
            bool got = reader.Next(line);
            // Time spent in Next counts as network time; the rest of the loop is reported as
            // parsing.
            network += Clock::now() - readStart;
            ++lineNumber;
            // Asked once per line, so a cancellation takes effect after the read in progress. It
            // leaves by the same path as a format error and is rolled back like one.
            if (settings.CurrentThreadAskedToEnd()) {
                throw ParseException();
            }
            if (!got) {
                break;
            }
            VELTAN_LOG_TRACE(g_log) << line;
            // back() is valid because Next never returns an empty line. Only the last line can
            // lack its line feed, and then the text was cut.
            if (line.back() != '\n') {
                VELTAN_LOG_ERROR(g_log) << "Truncated manifest line: " << line;
                throw ParseException();
            }
            line.remove_suffix(1);
            switch (text.Take(line, lineNumber)) {
                case ManifestText::Event::userValue:
                    m_statements.setUserValue.Reset();
                    m_statements.setUserValue.Bind(1, text.key.c_str());
                    m_statements.setUserValue.Bind(2, text.value.c_str());
                    m_statements.setUserValue.ExecuteUpdate();
                    break;
                case ManifestText::Event::record:
                    // Must run before the next Take, which may overwrite the name and the versions
                    // in `text`.
                    StoreRecord(m_db, m_statements, text, lineNumber);
                    break;
                case ManifestText::Event::none:
                    break;
            }
        }
        // Before the commit, so that a text that stops inside a section is refused although each
        // line of it was well formed.
        text.Finish();
        m_db.ExecuteUpdate("CREATE INDEX patches_by_time ON patches (backuptime, filesize)");
        m_db.ExecuteUpdate(
            "CREATE INDEX deleted_patches_by_time ON deleted_patches (backuptime, filesize)");
        m_db.Commit();
        // From here on the new content stays, and a later failure must not try to roll back.
        inTransaction = false;
        VELTAN_LOG_DEBUG(g_log) << "Manifest parse: " << Millis(network) << " ms net, "
                                << Millis(Clock::now() - start - network) << " ms parse";
        PrepareStatements();
        return true;
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Error importing manifest: " << e.GetMessage().utf8_string()
                                << " (" << lineNumber << ")";
    } catch (const ParseException&) {
        VELTAN_LOG_ERROR(g_log) << "Parse error importing manifest on line " << lineNumber;
    } catch (...) {
        // Exceptions other than the two above are the caller's to handle, but the transaction must
        // not stay open behind them.
        if (inTransaction) {
            RollbackQuietly(m_db);
        }
        throw;
    }
    // Reached only after one of the two logged failures; success has returned and other exceptions
    // have left.
    if (inTransaction) {
        RollbackQuietly(m_db);
    }
    try {
        // Makes the statements ready again for calls that follow a failed import. An error here is
        // only logged, as the result is false already.
        PrepareStatements();
    } catch (const wxSQLite3Exception& e) {
        VELTAN_LOG_ERROR(g_log) << "Unable to prepare manifest statements: "
                                << e.GetMessage().utf8_string();
    }
    return false;
}
