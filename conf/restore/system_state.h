// The system-state restore as the program leads it: the service stages the backup's
// system-state files into a private folder of its own (QM_STAGE_SYSTEM_STATE), lists the sets
// staged there, stages the chosen sets' files, and restores them (QM_BEGIN_VSS_RESTORE). The
// program never reads the folder itself; this file builds the requests, reads the service's
// answers and writes the results report.
//
// Plain functions over values; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <vector>

#include <wx/colour.h>
#include <wx/string.h>

#include "service/db/vss_restore_database.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::conf {

// One set of the staged listing.
struct StagedSet {
    std::int64_t id = 0;
    std::uint32_t flags = 0;
    wxString name;

    // Listed in the backup and selecting writers' components.
    bool SystemState() const { return (flags & 3u) == 3u; }
    // A writer of the set failed when the backup was made.
    bool WriterFailed() const { return (flags & 4u) != 0; }
    bool DirectoryComponents() const;
    bool MailStoreComponents() const;
};

// The sets of a listing answer; lines that are not "<id>:<flags>|<name>" are left out.
std::vector<StagedSet> ParseStagedSets(const wxString& listing);
// The name as the ready page lists it: without a leading "[VSS] ".
wxString ReadyName(const wxString& name);

// The forms of the staging request.
pipe::PipeMessage StageMetadataRequest(std::int64_t backupTime);
// The metadata still missing in a folder staged before (a staging restore cut short).
pipe::PipeMessage StageMissingMetadataRequest(const wxString& folder);
pipe::PipeMessage ListStagedSetsRequest(const wxString& folder);
pipe::PipeMessage StageSetsRequest(const wxString& folder, const std::set<std::int64_t>& sets);

// Whether the kernel command line started the machine in the rescue or emergency target: no
// directory service runs then, which is how the directory service's data is best restored (the
// question about it is left out).
bool RescueBoot(const wxString& kernelCommandLine);

// The answer to a staging request, when `message` is one.
struct StagingAnswer {
    std::uint32_t result = 0;
    std::int64_t restoreId = 0;
    wxString text;
};
std::optional<StagingAnswer> ReadStagingAnswer(const pipe::PipeMessage& message);

// The results page: pieces of text, each in its colour (an invalid colour: the default).
struct ReportPiece {
    wxString text;
    wxColour colour;
};
// A request not yet ended reports so, never as a success.
std::vector<ReportPiece> ResultsReport(const VssRestoreDatabase::RequestStatus& status,
                                       const std::vector<StagedSet>& sets);

}  // namespace brelloc::conf
