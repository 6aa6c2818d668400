/*
 * Prints registered configuration variables, loggers and the shadow-copy dump, exports the names
 * of backed-up files as CSV, and passes backup set operations on to the selection code. The
 * handlers write results to io.out, put their own error lines on io.err and return the exit
 * status. Two adapters join unlike stream types: HandleWriter puts a std::ostream on top of a
 * platform file handle for the CSV, and CliOutputStream puts a wxOutputStream on top of io.out for
 * the set dump. Commands with an operand require exactly three arguments and read it from args[2].
 */
#include "service/clistore/listing_commands.h"

#include <wx/stream.h>

#include <ostream>
#include <streambuf>

#include "platform/console.h"
#include "platform/file.h"
#include "platform/handle.h"

#include "service/cli/service_link.h"
#include "service/db/sqlite_manifest.h"
#include "service/selection/set_definition.h"
#include "service/snapshot/vss_info.h"
#include "veltan/log.h"

namespace brelloc::cli {

namespace {

// An output buffer that writes through a file handle of the platform layer (owned).
class HandleWriter : public std::streambuf {
public:
    explicit HandleWriter(platform::HANDLE file) : m_file(file) {
        // The whole 64 KiB array is the put area, so overflow() is reached only when 65536 bytes
        // are waiting, not once per character.
        setp(m_buffer, m_buffer + sizeof m_buffer);
    }
    ~HandleWriter() override { Close(); }
    // A copy would hold the same handle and close it a second time.
    HandleWriter(const HandleWriter&) = delete;
    HandleWriter& operator=(const HandleWriter&) = delete;

    // Writes what is buffered and closes the file; false when anything could not be written.
    bool Close() {
        if (m_file != platform::INVALID_HANDLE_VALUE) {
            // The last partial buffer must go out while the handle is still open. Resetting m_file
            // afterwards makes a second call, such as the destructor's after an explicit Close(),
            // skip both steps and just return the remembered result.
            WriteBuffered();
            platform::CloseHandle(m_file);
            m_file = platform::INVALID_HANDLE_VALUE;
        }
        return m_ok;
    }

protected:
    int overflow(int c) override {
        if (!WriteBuffered())
            return traits_type::eof();
        // The character that did not fit is stored only after WriteBuffered() has reset the put
        // area, so there is room for it. An eof argument means flush only, and not_eof() then
        // keeps the success result from looking like eof.
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return WriteBuffered() ? 0 : -1; }

private:
    // Failure is sticky: after one failed or short write m_ok stays false, nothing more is
    // written, and overflow(), sync() and Close() all report it. The put area is reset even then,
    // so the unwritten bytes are dropped. The size is at most 65536 and fits a DWORD.
    bool WriteBuffered() {
        const auto size = static_cast<platform::DWORD>(pptr() - pbase());
        platform::DWORD written = 0;
        if (m_ok && size > 0 &&
            (!platform::WriteFile(m_file, pbase(), size, &written, nullptr) || written != size))
            m_ok = false;
        setp(m_buffer, m_buffer + sizeof m_buffer);
        return m_ok;
    }

    platform::HANDLE m_file;
    char m_buffer[1 << 16];
    bool m_ok = true;
};

// The CSV file is text for the spreadsheet programs of any system: lines end in CR LF.
constexpr const char* kCsvLineEnd = "\r\n";

// Writes one quoted UTF-8 name per CSV row. It borrows the stream, which must outlive it.
class CsvNames : public SqliteManifest::FilenameCallback {
public:
    explicit CsvNames(std::ostream& out) : m_out(out) {}
    void OnFilename(const wxString& name) override {
        m_out << CsvQuote(name.utf8_string()) << kCsvLineEnd;
    }

private:
    std::ostream& m_out;
};

// Standard output as a toolkit stream, for the set dump.
class CliOutputStream : public wxOutputStream {
public:
    explicit CliOutputStream(std::ostream& out) : m_out(out) {}

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        m_out.write(static_cast<const char*>(buffer), static_cast<std::streamsize>(size));
        // A failed stream reports zero bytes along with the toolkit's error code, so the caller
        // sees the failure through either one.
        if (!m_out) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
            return 0;
        }
        return size;
    }

private:
    std::ostream& m_out;
};

}  // namespace

// Tries the known value types one by one and returns a fixed text, so the output does not depend
// on how a compiler spells type names: std::uint64_t gives "unsigned __int64" everywhere. A
// variable of another type, say ConfigVar<float>, falls through to the name without a type
// argument.
std::string ConfigVarTypeText(const Veltan::ConfigVarBase& var) {
    using Veltan::ConfigVar;
    if (dynamic_cast<const ConfigVar<std::string>*>(&var)) {
        return "class Veltan::ConfigVar<std::string>";
    }
    if (dynamic_cast<const ConfigVar<bool>*>(&var)) {
        return "class Veltan::ConfigVar<bool>";
    }
    if (dynamic_cast<const ConfigVar<unsigned int>*>(&var)) {
        return "class Veltan::ConfigVar<unsigned int>";
    }
    if (dynamic_cast<const ConfigVar<std::uint64_t>*>(&var)) {
        return "class Veltan::ConfigVar<unsigned __int64>";
    }
    if (dynamic_cast<const ConfigVar<double>*>(&var)) {
        return "class Veltan::ConfigVar<double>";
    }
    return "class Veltan::ConfigVar";
}

int ListConfigVarsCommand(const Args&, CliIo& io) {
    Veltan::Config::visit([&io](const Veltan::ConfigVarBase::ptr& var) {
        io.out << var->name() << ": \n"
               << "\tType: " << ConfigVarTypeText(*var) << "\n"
               << "\tDefault Value: " << var->toString() << "\n"
               << "\tDescription: " << var->description() << "\n\n";
    });
    return 0;
}

int ListLoggersCommand(const Args&, CliIo& io) {
    Veltan::visitLoggers([&io](const Veltan::Logger::ptr& logger) {
        // The logger named ":" is left out of the list.
        if (logger->name() != ":") {
            io.out << logger->name() << "\n";
        }
    });
    return 0;
}

int VssInfoCommand(const Args&, CliIo& io) {
    std::string text;
    if (!RunVssInfoDump(&text)) {
        io.err << "Error: the shadow-copy information could not be written\n";
        return 1;
    }
    io.out << text;
    return 0;
}

// Opens the manifest, then the output file, then streams a header row and one row per live file.
// Wrong argument counts return 1 without a message.
int BackedUpFilesCommand(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    const std::string& path = args[2];
    // Before the output is made: a refusal leaves no file behind.
    SqliteManifest manifest(":default:", false, true, -1);
    if (!manifest.IsOpen()) {
        // The manifest copy names every user's files: the administrators' alone.
        io.err << (platform::callerIsAdministrator() ? "Failed to open manifest\n"
                                                     : kAdministratorsOnly);
        return 1;
    }
    // The caller names the file: never follow a link planted in its place.
    const platform::HANDLE handle = platform::openOutputFile(path, 0644);
    if (handle == platform::INVALID_HANDLE_VALUE) {
        io.err << "Failed to open file: " << path << "\n";
        return 1;
    }
    // Declared before the ostream that points to it, so it is destroyed after it; its destructor
    // also closes the handle on the early returns below.
    HandleWriter file(handle);
    std::ostream out(&file);
    // The three leading bytes are the UTF-8 byte order mark, which tells spreadsheet programs how
    // to decode the names.
    out << "\xEF\xBB\xBF" << CsvQuote("filename") << kCsvLineEnd;
    CsvNames names(out);
    manifest.ForEachLiveFile(names);
    // Rows may still sit in the buffer, so the stream state is only conclusive after this flush; a
    // failed sync() sets the stream's bad bit.
    out.flush();
    if (!out) {
        io.err << "Failed to write output\n";
        return 1;
    }
    if (!file.Close()) {
        io.err << "Failed to write output\n";
        return 1;
    }
    return 0;
}

int DumpBackupSetCommand(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    CliOutputStream out(io.out);
    // The selection code's return value becomes the exit status unchanged, as in the add and
    // remove commands below.
    return DumpBackupSet(Text(args[2]), out);
}

int AddBackupSetCommand(const Args& args, CliIo&) {
    if (args.size() != 3) {
        return 1;
    }
    return AddBackupSet(Text(args[2]));
}

int RmBackupSetCommand(const Args& args, CliIo&) {
    if (args.size() != 3) {
        return 1;
    }
    return DeleteBackupSet(Text(args[2]));
}

}  // namespace brelloc::cli
