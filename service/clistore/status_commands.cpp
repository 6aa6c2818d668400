/*
 * Answers questions about past backups from the history store, falling back on saved state for the
 * last success time and the quota, and changes two kinds of settings: the user's display name and
 * local backup. The file count and the quota both rest on LastCountedBackup(), which picks the
 * backup to count and corrects its totals. Values go to io.out as bare numbers and messages to
 * io.err; the status is 0 on success and 1 otherwise.
 */
#include "service/clistore/status_commands.h"

#include <wx/log.h>

#include <cinttypes>
#include <cstdio>

#include "service/db/history_store.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/statesettings.h"

namespace brelloc::cli {

namespace {

// The cast makes this a negative int, -16777200, so that it compares equal to the signed results
// in the history.
constexpr int kCancelledByPolicy = static_cast<int>(0xFF000010);
constexpr int kPartialSuccess = -54;

// Results whose recorded totals are taken as they stand, without subtracting unfinished files.
bool EndedWell(int result) {
    return result == 0 || result == kCancelledByPolicy || result == kPartialSuccess;
}

// The backup whose files and bytes count as the last one, with its unfinished files and bytes
// already taken off; null when the history holds none.
struct LastBackupTotals {
    std::int64_t files = 0;
    std::int64_t bytes = 0;
};

// A backup that ended well is returned with its recorded totals. Otherwise, one with no files
// gives way to the latest that has some, if there is one, and the unfinished part is subtracted:
// 120 files recorded with 20 incomplete count as 100.
std::shared_ptr<HistoryEntry> LastCountedBackup(HistoryStore& history, LastBackupTotals& totals) {
    std::shared_ptr<HistoryEntry> last = history.GetLastBackup();
    if (!last) {
        return nullptr;
    }
    totals.files = last->files;
    totals.bytes = last->size;
    if (EndedWell(last->result)) {
        return last;
    }
    if (last->files == 0) {
        if (auto withFiles = history.GetLastBackupWithFiles()) {
            last = withFiles;
            totals.files = last->files;
            totals.bytes = last->size;
        }
    }
    std::int64_t files = 0;
    std::int64_t bytes = 0;
    // Asks by the id of the backup finally chosen, so this must come after the replacement above.
    // Without incomplete stats the totals stay as recorded.
    if (history.GetIncompleteStats(last->id, files, bytes)) {
        totals.files -= files;
        totals.bytes -= bytes;
    }
    return last;
}

}  // namespace

int LastBackupCommand(const Args&, CliIo& io) {
    HistoryStore history;
    std::int64_t seconds = 0;
    // The history comes first; the time kept in the state settings serves only when it holds no
    // successful backup. Zero seconds stands for "none" in both cases.
    if (auto last = history.GetLastSuccessfulBackup(nullptr)) {
        seconds = static_cast<std::int64_t>(last->endDate);
    } else {
        const wxDateTime stored = StateSettings::GetLastSuccessfulBackupTime();
        seconds = stored.IsValid() ? static_cast<std::int64_t>(stored.GetTicks()) : 0;
    }
    if (seconds == 0) {
        io.err << "No last backup found\n";
        return 1;
    }
    io.out << seconds << "\n";
    return 0;
}

int LastBackupResultCommand(const Args&, CliIo& io) {
    HistoryStore history;
    auto last = history.GetLastBackup();
    if (!last) {
        io.err << "No backups recorded\n";
        return 1;
    }
    char text[16];
    // Printed as unsigned hexadecimal without a prefix, so negative results show their 32-bit
    // pattern: -54 becomes ffffffca. Eight digits and the terminator fit the buffer.
    std::snprintf(text, sizeof text, "%" PRIx32, static_cast<std::uint32_t>(last->result));
    io.out << text << "\n";
    return 0;
}

int FilesBackedUpCommand(const Args&, CliIo& io) {
    HistoryStore history;
    LastBackupTotals totals;
    if (!LastCountedBackup(history, totals)) {
        // Nothing to count: say so instead of passing a bare 0 off as a count.
        io.out << "0\n";
        io.err << "No backups recorded\n";
        return 1;
    }
    io.out << totals.files << "\n";
    return 0;
}

int QuotaUsedCommand(const Args&, CliIo& io) {
    std::int64_t used = CacheSettings::GetQuotaUsed();
    HistoryStore history;
    LastBackupTotals totals;
    if (LastCountedBackup(history, totals)) {
        // Adds the last backup's corrected bytes to the cached figure. With an empty history, the
        // saved size of the last successful backup is added instead, provided a time was saved for
        // it.
        used += totals.bytes;
    } else {
        const wxDateTime time = StateSettings::GetLastSuccessfulBackupTime();
        if (time.IsValid() && time.GetTicks() != 0) {
            used += StateSettings::GetLastSuccessfulBackupSize();
        }
    }
    io.out << used << "\n";
    return 0;
}

int UserDisplayNameCommand(const Args& args, CliIo& io) {
    if (args.size() != 3) {
        return 1;
    }
    bool stored;
    {
        // Silences the toolkit's own log messages just while storing; the scope ends before the
        // command prints its single error line.
        wxLogNull quiet;
        stored = StateSettings::SetUserDisplayName(wxString::FromUTF8(args[2].c_str()));
    }
    if (!stored) {
        io.err << "Failed to store the display name\n";
        return 1;
    }
    return 0;
}

namespace {

int SetLocalBackupEnabled(bool enabled, CliIo& io) {
    // Nothing is written when the setting already has the wanted value.
    if (OptionsSettings::GetLocalBackupUserEnabled() == enabled) {
        return 0;
    }
    // Validation is turned on only if local backup is also shown, and disabling always turns it
    // off. If the first store fails, the second is not tried.
    if (!OptionsSettings::SetLocalBackupUserEnabled(enabled) ||
        !OptionsSettings::SetLocalBackupValidate(enabled &&
                                                 OptionsSettings::GetShowLocalBackup())) {
        io.err << "Failed to " << (enabled ? "enable" : "disable") << " local backup\n";
        return 1;
    }
    return 0;
}

}  // namespace

int EnableLocalBackupCommand(const Args&, CliIo& io) {
    return SetLocalBackupEnabled(true, io);
}

int DisableLocalBackupCommand(const Args&, CliIo& io) {
    return SetLocalBackupEnabled(false, io);
}

}  // namespace brelloc::cli
