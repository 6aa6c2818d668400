/*
 * Turns the backup service's messages and the local settings into what the status window and the
 * tray show. StatusModel folds connection changes, state reports and messages into its service
 * state and last jobs; View passes both to DescribePanel, which words a running job through
 * DescribeProgress and an idle window itself. Notices, window requests and history reloads pile up
 * in the model until the caller takes them, and taking clears them. The describing functions get
 * the settings and the time as arguments. After drawing a view the caller reports it to ViewDrawn,
 * which keeps the manifest line alternating.
 */
#include "stat/panel/status_model.h"

#include <langinfo.h>

#include <algorithm>
#include <cstdlib>

#include "gui/format/display_format.h"
#include "platform/console.h"
#include "service/branding/branding.h"
#include "service/settings/cachesettings.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/settingsaccess.h"
#include "service/settings/statesettings.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

namespace {

using pipe::PipeMessageId;

constexpr std::int32_t kResultCancelled = -9;
constexpr std::int32_t kResultSeeding = -50;
// The value does not fit a signed 32-bit number, so the cast turns it into the negative number
// that a result read from a message as int32 also has. Without it the comparison with lastResult
// would not match.
constexpr std::int32_t kResultPasswordChange = static_cast<std::int32_t>(0x8000001A);

wxString Text(std::uint32_t id, const char* fallback) {
    return BrandText(id, fallback);
}

wxString Fill(const wxString& pattern, const std::vector<wxString>& arguments) {
    return FillText(pattern, arguments);
}

wxString Product() {
    return Text(1002, "Backup");
}

// A first backup's estimate above this gets a word of patience.
constexpr std::int64_t kLongFirstBackupSeconds = 7200;

// Shared by the places that announce a running backup: a state report, the start of processing in
// a later backup, and the first file sent in a first one.
Notice BackupStartedNotice() {
    return {kNoticeBackupStarted, Fill(Text(21058, "%1 is backing up"), {Product()}),
            Text(21059, "Your files are being backed up."), 1};
}

// Whole minutes from `then` to `now`, as a 32-bit count.
std::int32_t MinutesSince(const wxDateTime& then, const wxDateTime& now) {
    // Rounds towards zero, so 90 seconds give 1. The result is negative when `then` lies after
    // `now`, as it does for an expiry date already passed or a clock set back; callers have to
    // allow for that.
    return static_cast<std::int32_t>((now.GetValue() - then.GetValue()).GetValue() / 60000);
}

wxString TimeSince(const wxDateTime& then, const wxDateTime& now) {
    // A clock set back can put the event in the future; the span then reads as zero instead of a
    // negative time.
    return gui::FormatTimeSpanCoarse(std::max(0, MinutesSince(then, now)));
}

wxString Count(std::int64_t value) {
    return wxString::Format("%lld", static_cast<long long>(value));
}

int Percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0;
    }
    // The part is capped, so a count that ran past its total still gives 100. The division rounds
    // down: 999 of 1000 gives 99, and 100 appears only when nothing is left.
    return static_cast<int>(std::min<std::uint64_t>(part, whole) * 100 / whole);
}

// A list of the settings holding one empty entry counts as empty.
bool HasEntries(const wxArrayString& list) {
    for (const wxString& entry : list) {
        if (!entry.empty()) {
            return true;
        }
    }
    return false;
}

// A file name as a label shows it literally.
wxString LabelText(wxString name) {
    // In a label a single "&" marks the next letter as a shortcut and vanishes, so "a&b.txt" has
    // to be passed as "a&&b.txt".
    name.Replace("&", "&&");
    return name;
}

// Idle, overdue, suspended and password change share the default, since the button starts a backup
// in all four. DescribePanel puts other words in place of these while seeding.
wxString ActionLabel(int state) {
    switch (state) {
        case kPanelNotConfigured:
            return Text(20533, "Sign in");
        case kPanelBackingUp:
            return Text(20510, "Stop backup");
        case kPanelRestoring:
            return Text(20511, "Stop restore");
        case kPanelCredentialsExpired:
            return Text(21321, "Sign in again");
        case kPanelPurging:
            return Text(21605, "Stop purge");
        default:
            return Text(20508, "Back up now");
    }
}

wxString NextBackupText(const PanelSettings& settings, const wxDateTime& now) {
    if (settings.suspended) {
        return Text(1061, "Backups are suspended");
    }
    // Must come before the schedule is used: PanelSettings::Read fills fixedSchedule only when
    // backups are not automatic.
    if (settings.automatic) {
        return Text(20506, "Automatic");
    }
    wxDateTime from = now;
    // The search starts at the whole minute, so a backup due at 14:00 is still looked for from
    // 14:00:00 when the window is drawn at 14:00:25.
    from.SetSecond(0);
    from.SetMillisecond(0);
    const NextBackup next = ComputeNextScheduledBackup(settings.fixedSchedule, from.GetTicks());
    const wxDateTime at(static_cast<time_t>(next.time));
    return Fill("%1 %2", {at.Format(settings.dateFormat), at.Format(settings.timeFormat)});
}

// The schedule in a sentence, for an idle window with nothing else to say.
wxString ScheduleText(const PanelSettings& settings, const wxDateTime& now) {
    if (settings.suspended) {
        if (settings.suspendHours == -1) {
            return Text(22032, "Backups are suspended until you resume them.");
        }
        // Without a valid start of the suspension the current time stands in, which keeps the date
        // arithmetic below on valid values.
        const wxDateTime resume =
            settings.suspendedDate.IsValid()
                ? settings.suspendedDate + wxTimeSpan::Hours(settings.suspendHours)
                : now;
        // A clock time alone would mislead when the resume is a day or more away. Suspended at
        // 10:00 for 48 hours and drawn at 12:00, 46 hours are left, so the date is shown too; with
        // 8 hours the time is enough.
        const bool dayAway = resume - now >= wxTimeSpan::Day();
        return Fill(Text(20540, "Backups resume at %1."),
                    {resume.Format(dayAway ? settings.dateFormat + " " + settings.timeFormat
                                           : settings.timeFormat)});
    }
    if (settings.automatic) {
        const std::int32_t interval = settings.automaticInterval;
        // The interval is in minutes: 240 gives 1440 / 240 = 6 times a day. From 721 to 1440 the
        // division gives 1, which the sentence about daily backups says better.
        if (interval >= 120 && interval <= 1440 && 1440 / interval >= 2) {
            return Fill(Text(20519, "Backups run %1 times a day."), {Count(1440 / interval)});
        }
        return Text(20520, "Backups run daily.");
    }
    return settings.scheduledInterval < 2 ? Text(20520, "Backups run daily.")
                                          : Fill(Text(20521, "Backups run every %1 days."),
                                                 {Count(settings.scheduledInterval)});
}

// "1,234" as bits per second reads; the rate truncated to whole bits.
wxString RateText(double bitsPerSecond) {
    return wxString::Format("(%s)", gui::FormatCount(static_cast<std::int64_t>(bitsPerSecond)));
}

// How much sample time the shown rate is averaged over. A shorter span follows changes faster but
// makes the number jump.
constexpr std::uint32_t kRateSpanMs = 5000;

// Fills the view for a running job. The caller must have found one of the three job flags set,
// because the last branch takes whatever is neither a backup nor a restore for a purge. A backup
// wins when several flags are set. The button's label is left to the caller.
void DescribeProgress(const pipe::ServiceState& status, const LastJobs& jobs,
                      const PanelSettings& settings, const ActivityTexts& activity,
                      PanelView& view) {
    view.busy = true;
    const bool advanced = settings.advancedView;
    const bool seeding = settings.seeding;
    wxString tray;
    if (status.backingUp) {
        view.state = kPanelBackingUp;
        view.title = seeding ? Text(1888, "Preparing the seed disk") : Text(1080, "Backing up");
        view.lineOneLabel = Text(20522, "Files:");
        view.lineOneLink = !settings.fileStatesInitialized;
        view.lineTwoLabel = Text(20523, "Files left:");
        // A negative number means that the service is still counting. The clamped filesLeft serves
        // the arithmetic and the tray text, while the sign of `remaining` decides between the
        // counting text and real figures.
        const auto remaining = static_cast<std::int64_t>(status.filesToSend);
        const std::int64_t filesLeft = std::max<std::int64_t>(0, remaining);
        // The files that the last backup left safe: 100 files with 7 remaining give 93. It stands
        // in while this backup has no usable count of its own.
        const std::int64_t lastCount =
            static_cast<std::int64_t>(jobs.lastFiles) - jobs.remainingFiles;
        if (remaining < 0) {
            view.lineTwoDetail = Text(20524, "counting");
            view.lineTwoGrey = true;
            view.lineOneDetail = advanced ? wxString::Format("%s (%s)", Count(lastCount),
                                                             gui::FormatByteSize(jobs.lastSize))
                                          : Count(lastCount);
        } else {
            const std::int64_t left =
                std::max<std::int64_t>(0, static_cast<std::int64_t>(status.sendTotal) -
                                              static_cast<std::int64_t>(status.sentBytes));
            const std::uint64_t done = seeding ? status.preparedBytes : status.sentBytes;
            // The whole target less what is still to go, when the service said how big it is;
            // else what this backup did on top of the last one.
            const std::uint64_t base = seeding ? status.prepareSize : status.sendTotal;
            // In a plain backup with a target of 1000 bytes, 200 to send and 50 sent, this gives
            // 1000 - 200 + 50 = 850. The target is used only when it is at least sendTotal, since
            // the subtraction is unsigned there and would wrap below zero.
            const std::int64_t uploaded =
                status.targetInfoValue != 0 && status.targetInfoValue >= status.sendTotal
                    ? static_cast<std::int64_t>(status.targetInfoValue - base + done)
                    : static_cast<std::int64_t>(done) + jobs.lastSize;
            // A target of 500 files with 20 left gives 480 done. A target smaller than the files
            // left is unknown or out of date and would give a negative count, so the last backup's
            // figure is kept.
            const std::int64_t doneFiles =
                static_cast<std::int64_t>(status.targetInfoCount) < filesLeft
                    ? lastCount
                    : static_cast<std::int64_t>(status.targetInfoCount) - filesLeft;
            if (advanced) {
                view.lineOneDetail =
                    wxString::Format("%s (%s)", Count(doneFiles), gui::FormatByteSize(uploaded));
                view.lineTwoDetail =
                    wxString::Format("%s (%s)", Count(remaining), gui::FormatByteSize(left));
            } else {
                view.lineOneDetail = Count(doneFiles);
                view.lineTwoDetail = Count(remaining);
            }
        }
        tray = view.title;
        // Several of these flags can be set at once, and the first match in this chain wins. The
        // order is therefore part of the behaviour: a file being sent hides preparing, and the
        // vague working texts come last. The tray keeps the title unless a file is being sent.
        if (!status.sendingFile.empty()) {
            view.statusLine = Fill(Text(1097, "Sending %1"), {LabelText(status.sendingFile)});
            // The percentage shows only while the file is partly sent, so there is no 0% before
            // its first bytes and no 100% after its last.
            if (status.sendingFileSize > 0 && status.sendingFileSent > 0 &&
                status.sendingFileSent < status.sendingFileSize) {
                view.progress = wxString::Format(
                    "%d%%", Percent(status.sendingFileSent, status.sendingFileSize));
            }
            // Once everything is sent the old samples would still give a speed, so the rate is set
            // to 0 and disappears.
            const double rate = status.sentBytes < status.sendTotal
                                    ? RecentRate(status.sendSamples, kRateSpanMs)
                                    : 0.0;
            if (advanced && rate > 0) {
                view.progress += (view.progress.empty() ? "" : " ") + RateText(rate);
            }
            tray = Fill(seeding ? Text(20018, "%1 files left to copy")
                                : Text(1095, "%1 files left to back up"),
                        {Count(filesLeft)});
        } else if (!status.preparingFile.empty()) {
            view.statusLine = Fill(Text(1096, "Preparing %1"), {LabelText(status.preparingFile)});
            if (status.prepareTotal > status.preparedBytes) {
                view.progress =
                    wxString::Format("%d%%", Percent(status.preparedBytes, status.prepareTotal));
            }
        } else if (status.sendingHashes) {
            view.statusLine = Text(1098, "Sending file list");
        } else if (status.deletingHalvex) {
            view.statusLine =
                settings.showDeletes
                    ? Fill(Text(21162, "Removing files deleted more than %1 days ago"),
                           {Count(settings.dataRetentionDays)})
                    : Text(1098, "Sending file list");
        } else if (status.waitingAck) {
            view.statusLine = status.sentBytes < status.sendTotal
                                  ? Text(1099, "Waiting for the server")
                                  : Text(1100, "Waiting for confirmation");
        } else if (status.uploadingDataSeed) {
            view.statusLine = Fill(Text(1889, "Telling %1 about the seed disk"), {Product()});
        } else if (status.updatingDatabase) {
            view.statusLine = Text(1101, "Updating the database");
        } else if (status.recoveringFileStates) {
            view.statusLine = Text(1085, "Recovering file states");
        } else if (status.creatingSnapshotSet) {
            view.statusLine = Text(1758, "Creating a snapshot");
        } else if (status.scanning) {
            view.statusLine = Text(1086, "Scanning files");
            if (advanced && status.scanValue != 0) {
                view.progress = Count(static_cast<std::int64_t>(status.scanValue));
            }
        } else if (status.generatingSet) {
            view.statusLine = Text(1087, "Generating the backup set");
        } else if (status.connectingServer) {
            view.statusLine = Fill(Text(1088, "Connecting to %1..."), {Product()});
        } else if (status.gettingManifest) {
            // The two texts take turns while the manifest is fetched. manifestLine tells
            // StatusModel::ViewDrawn that this line is on screen, and ViewDrawn flips
            // manifestFirst after a while.
            view.statusLine = activity.manifestFirst ? Text(1089, "Getting the file list")
                                                     : Text(20557, "Still getting the file list");
            view.manifestLine = true;
        } else if (status.syncingStates) {
            view.statusLine = Text(1090, "Synchronising states");
        } else if (status.calculatingSize) {
            view.statusLine = activity.tagline;
            if (advanced && status.scanValue != 0) {
                view.progress = gui::FormatByteSize(static_cast<std::int64_t>(status.scanValue));
            }
        } else if (status.processing || status.preparing) {
            // There may be no local status; zero figures then make the test below fail, and the
            // plain working text is shown.
            const pipe::LocalBackupFigures local =
                status.localStatus ? status.localStatus->Figures() : pipe::LocalBackupFigures{};
            if (remaining == 0 && local.backupStatus == 1) {
                // The upload is done; the local copy is still being written.
                view.statusLine = Text(20553, "Writing the local copy");
                std::uint64_t total =
                    status.targetInfoValue > 0
                        ? status.targetInfoValue
                        : static_cast<std::uint64_t>(std::max<std::int64_t>(
                              0, static_cast<std::int64_t>(status.sentBytes) + jobs.lastSize));
                // Keeps the unsigned difference total - backupPending from wrapping. A total of
                // 100 with 150 pending and 50 written becomes 200, so 50 of 200 are done and the
                // line says 25%.
                if (total < local.backupPending) {
                    total = local.backupPending + local.backupWritten;
                }
                view.progress = wxString::Format(
                    "%d%%", total == 0 ? 0 : Percent(total - local.backupPending, total));
                if (advanced) {
                    view.progress += wxString::Format(
                        " (%s)", gui::FormatByteSize(
                                     static_cast<std::int64_t>(total - local.backupPending)));
                }
            } else {
                view.statusLine = Text(20532, "Working");
            }
        } else {
            view.statusLine = Text(1092, "Working");
        }
        // Seeding copies to a disk, so its bar follows the prepared bytes; a plain backup follows
        // the bytes sent.
        view.percent = seeding ? Percent(status.preparedBytes, status.prepareTotal)
                               : Percent(status.sentBytes, status.sendTotal);
        // While seeding, the sentence is left out at 100% and while the total is still 0, where
        // the percentage would say nothing useful.
        if (advanced && !(seeding && (view.percent == 100 || status.prepareTotal == 0))) {
            view.message = Fill(Text(20661, "%1% of this backup is done."), {Count(view.percent)});
        }
    } else if (status.restoring) {
        view.state = kPanelRestoring;
        view.title = Text(1103, "Restoring");
        view.lineOneLabel = Text(20526, "Restored:");
        view.lineTwoLabel = Text(20527, "Left:");
        // Subtracted as signed numbers and clamped, so a count that runs past its total shows 0
        // left instead of a huge number.
        const std::int64_t left =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(status.restoreFileCount) -
                                          static_cast<std::int64_t>(status.restoreFileInfo));
        const std::int64_t bytesLeft =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(status.restoreTotal) -
                                          static_cast<std::int64_t>(status.restoredBytes));
        if (advanced) {
            view.lineOneDetail = wxString::Format(
                "%s (%s)", Count(static_cast<std::int64_t>(status.restoreFileInfo)),
                gui::FormatByteSize(static_cast<std::int64_t>(status.restoredBytes)));
            view.lineTwoDetail =
                wxString::Format("%s (%s)", Count(left), gui::FormatByteSize(bytesLeft));
        } else {
            view.lineOneDetail = Count(static_cast<std::int64_t>(status.restoreFileInfo));
            view.lineTwoDetail = Count(left);
        }
        view.percent = Percent(status.restoredBytes, status.restoreTotal);
        tray = view.title;
        if (!status.restoringFile.empty()) {
            view.statusLine = Fill(Text(1097, "Sending %1"), {LabelText(status.restoringFile)});
            // Without a total there is nothing to measure against, so neither percentage nor rate
            // is shown and the file name stands alone.
            if (status.restoreTotal >= 1) {
                view.progress = wxString::Format("%d%%", view.percent);
                const double rate = status.restoredBytes < status.restoreTotal
                                        ? RecentRate(status.restoreSamples, kRateSpanMs)
                                        : 0.0;
                if (advanced && rate > 0) {
                    view.progress += " " + RateText(rate);
                }
            }
            tray = Fill(Text(1106, "%1 files left"), {Count(left)});
        } else {
            view.statusLine = Text(1105, "Restoring files");
        }
    } else {
        view.state = kPanelPurging;
        view.title = Text(21600, "Purging");
        view.statusLine = Text(21601, "Removing old versions");
        tray = view.title;
    }
    view.helpTopicShown = !seeding;
    view.trayText = Fill(Text(20670, "%1 - %2"), {Product(), tray});
}

}  // namespace

// Walks the ring back from the newest sample until the samples cover spanMs or run out, then
// divides the sum of bytes by the sum of times. The factor 8000 turns bytes per millisecond into
// bits per second: 50000 bytes in 4000 ms give 100000. The last sample taken may reach beyond the
// span, and its time counts in full. Returns 0 when no time was measured.
double RecentRate(const pipe::SampleRing& ring, std::uint32_t spanMs) {
    const std::size_t capacity = ring.capacity();
    // Once wrapped, the slot written next holds the oldest sample, whose time is unknown.
    const std::size_t usable = ring.count() >= capacity ? capacity - 1 : ring.count();
    std::uint64_t bytes = 0;
    std::uint64_t milliseconds = 0;
    std::size_t index = ring.position();
    for (std::size_t taken = 0; taken < usable && milliseconds < spanMs; ++taken) {
        // position() is the slot to be written next, so the step back comes before the read; from
        // slot 0 it goes round to the last one.
        index = index == 0 ? capacity - 1 : index - 1;
        bytes += ring.amountAt(index);
        milliseconds += ring.millisecondsAt(index);
    }
    return milliseconds == 0 ? 0.0 : static_cast<double>(bytes) * 8000.0 / milliseconds;
}

// Collects everything the window needs in one pass, so one drawing works on one set of values. It
// is more than a plain read: without automatic backups it also runs the schedule computation,
// which can mark a missed backup.
PanelSettings PanelSettings::Read() {
    PanelSettings settings;
    settings.configured = StateSettings::GetConfigured();
    settings.credentialsExpired = StateSettings::GetCredExpired();
    settings.credentialsExpiredShow = StatSettings::GetCredExpiredShow();
    settings.passwordChangeRequired = StateSettings::GetPasswordChangeRequired();
    settings.suspended = OptionsSettings::GetSuspend();
    settings.automatic = SchedulingSettings::GetAutomatic();
    settings.advancedView = StatSettings::GetAdvancedView();
    settings.progressNotices = StatSettings::GetProgress();
    settings.initialBackupEstimate = StatSettings::GetInitialBackupEstimate();
    settings.notify = StatSettings::GetNotify();
    settings.showInternalRestores = OptionsSettings::GetShowInternalRestores();
    settings.warningDays = OptionsSettings::GetWarningDays();
    settings.scheduledInterval = SchedulingSettings::GetScheduledInterval();
    settings.fileStatesInitialized =
        SettingsAccess::GetBool(StateSettings::Section(), "file_states_initialized", false);
    settings.automaticInterval = SchedulingSettings::GetAutomaticInterval();
    settings.automaticForced = SchedulingSettings::IsAutomaticForced();
    settings.scheduleEditable = platform::callerIsAdministrator();
    if (!settings.automatic) {
        // Also marks a scheduled time that passed without a backup.
        ComputeNextScheduledBackup(wxDateTime::Now());
        // Read after the computation above, so the snapshot is taken once that has done its
        // marking.
        settings.fixedSchedule = ReadFixedSchedule();
    }
    settings.suspendHours = OptionsSettings::GetSuspendHours();
    settings.suspendedDate = StateSettings::GetSuspendedDate();
    const RestoreLinkSettings routes = RestoreLinkSettings::Read();
    // One open way to restore is enough: the configuration program, the web, or the shell when it
    // is not disabled.
    settings.restoreRouteOpen =
        routes.confRestores || routes.webRestores || !OptionsSettings::GetDisableShellNse();
    settings.dataSeedWork = StateSettings::HasDataSeedWork();
    settings.seedFull = StateSettings::GetSeedFull();
    // Two states count as seeding: a target disk is chosen, or seeds are pending and the disk is
    // full, which is when the user has to choose another one.
    settings.seeding = HasEntries(StateSettings::GetDataSeedTarget()) ||
                       (HasEntries(StateSettings::GetDataSeedPending()) && settings.seedFull);
    settings.expiryWarningDays = Branding::GetDword(6003);
    SettingsSection* cache = CacheSettings::Section();
    settings.accountExpiration = SettingsAccess::GetTime(
        cache, "accountexpiration", SettingsAccess::TimeFallback::Invalid, true);
    settings.renewalType = SettingsAccess::GetInt(cache, "renewaltype", 0);
    settings.localBackupUserEnabled = OptionsSettings::GetLocalBackupUserEnabled();
    settings.showLocalBackup = OptionsSettings::GetShowLocalBackup();
    settings.showDeletes =
        SettingsAccess::GetBool(OptionsSettings::Section(), "show_deletes", true);
    settings.dataRetentionDays = CacheSettings::GetDataRetentionDays();
    settings.throttle = OptionsSettings::GetPelkFactor();
    settings.throttleForced = OptionsSettings::IsPelkFactorForced();
    settings.webSharingUrl =
        SettingsAccess::GetString(StateSettings::Section(), "websharing_url", wxString());
    // The account entry: more storage where the brand has an account page, a mail to the
    // administrator where the options allow asking; neither without a quota.
    if (SettingsAccess::GetInt64(cache, "quota", 0) != -1) {
        if (!Branding::GetText(1011).empty()) {
            settings.accountLinkLabel = Text(1618, "Get more storage...");
        } else if (OptionsSettings::Section()->GetBool("allowlimitrequests", false) &&
                   !StateSettings::Section()
                        ->GetEncryptedString("adminemail", wxString())
                        .empty()) {
            settings.accountLinkLabel = Text(20676, "Ask for more storage...");
        }
        // The texts can be the brand's and hold line breaks, while the link is one line. The two
        // steps turn "A\r\nB" into "A B".
        settings.accountLinkLabel.Replace("\n", " ");
        settings.accountLinkLabel.Replace("\r", "");
    }
    settings.activationType = StateSettings::Section()->GetInt("activationtype", 0);
    settings.headerLogo = SubLogoInUse();
    if (!settings.headerLogo.empty() && !wxFileExists(settings.headerLogo)) {
        settings.headerLogo.clear();  // not downloaded yet
    }
    SettingsSection* options = OptionsSettings::Section();
    settings.barPicture = options->GetBool("reseller_branding", false) ||
                                  options->GetBool("indegredient_required", false)
                              ? kResellerPicture
                          : Branding::GetText(20412) == "1" ? kBrandPicture
                                                            : 0;
    // These are the date and time patterns of the locale in force, in the form that
    // wxDateTime::Format takes. The program must have set its locale before this, or the patterns
    // of the "C" locale come back.
    settings.dateFormat = wxString::FromUTF8(nl_langinfo(D_FMT));
    settings.timeFormat = wxString::FromUTF8(nl_langinfo(T_FMT));
    return settings;
}

// Gives the tray state for a panel state. The busy panels are not listed and leave the tray as it
// is. Idle alone looks at the last result: a cancelled or partly successful backup still counts as
// normal, while skipped files, like a failure, call for attention.
int TrayStateFor(int panel, std::int32_t lastResult, int current) {
    switch (panel) {
        case kPanelIdle:
            // A backup that failed is no state to show as all well.
            return lastResult == kResultSuccess || lastResult == kResultPartialSuccess ||
                           lastResult == kResultCancelled
                       ? kTrayNormal
                       : kTrayAttention;
        case kPanelOverdue:
        case kPanelNotConfigured:
        case kPanelSuspended:
        case kPanelCredentialsExpired:
        case kPanelPasswordChange:
            return kTrayAttention;
        default:
            return current;
    }
}

// A fixed schedule longer than the warning time stretches it: with 7 warning days and a backup
// every 14 days, the backup is overdue after 14 days, not 7. Part days do not count. A true answer
// implies that lastSuccessfulBackup is set, and DescribePanel relies on this when it reads the
// value for its title.
bool IsBackupOverdue(const LastJobs& jobs, const PanelSettings& settings, const wxDateTime& now) {
    std::int64_t days = settings.warningDays;
    if (!settings.automatic && settings.scheduledInterval > days) {
        days = settings.scheduledInterval;
    }
    // These results have texts of their own in DescribePanel, such as the request to sign in
    // again, and the overdue state would hide them.
    if (!jobs.lastSuccessfulBackup || jobs.lastResult == 3 || jobs.lastResult == 4 ||
        jobs.lastResult == kResultSkippedFiles || jobs.lastResult == kResultSeeding) {
        return false;
    }
    return MinutesSince(*jobs.lastSuccessfulBackup, now) / 1440 >= days;
}

// Builds the whole view from its arguments and keeps no state, so equal input gives an equal view.
// A running job is handed to DescribeProgress and returns early. Otherwise it settles the state,
// then the account's expiry, the title, the two lines and the message, and lets a recent restore
// replace some of these last. Later steps overwrite earlier ones, so their order matters.
PanelView DescribePanel(const pipe::ServiceState& status, bool connected, const LastJobs& jobs,
                        const PanelSettings& settings, const wxDateTime& now,
                        const ActivityTexts& activity) {
    PanelView view;
    const bool seeding = settings.seeding;
    view.headerLogo = settings.headerLogo;
    view.barPicture = settings.barPicture;
    view.seedingPicture = seeding;
    // Restores need a route, a configured machine with working credentials, no seeding under
    // way and something backed up.
    view.restoreEnabled = settings.restoreRouteOpen && settings.configured &&
                          !settings.credentialsExpired && !settings.dataSeedWork &&
                          jobs.manifestHasBackups;
    // The job flags count only while connected; without the service nobody could tell when the job
    // ends.
    if (connected && (status.backingUp || status.restoring || status.purgingArchive)) {
        DescribeProgress(status, jobs, settings, activity, view);
        view.actionLabel = view.state == kPanelBackingUp && seeding ? Text(21101, "Stop seeding")
                                                                    : ActionLabel(view.state);
        return view;
    }
    int state = settings.configured
                    ? (IsBackupOverdue(jobs, settings, now) ? kPanelOverdue : kPanelIdle)
                    : kPanelNotConfigured;
    // An expired sign-in outranks every other state. The password state needs both the setting and
    // a last backup that failed for that reason. A suspension replaces idle only, so an overdue
    // backup still shows as overdue while backups are suspended.
    if (settings.credentialsExpired) {
        state = kPanelCredentialsExpired;
    } else if (settings.passwordChangeRequired && jobs.lastResult == kResultPasswordChange) {
        state = kPanelPasswordChange;
    } else if (state == kPanelIdle && settings.suspended) {
        state = kPanelSuspended;
    }
    view.state = state;
    view.actionLabel = ActionLabel(state);
    if (seeding && state != kPanelNotConfigured) {
        view.actionLabel =
            settings.seedFull ? Text(21102, "Choose another disk") : Text(1886, "Seed a backup");
    }
    view.actionEnabled = connected;
    view.resultHelpShown = connected && state == kPanelOverdue;

    // The account's expiry, in the days of warning before it and once it has passed.
    bool accountExpired = false;
    if (connected && settings.expiryWarningDays > 0 && settings.accountExpiration.IsValid()) {
        // Counted from midnight, so the number stays the same all day. For an expiry on 20 March
        // at 12:00, 18 March gives 60 hours or 3600 minutes, and 3600 / 1440 = 2 days.
        wxDateTime today = now;
        today.ResetTime();
        const std::int32_t days = MinutesSince(today, settings.accountExpiration) / 1440;
        if (settings.expiryWarningDays >= days) {
            if (days > 0) {
                // Kind 1 gets no countdown here; its reminder speaks of a move to a new service
                // instead of an expiry.
                if (settings.renewalType != 1) {
                    view.notice =
                        Fill(Text(20019, "Your account expires in %1 %2."),
                             {Count(days), days == 1 ? Text(1172, "day") : Text(1173, "days")});
                }
            } else {
                view.notice = Text(20022, "Your account has expired.");
                accountExpired = true;
            }
        }
    }

    // The first match gives the title, from what blocks backups down to the plain age of the last
    // one. An expired account comes first because nothing below it can help until it is renewed.
    if (accountExpired) {
        view.title = Text(20022, "Your account has expired.");
        view.titleAlert = true;
    } else if (state == kPanelNotConfigured) {
        view.title = Text(1063, "Not signed in");
    } else if (state == kPanelCredentialsExpired) {
        view.title = Text(21308, "Your sign-in has expired");
    } else if (state == kPanelPasswordChange) {
        view.title = Text(22031, "Your password must be changed");
    } else if (seeding && settings.seedFull) {
        view.title = Text(21103, "Seeding is waiting to be finished");
    } else if (state == kPanelOverdue) {
        view.title =
            Fill(Text(20528, "Last backup %1 ago"), {TimeSince(*jobs.lastSuccessfulBackup, now)});
    } else if (jobs.lastResult == kResultSkippedFiles) {
        view.title = Text(21613, "Backup complete (some files skipped)");
    } else if (jobs.lastSuccessfulBackup) {
        // "Just now" needs a last result of 0 and an age of at most 2 minutes. After a later
        // failed run the age of the last good backup is shown, however young it is.
        view.title = MinutesSince(*jobs.lastSuccessfulBackup, now) > 2 || jobs.lastResult != 0
                         ? Fill(Text(1060, "Last backup: %1 ago"),
                                {TimeSince(*jobs.lastSuccessfulBackup, now)})
                         : Text(20531, "Just now");
    } else if (jobs.remainingFiles < 1) {
        view.title = seeding ? Text(1887, "Ready to seed") : Text(20534, "Up to date");
    } else {
        view.title = Text(1064, "Ready");
    }
    // A restore is worth showing while it is newer than the last backup. Both times are tested for
    // presence before they are compared.
    const bool restoreShown = jobs.lastRestoreEnd && jobs.lastBackupEnd &&
                              *jobs.lastBackupEnd < *jobs.lastRestoreEnd && !accountExpired &&
                              connected;
    wxString trayText = view.title;
    // The title and the tray speak of the restore for its first five minutes. The message and link
    // set near the end go by restoreShown alone and stay until a newer backup ends.
    if (restoreShown && MinutesSince(*jobs.lastRestoreEnd, now) < 5) {
        view.title = jobs.restoreResult == 0  ? Text(1861, "Restore complete")
                     : jobs.restoreFiles != 0 ? Text(20547, "Restore finished with errors")
                                              : Text(1724, "Restore failed");
        trayText = view.title;
    }

    view.lineOneLabel = Text(20512, "Last backup:");
    view.lineOneLink = state != kPanelNotConfigured && !settings.fileStatesInitialized;
    view.lineOneDetail = wxString::Format(
        "%s (%s)", Count(static_cast<std::int64_t>(jobs.lastFiles) - jobs.remainingFiles),
        gui::FormatByteSize(jobs.lastSize));
    const wxString nextLabel = Text(20513, "Next backup:");
    if (accountExpired) {
        view.lineTwoLabel = nextLabel;
        view.lineTwoDetail = Text(20367, "None");
    } else if (!connected) {
        view.lineTwoLabel = nextLabel;
        view.lineTwoDetail = NextBackupText(settings, now);
        view.message = Text(1047, "Not connected to the backup service");
        // Takes back what an overdue state may have set, and the tray names the lost connection
        // instead of the title.
        view.resultHelpShown = false;
        trayText = view.message;
    } else if (state == kPanelOverdue) {
        view.lineTwoLabel = Text(20523, "Files left:");
        view.lineTwoDetail = Count(jobs.remainingFiles);
        view.message =
            Fill(Text(20530, "%1 has not backed up your files for a while."), {Product()});
        view.linkText = Text(20514, "Details");
        view.linkKind = kLinkHistory;
    } else {
        view.lineTwoLabel = nextLabel;
        view.lineTwoDetail = NextBackupText(settings, now);
        // These two keep the link right further down: credentials turns it into a sign-in link,
        // and seedingCase protects the link already set for a full disk.
        bool credentials = false;
        bool seedingCase = false;
        if (jobs.lastBackupEnd) {
            switch (jobs.lastResult) {
                case kResultSuccess:
                    if (settings.localBackupUserEnabled && !settings.showLocalBackup &&
                        jobs.localBackupResult != 0) {
                        view.message = Text(20537, "The local copy could not be written.");
                    }
                    break;
                case kResultSkippedFiles:
                    break;
                case 3:
                case 4:
                    view.message = Text(20516, "Please sign in again.");
                    credentials = true;
                    break;
                case kResultPartialSuccess:
                    view.message = Text(20591, "Backed up with warnings");
                    break;
                case kResultCancelled:
                    view.message = Fill(Text(1069, "Last backup cancelled %1 ago"),
                                        {TimeSince(*jobs.lastBackupEnd, now)});
                    break;
                default:
                    if (jobs.lastResult == kResultSeeding && settings.seedFull) {
                        view.message = Fill(Text(21104,
                                                 "The seeding disk is full. Click \"%1\" to go on "
                                                 "with another one."),
                                            {Text(21102, "Choose another disk")});
                        view.linkText = Text(21105, "Continue without seeding");
                        view.linkKind = kLinkSeeding;
                        seedingCase = true;
                        break;
                    }
                    view.message = Fill(Text(1068, "Last backup failed %1 ago"),
                                        {TimeSince(*jobs.lastBackupEnd, now)});
                    break;
            }
            // Added for every result, so even a successful backup gets a message, and with it the
            // details link, when files are left over.
            if (jobs.remainingFiles > 0) {
                if (!view.message.empty()) {
                    view.message += "\n";
                }
                view.message +=
                    Fill(Text(20518, "%1 files (%2) left"),
                         {Count(jobs.remainingFiles), gui::FormatByteSize(jobs.remainingBytes)});
            }
            if (!view.message.empty() && !seedingCase) {
                view.linkText = credentials ? Text(20517, "Sign in") : Text(20514, "Details");
                view.linkKind = credentials ? kLinkSignIn : kLinkHistory;
            }
        }
        // Nothing to report, so the schedule fills the space. The link to change it appears only
        // where the setting is not forced and the user may edit it.
        if (view.message.empty()) {
            view.message = ScheduleText(settings, now);
            if (!settings.automaticForced && settings.scheduleEditable) {
                view.linkText = Text(20515, "Change the schedule");
                view.linkKind = kLinkSchedule;
            }
        }
    }
    // Comes after the backup's texts because it replaces their link and message, whatever they
    // were.
    if (restoreShown) {
        view.linkText = jobs.restoreResult != 0 ? Text(20514, "Details") : wxString();
        view.linkKind = jobs.restoreResult != 0 ? kLinkHistory : kLinkNone;
        if (jobs.restoreResult == 0 || jobs.restoreFiles != 0) {
            view.message =
                Fill(Text(jobs.restoreFiles == 1 ? 1864 : 1862, "%1 files restored (%3)"),
                     {Count(static_cast<std::int64_t>(jobs.restoreFiles)), "0",
                      gui::FormatByteSize(jobs.restoreSize)});
            // Set when files were restored under new names. The details link returns here even for
            // a restore without errors, which had just lost it.
            if ((status.restoreResultBits & 1) != 0) {
                view.message += "\n" + Text(20565, "Some files were restored under new names.");
                view.linkText = Text(20514, "Details");
                view.linkKind = kLinkHistory;
            }
        } else {
            view.message = Text(20542, "Restore complete.");
        }
    }
    view.trayText = Fill(Text(20670, "%1 - %2"), {Product(), trayText});
    return view;
}

Taglines LoadTaglines() {
    Taglines taglines;
    // Drops the entry that a default Taglines may start with; it would otherwise stand before the
    // brand's own.
    taglines.entries.clear();
    for (std::uint32_t n = 0;; ++n) {
        const wxString text = Branding::GetText(1900 + n);
        // The texts are numbered without gaps: the first empty one ends the list, and later ones
        // are not found.
        if (text.empty()) {
            break;
        }
        const std::int32_t weight = static_cast<std::int32_t>(Branding::GetDword(6900 + n));
        // A weight of -1 counts as 100, so a tagline without a preference still takes part in the
        // draw.
        taglines.entries.push_back({text, weight == -1 ? 100 : weight});
        taglines.weightTotal += taglines.entries.back().weight;
    }
    if (taglines.entries.empty()) {
        // The list must not be empty, since PickTagline and SetTaglines read its first entry. A
        // total of 0 keeps the draw from running.
        taglines.entries.push_back({});
        taglines.weightTotal = 0;
    }
    return taglines;
}

// Adds up the weights until the sum passes the draw, which should lie between 0 and weightTotal -
// 1. With weights 100 and 50, draws 0 to 99 give the first text and 100 to 149 the second; a
// weight of 0 is never drawn. The list must hold an entry, and the answer refers into it, so it
// has to outlive the use.
const wxString& PickTagline(const Taglines& taglines, bool drawn, int draw) {
    if (drawn && taglines.weightTotal > 0) {
        int sum = 0;
        for (const Tagline& tagline : taglines.entries) {
            sum += tagline.weight;
            if (sum > draw) {
                return tagline.text;
            }
        }
    }
    return taglines.entries.front().text;
}

StatusModel::StatusModel(std::shared_ptr<const pipe::ServiceStateSettings> settings)
    : m_status(std::move(settings)) {}

void StatusModel::SetTaglines(Taglines taglines) {
    // An empty list is replaced by the default one, because the first entry is read below and by
    // PickTagline later.
    if (taglines.entries.empty()) {
        taglines = Taglines();
    }
    m_taglines = std::move(taglines);
    m_currentTagline = m_taglines.entries.front().text;
}

// To be called with the view that was really drawn, since the time measured is how long the
// manifest line was seen. Another line resets the clock; the first manifest line starts it, and
// once kManifestLineMs have passed the text flips and the clock starts anew.
void StatusModel::ViewDrawn(const PanelView& view, const wxDateTime& now) {
    if (!view.manifestLine) {
        m_manifestLineSince.reset();
        return;
    }
    if (!m_manifestLineSince) {
        m_manifestLineSince = now;
    } else if ((now - *m_manifestLineSince).GetMilliseconds() >= kManifestLineMs) {
        m_manifestFirst = !m_manifestFirst;
        m_manifestLineSince = now;
    }
}

void StatusModel::SetTray(int state, bool hasTray) {
    // Without a tray the last state is kept, so messages do not change what was never displayed.
    if (hasTray) {
        m_tray = state;
    }
}

void StatusModel::OnConnection(bool connected, const PanelSettings& settings) {
    // Must be read before the flags are cleared below, or a backup cut off by the lost connection
    // would go unnoticed.
    const bool wasBackingUp = m_connected && m_status.backingUp;
    m_actingLabel.reset();
    m_status.ResetProgress();
    m_status.ResetRestore();
    m_historyReload = true;
    if (connected) {
        m_connected = true;
        // Clears the not-connected results of the time without service. The history reload asked
        // for above is to bring the real ones.
        m_jobs.lastResult = m_jobs.localBackupResult = m_jobs.restoreResult = 0;
        return;
    }
    if (wasBackingUp && settings.notify) {
        m_showAfterLoss = true;  // the backup ended with the service: say so
    }
    m_connected = false;
    m_status.backingUp = m_status.restoring = m_status.purgingArchive = false;
    // Set directly and not through SetTray, so the loss is recorded even when there is no tray at
    // the moment.
    m_tray = kTrayAttention;
    m_jobs.lastResult = m_jobs.localBackupResult = m_jobs.restoreResult = kResultNotConnected;
}

// Takes over a full state report, as opposed to the single events of OnMessage. It compares the
// backup flag before and after, so that the notice comes at the change and not at each repeated
// report. An ended job does not calm the tray here; the finish messages do that.
void StatusModel::OnState(const pipe::StatePipeMessage& message, const PanelSettings& settings,
                          bool windowHidden, bool hasTray) {
    const bool wasBackingUp = m_status.backingUp;
    m_status.FromStateMessage(message);
    if (wasBackingUp && !m_status.backingUp) {
        m_actingLabel.reset();
    }
    if (!wasBackingUp && m_status.backingUp && windowHidden && settings.progressNotices &&
        hasTray) {
        Raise(BackupStartedNotice());
    }
    if (m_status.backingUp || m_status.restoring || m_status.purgingArchive) {
        SetTray(kTrayBusy, hasTray);
    }
}

void StatusModel::OnMessage(const pipe::PipeMessage& message, const PanelSettings& settings,
                            bool windowHidden, bool hasTray, const wxDateTime& now) {
    // Kept from before the message is applied, because a finished restore has to be judged by the
    // state it ran in.
    const bool wasInternalRestore = m_status.internalRestore;
    m_status.Apply(message);
    const bool noticesAllowed = windowHidden && settings.progressNotices && hasTray;
    switch (message.id) {
        case PipeMessageId::QM_START_BACKUP:
        case PipeMessageId::QM_FINISH_BACKUP:
        case PipeMessageId::QM_BEGIN_RESTORE:
        case PipeMessageId::QM_FINISH_RESTORE:
        case PipeMessageId::QM_BEGIN_PURGE_ARCHIVE:
        case PipeMessageId::QM_FINISH_PURGE_ARCHIVE:
            // The service answered what the user asked for (or went its own way).
            m_actingLabel.reset();
            break;
        case PipeMessageId::QM_GET_MANIFEST:
            // Each fetch of the manifest starts again with its first text, whatever an earlier
            // fetch had reached.
            m_manifestFirst = true;
            m_manifestLineSince.reset();
            break;
        default:
            break;
    }
    switch (message.id) {
        case PipeMessageId::QM_START_BACKUP: {
            // Signed, because -1 is one of the values tested below.
            const auto requester = static_cast<std::int32_t>(message.int1);
            if (message.int2 == 2 || message.int2 == 3) {
                // May still be overruled further down: a seeding backup or one the user asked for
                // sets the request to true, so this line must stay before that test.
                m_windowRequest = false;  // the scheduler's backups run in the tray
            }
            m_firstFileNoticeShown = false;
            // Scroll Lock draws one of the brand's taglines by weight; else the first.
            m_currentTagline =
                PickTagline(m_taglines, m_taglineKey && m_taglineKey(),
                            m_taglines.weightTotal > 0 ? std::rand() % m_taglines.weightTotal : 0);
            if (requester == 1 || settings.dataSeedWork) {
                m_windowRequest = true;  // asked for, or seeding: the user follows it
            } else if (noticesAllowed && requester != -1 && !m_jobs.lastBackupEnd) {
                // With the service's estimate of how long it takes, and a word of patience
                // where it is long or unknown.
                const std::int64_t estimate = settings.initialBackupEstimate;
                // A negative estimate means unknown. A larger one than the formatter's 32 bits can
                // hold is capped, so the cast cannot turn a long time into a short one. An
                // estimate of exactly 7200 seconds gets no extra sentence, 7201 does.
                wxString text =
                    estimate < 0
                        ? Text(1055, "Your first backup has started.")
                        : Fill(Text(1056, "Your first backup has started. It will take about %1."),
                               {gui::FormatDuration(static_cast<std::uint32_t>(
                                   std::min<std::int64_t>(estimate, UINT32_MAX)))});
                if (estimate < 0 || estimate > kLongFirstBackupSeconds) {
                    text += "\r\n" + Fill(Text(1057,
                                               "%1 backs up in the background: you can "
                                               "go on working."),
                                          {Product()});
                }
                Raise({kNoticeFirstBackup, Fill(Text(1054, "%1 is backing up"), {Product()}), text,
                       1});
            }
            SetTray(kTrayBusy, hasTray);
            break;
        }
        case PipeMessageId::QM_FINISH_BACKUP: {
            // These figures let the window show the result at once; the reload asked for below
            // brings the history's own.
            m_jobs.lastBackupEnd = now;
            m_jobs.lastResult = static_cast<std::int32_t>(message.int1);
            m_jobs.lastFiles = message.int2;
            m_jobs.lastSize = static_cast<std::int64_t>(message.value);
            // Results 3 and 4 ask the user to sign in again, so the request for a backup is kept
            // for after that.
            if (m_jobs.lastResult != 3 && m_jobs.lastResult != 4) {
                m_backupRequested = false;
            }
            if (m_jobs.lastResult == kResultSuccess) {
                m_jobs.lastSuccessfulBackup = now;
            }
            // The idle panel makes the last result decide, so a failed backup leaves the tray at
            // attention instead of normal.
            SetTray(TrayStateFor(kPanelIdle, m_jobs.lastResult, kTrayNormal), hasTray);
            if (noticesAllowed) {
                // An empty notice: whatever this backup still shows on the desktop goes with it.
                Raise({kNoticeNone, wxString(), wxString(), 0});
            }
            if (settings.notify) {
                m_windowRequest = true;
            }
            m_historyReload = true;
            break;
        }
        case PipeMessageId::QM_BEGIN_RESTORE:
            // Internal restores stay out of sight unless the settings show them. The start looks
            // at the flag after the message and the end at the one from before it, so both judge
            // the same restore.
            if (settings.showInternalRestores || !m_status.internalRestore) {
                SetTray(kTrayBusy, hasTray);
            }
            break;
        case PipeMessageId::QM_FINISH_RESTORE:
            if (settings.showInternalRestores || !wasInternalRestore) {
                SetTray(kTrayNormal, hasTray);
                m_jobs.lastRestoreEnd = now;
                m_jobs.restoreResult = static_cast<std::int32_t>(message.int1);
                m_jobs.restoreFiles = message.int2;
                m_jobs.restoreSize = static_cast<std::int64_t>(message.value);
            }
            break;
        case PipeMessageId::QM_HISTORY_UPDATED:
            m_historyReload = true;
            break;
        case PipeMessageId::QM_BEGIN_PROCESSING:
            // A later backup is said to run once it has found what to send.
            if (m_jobs.lastBackupEnd && noticesAllowed) {
                Raise(BackupStartedNotice());
            }
            break;
        case PipeMessageId::QM_FINISH_SEND_FILE:
            // A first backup, once its first file is safe: said once.
            if (!m_jobs.lastBackupEnd && !m_firstFileNoticeShown && noticesAllowed) {
                m_firstFileNoticeShown = true;
                Raise(BackupStartedNotice());
            }
            break;
        case PipeMessageId::QM_FINISH_DATASEED_RESULT:
            if (message.int1 == 0) {
                m_historyReload = true;
            }
            break;
        case PipeMessageId::QM_BEGIN_PURGE_ARCHIVE:
            SetTray(kTrayBusy, hasTray);
            break;
        case PipeMessageId::QM_FINISH_PURGE_ARCHIVE:
            SetTray(kTrayNormal, hasTray);
            break;
        default:
            break;
    }
}

// Describes the current state and lays the pending action over it. While the service has not
// answered a click, the button keeps the acting label and stays disabled, so the same request is
// not sent twice. A start or finish message, an ended backup or a connection change lifts it.
PanelView StatusModel::View(const PanelSettings& settings, const wxDateTime& now) const {
    PanelView view = DescribePanel(m_status, m_connected, m_jobs, settings, now,
                                   {m_currentTagline, m_manifestFirst});
    if (m_actingLabel) {
        view.actionLabel = *m_actingLabel;
        view.actionEnabled = false;
    }
    return view;
}

// Works out the tray state from a view instead of from the last message. Without a connection it
// calls for attention whatever the view says, and m_tray is the answer for panel states that
// TrayStateFor does not list.
int StatusModel::TrayFor(const PanelView& view) const {
    if (!m_connected) {
        return kTrayAttention;
    }
    return view.busy ? kTrayBusy : TrayStateFor(view.state, m_jobs.lastResult, m_tray);
}

// The swap empties the model's list while handing it over, so a notice is delivered once and in
// the order raised.
std::vector<Notice> StatusModel::TakeNotices() {
    std::vector<Notice> notices;
    notices.swap(m_notices);
    return notices;
}

// Three answers are possible: true opens the window, false keeps it in the tray, and none means
// that nothing was asked. The swap leaves none behind.
std::optional<bool> StatusModel::TakeWindowRequest() {
    std::optional<bool> request;
    request.swap(m_windowRequest);
    return request;
}

bool StatusModel::TakeShowAfterLoss() {
    const bool due = m_showAfterLoss;
    m_showAfterLoss = false;
    return due;
}

// Several events may ask before the caller gets here; they end in one reload.
bool StatusModel::TakeHistoryReload() {
    const bool due = m_historyReload;
    m_historyReload = false;
    return due;
}

}  // namespace brelloc::stat
