/*
 * Turns writer records into indented text and writes that text to a file in the data folder.
 * FormatVssInfo only builds the string, so it works on any writer set; DumpVssInfo initialises a
 * requester, formats its writers and replaces the file. RunVssInfoDump runs DumpVssInfo on a
 * separate thread and gets the result back through two locals that the thread fills by reference,
 * so they may be read only after the join.
 */
#include "service/snapshot/vss_info.h"

#include <wx/log.h>
#include <wx/thread.h>

#include "platform/anchoredfolder.h"
#include "service/db/database.h"
#include "service/log/servicelog.h"
#include "service/snapshot/vss_helper.h"
#include "veltan/thread.h"

namespace {

// The position is the stored value, so the order must stay as it is: an entry put in the middle
// would rename every value after it.
const char* const kMethodNames[] = {"VSS_RME_UNDEFINED",
                                    "VSS_RME_RESTORE_IF_NOT_THERE",
                                    "VSS_RME_RESTORE_IF_CAN_REPLACE",
                                    "VSS_RME_STOP_RESTORE_START",
                                    "VSS_RME_RESTORE_TO_ALTERNATE_LOCATION",
                                    "VSS_RME_RESTORE_AT_REBOOT",
                                    "VSS_RME_RESTORE_AT_REBOOT_IF_CANNOT_REPLACE",
                                    "VSS_RME_CUSTOM"};
const char* const kParticipationNames[] = {"VSS_WRE_UNDEFINED", "VSS_WRE_NEVER",
                                           "VSS_WRE_IF_REPLACE_FAILS", "VSS_WRE_ALWAYS"};

// The table's length is taken from its type, so the range check follows the table. Among the eight
// method names 2 gives "VSS_RME_RESTORE_IF_CAN_REPLACE", while 9 or a negative value is shown as a
// number, as in "[9]".
template <std::size_t N>
std::string Named(const char* const (&names)[N], std::int32_t value) {
    if (value >= 0 && static_cast<std::size_t>(value) < N) {
        return names[value];
    }
    return "[" + std::to_string(value) + "]";
}

std::string Utf8(const wxString& text) {
    return std::string(text.utf8_str());
}

// The descriptor's path joined with its specification, ending the line, then its indented
// details.
void FileLines(std::string& out, const WriterFileDescriptor& d, std::size_t indent) {
    std::string path = Utf8(d.path);
    if (!path.empty() && path.back() != '/' && !d.fileSpecification.empty()) {
        path += '/';
    }
    out += path + Utf8(d.fileSpecification) + "\r\n";
    if (!d.alternateLocation.empty()) {
        out +=
            std::string(indent, ' ') + "Alternate location: " + Utf8(d.alternateLocation) + "\r\n";
    }
    if (d.recursive) {
        out += std::string(indent, ' ') + "Recursive\r\n";
    }
}

}  // namespace

// Writers, components and files come out in the order they are stored, and an empty set gives an
// empty string.
std::string FormatVssInfo(const WriterSet& writers) {
    std::string out;
    for (const WriterRecord& w : writers) {
        out += "Writer: " + Utf8(w.name) + "\r\n";
        out += " Writer ID: {" + Utf8(w.writerId) + "}\r\n";
        for (const WriterFileDescriptor& d : w.excludeFiles) {
            out += " Exclude file: ";
            FileLines(out, d, 2);
        }
        for (const WriterComponent& c : w.components) {
            out += " Component: " + Utf8(c.name) + "\r\n";
            out += "  Caption: " + Utf8(c.caption) + "\r\n";
            out += "  Logical path: " + Utf8(c.logicalPath) + "\r\n";
            out += std::string("  Selectable: ") + (c.selectable ? "1" : "0") + "\r\n";
            for (const WriterFileDescriptor& d : c.files) {
                out += "   File: ";
                // The details go one column deeper than the label, which is indented by three.
                FileLines(out, d, 4);
            }
            for (const WriterFileDescriptor& d : c.databases) {
                out += "   Database: ";
                FileLines(out, d, 4);
            }
            for (const WriterFileDescriptor& d : c.logs) {
                out += "   Log: ";
                FileLines(out, d, 4);
            }
        }
        // Restore method and participation are written for every writer, even when undefined; the
        // lines after them appear only when there is something to say.
        out += " Restore method: " + Named(kMethodNames, w.restoreMethod) + "\r\n";
        out += "  Writer participation: " + Named(kParticipationNames, w.writerRestore) + "\r\n";
        if (!w.serviceName.empty()) {
            out += "  Service to stop: " + Utf8(w.serviceName) + "\r\n";
        }
        if (!w.userProcedure.empty()) {
            out += "  User restore procedure: " + Utf8(w.userProcedure) + "\r\n";
        }
        if (w.rebootRequired) {
            out += "  Reboot required\r\n";
        }
        if (!w.alternateMappings.empty()) {
            out += "  Alternate mappings:\r\n";
            for (const WriterFileDescriptor& d : w.alternateMappings) {
                out += "   ";
                // The label here is nothing but three spaces, so the details line up with the path
                // instead of standing deeper.
                FileLines(out, d, 3);
            }
        }
    }
    return out;
}

namespace {

// The requester's work for the dump: the file written (and `text` its contents), else false.
bool DumpVssInfo(const std::filesystem::path& file, std::string& text) {
    AttachThreadToServiceLog();
    VSSHelper vss;
    // Returns before the file is touched, so an earlier dump stays as it was.
    if (!vss.InitializeForBackup(vss.ChooseProvider())) {
        return false;
    }
    std::string dump = FormatVssInfo(vss.Writers());
    platform::AnchoredFolder folder = platform::AnchoredFolder::open(file.parent_path().string());
    if (!folder.valid() || !folder.replaceFile(file.filename().string(), dump)) {
        wxLogError("Could not write %s", file.string());
        return false;
    }
    // Handed over only once the file is written, so the caller's text stays empty on failure.
    text = std::move(dump);
    return true;
}

}  // namespace

bool RunVssInfoDump(std::string* text) {
    // The requester lives on a thread of its own for the dump, whatever thread asks for it.
    const std::filesystem::path file = DataFilePath("vssinfo.txt");
    bool written = false;
    std::string dump;
    try {
        Veltan::Thread thread([&] { written = DumpVssInfo(file, dump); }, "vss info");
        // The thread writes to `written` and `dump` on this stack, so it has to end before they
        // are read or go out of scope.
        thread.join();
    } catch (const std::exception&) {
        wxLogError("Could not start the shadow-copy information dump");
        return false;
    }
    if (wxThread::IsMain()) {
        wxLog::FlushActive();  // the thread's lines wait for the main thread
    }
    // On failure the caller's string keeps its old value; a null pointer means that only the file
    // is wanted.
    if (written && text != nullptr) {
        *text = std::move(dump);
    }
    return written;
}
