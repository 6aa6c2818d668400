/*
 * Builds the messages of the staging conversation, reads what comes back and words the final
 * report. The staging requests share one message id and differ in `int1`, `value` and `text`. A
 * reply goes through ReadStagingAnswer first; when it answers a listing, its text goes to
 * ParseStagedSets, and the ids found there go back out through StageSetsRequest. ResultsReport
 * joins the stored outcome of a restore to those parsed sets by id, to name them. Nothing here
 * keeps state between calls except constant colours and words.
 */
#include "conf/restore/system_state.h"

#include <wx/tokenzr.h>

namespace brelloc::conf {

namespace {

// Positive as a 32-bit number, so a test for negative results alone would take a cancelled restore
// for a success.
constexpr std::int32_t kCancelledAsync = 0x4230B;  // a cancelled asynchronous operation

const wxColour& DarkRed() {
    static const wxColour colour(128, 0, 0);
    return colour;
}
const wxColour& DarkGreen() {
    static const wxColour colour(0, 128, 0);
    return colour;
}

}  // namespace

bool StagedSet::DirectoryComponents() const {
    return (flags & kSetHasDirectoryComponents) != 0;
}
bool StagedSet::MailStoreComponents() const {
    return (flags & kSetHasMailStoreComponents) != 0;
}

std::vector<StagedSet> ParseStagedSets(const wxString& listing) {
    std::vector<StagedSet> sets;
    wxStringTokenizer lines(listing, "\n", wxTOKEN_STRTOK);
    while (lines.HasMoreTokens()) {
        const wxString line = lines.GetNextToken();
        const wxString head = line.BeforeFirst('|');
        // BeforeFirst gives back the whole line when there is no bar, so equal lengths mean the
        // separator is missing.
        if (head.size() == line.size()) {
            continue;
        }
        StagedSet set;
        long long id = 0;
        unsigned long flags = 0;
        // Flags are hexadecimal: "9:103|[VSS] Directory" gives id 9 and flags 0x103, whose low two
        // bits make it a system-state set. Without a colon AfterFirst is empty, the number fails
        // to parse and the line is dropped.
        if (!head.BeforeFirst(':').ToLongLong(&id) || !head.AfterFirst(':').ToULong(&flags, 16)) {
            continue;
        }
        set.id = id;
        set.flags = static_cast<std::uint32_t>(flags);
        set.name = line.AfterFirst('|');
        sets.push_back(set);
    }
    return sets;
}

wxString ReadyName(const wxString& name) {
    wxString rest;
    return name.StartsWith("[VSS] ", &rest) ? rest : name;
}

pipe::PipeMessage StageMetadataRequest(std::int64_t backupTime) {
    // A negative time becomes 0; cast as it is, it would turn into a huge unsigned value.
    return pipe::PipeMessage(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE, 0,
                             static_cast<std::uint64_t>(backupTime < 0 ? 0 : backupTime), 0,
                             wxString());
}

pipe::PipeMessage StageMissingMetadataRequest(const wxString& folder) {
    return pipe::PipeMessage(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE, 1, 0, 0, folder);
}

pipe::PipeMessage ListStagedSetsRequest(const wxString& folder) {
    return pipe::PipeMessage(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE, folder);
}

pipe::PipeMessage StageSetsRequest(const wxString& folder, const std::set<std::int64_t>& sets) {
    wxString text = folder;
    for (std::int64_t id : sets) {
        // The set hands out ids ascending and without repeats, so 7 and 5 give "folder\n5\n7".
        // With no ids the message equals ListStagedSetsRequest's, so a caller needs at least one.
        text += wxString::Format("\n%lld", static_cast<long long>(id));
    }
    return pipe::PipeMessage(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE, text);
}

bool RescueBoot(const wxString& kernelCommandLine) {
    static const wxString kRescue[] = {"rescue",
                                       "single",
                                       "s",
                                       "S",
                                       "1",
                                       "emergency",
                                       "-b",
                                       "systemd.unit=rescue.target",
                                       "systemd.unit=emergency.target"};
    wxStringTokenizer words(kernelCommandLine, " \t\n", wxTOKEN_STRTOK);
    while (words.HasMoreTokens()) {
        const wxString word = words.GetNextToken();
        for (const wxString& rescue : kRescue) {
            // Whole words are compared, so "maxcpus=1" does not count as "1".
            if (word == rescue) {
                return true;
            }
        }
    }
    return false;
}

std::optional<StagingAnswer> ReadStagingAnswer(const pipe::PipeMessage& message) {
    // Results of other requests arrive under the same id; `value` tells which request is answered.
    if (message.id != pipe::PipeMessageId::QM_REQUEST_RESULT ||
        message.value != pipe::toU32(pipe::PipeMessageId::QM_STAGE_SYSTEM_STATE)) {
        return std::nullopt;
    }
    return StagingAnswer{message.int1, message.int2, message.text};
}

std::vector<ReportPiece> ResultsReport(const VssRestoreDatabase::RequestStatus& status,
                                       const std::vector<StagedSet>& sets) {
    std::vector<ReportPiece> report;
    const auto put = [&](const wxString& text, const wxColour& colour = wxColour()) {
        report.push_back({text, colour});
    };
    for (const VssRestoreResult& result : status.sets) {
        const StagedSet* set = nullptr;
        for (const StagedSet& candidate : sets) {
            // Stays null for a set the listing lacks, which is then reported by number, such as
            // "Set 9".
            set = candidate.id == result.backupSetId ? &candidate : set;
        }
        put((set ? set->name
                 : wxString::Format("Set %lld", static_cast<long long>(result.backupSetId))) +
            ": ");
        if (result.componentResult == 2) {
            put("restored completely", DarkGreen());
        } else if (result.componentResult == 1) {
            put("restored in part", DarkRed());
        } else {
            put("not restored", DarkRed());
        }
        put("\n");
        // Built anew for each result because the 0x40 text depends on the set. Several flags may
        // be on at once, and their notes come out in this order, not by bit value.
        const std::pair<std::int32_t, wxString> notes[] = {
            {0x1, "A restart is needed to finish the restore."},
            {0x20, "The writer's files were restored to another place."},
            {0x8, "The restore is finished when the writer next starts."},
            {0x10, "The writer's data must be brought back into use by hand."},
            {0x4, "Files in use are replaced when the machine restarts."},
            {0x40, set && set->MailStoreComponents()
                       ? "The mail store must be mounted again by hand."
                       : "The writer's service must be started again by hand."},
        };
        for (const auto& [flag, text] : notes) {
            if ((result.restoreFlags & flag) != 0) {
                put("    " + text + "\n");
            }
        }
        if ((result.restoreFlags & 0x2) != 0 && result.writerStatus < 0) {
            put(wxString::Format("    The writer reported error %d.\n", result.writerStatus));
        }
    }
    put("\nOverall result: ");
    if (!status.result) {
        // Must come before the sign test and the success branch, as the cancel code is not
        // negative.
        put("the restore has not finished.", DarkRed());
    } else if (*status.result == kCancelledAsync) {
        put("the restore was cancelled.", DarkRed());
    } else if (*status.result < 0) {
        put(wxString::Format("the restore failed (error %d).", *status.result), DarkRed());
    } else {
        put("the system state was restored.", DarkGreen());
    }
    return report;
}

}  // namespace brelloc::conf
