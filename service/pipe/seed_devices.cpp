/*
 * Turns disk rows and chosen mount paths into tab and newline separated text and back. Each Format
 * function keeps separators out of the fields it writes, which lets its Parse function split on
 * them without any escaping.
 */
#include "service/pipe/seed_devices.h"

#include <wx/tokenzr.h>

namespace brelloc::pipe {

namespace {

bool carriable(const wxString& text) {
    return text.find_first_of("\t\n\r") == wxString::npos;
}

}  // namespace

wxString FormatSeedDeviceRows(const std::vector<SeedDeviceRow>& rows) {
    wxString text;
    for (const SeedDeviceRow& row : rows) {
        if (!carriable(row.drive)) {
            continue;
        }
        // A label loses its separators but keeps its row: "Seed\tdisk" is written as "Seed disk".
        // The path gets no such change, as it would then name another place.
        wxString label = row.label;
        label.Replace("\t", " ");
        label.Replace("\n", " ");
        label.Replace("\r", " ");
        text << row.drive << '\t' << label << '\t'
             << wxString::Format("%llu", static_cast<unsigned long long>(row.totalBytes)) << '\t'
             << wxString::Format("%llu", static_cast<unsigned long long>(row.freeBytes)) << '\n';
    }
    return text;
}

std::vector<SeedDeviceRow> ParseSeedDeviceRows(const wxString& text) {
    std::vector<SeedDeviceRow> rows;
    for (const wxString& line : wxStringTokenize(text, "\n", wxTOKEN_STRTOK)) {
        // Empty fields have to be kept here: "/b/\t\t3\t4" is a row of four fields with an empty
        // label, and merging the two tabs would leave three and drop it.
        const wxArrayString fields = wxStringTokenize(line, "\t", wxTOKEN_RET_EMPTY_ALL);
        SeedDeviceRow row;
        unsigned long long total = 0;
        unsigned long long free = 0;
        if (fields.size() != 4 || fields[0].empty() || !fields[2].ToULongLong(&total) ||
            !fields[3].ToULongLong(&free)) {
            continue;
        }
        row.drive = fields[0];
        row.label = fields[1];
        row.totalBytes = total;
        row.freeBytes = free;
        rows.push_back(row);
    }
    return rows;
}

wxString FormatSeedDrives(const std::vector<wxString>& drives) {
    wxString text;
    for (const wxString& drive : drives) {
        if (!drive.empty() && carriable(drive)) {
            text << drive << '\n';
        }
    }
    return text;
}

std::vector<wxString> ParseSeedDrives(const wxString& text) {
    std::vector<wxString> drives;
    // This mode returns no empty tokens, so the newline that ends the last path adds no blank
    // drive.
    for (const wxString& line : wxStringTokenize(text, "\n", wxTOKEN_STRTOK)) {
        drives.push_back(line);
    }
    return drives;
}

}  // namespace brelloc::pipe
