#include "stat/panel/status_model.h"

#include <algorithm>

#include "gui/format/display_format.h"
#include "service/branding/branding.h"
#include "service/settings/optionssettings.h"
#include "service/settings/schedulingsettings.h"
#include "service/settings/statesettings.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

namespace {

using pipe::PipeMessageId;

constexpr std::int32_t kResultCancelled = -9;
constexpr std::int32_t kResultSeeding = -50;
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

// Whole minutes from `then` to `now`, as a 32-bit count.
std::int32_t MinutesSince(const wxDateTime& then, const wxDateTime& now) {
    return static_cast<std::int32_t>((now.GetValue() - then.GetValue()).GetValue() / 60000);
}

wxString TimeSince(const wxDateTime& then, const wxDateTime& now) {
    return gui::FormatTimeSpanCoarse(std::max(0, MinutesSince(then, now)));
}

wxString Count(std::int64_t value) {
    return wxString::Format("%lld", static_cast<long long>(value));
}

int Percent(std::uint64_t part, std::uint64_t whole) {
    if (whole == 0) {
        return 0;
    }
    return static_cast<int>(std::min<std::uint64_t>(part, whole) * 100 / whole);
}

// A file name as a label shows it literally.
wxString LabelText(wxString name) {
    name.Replace("&", "&&");
    return name;
}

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

wxString NextBackupText(const PanelSettings& settings) {
    if (settings.suspended) {
        return Text(1061, "Backups are suspended");
    }
    if (settings.automatic) {
        return Text(20506, "Automatic");
    }
    return settings.scheduledInterval < 2
               ? Text(20520, "Daily")
               : Fill(Text(20521, "Every %1 days"), {Count(settings.scheduledInterval)});
}

void DescribeProgress(const pipe::ServiceState& status, const LastJobs& jobs,
                      const PanelSettings& settings, PanelView& view) {
    view.busy = true;
    wxString tray;
    if (status.backingUp) {
        view.state = kPanelBackingUp;
        view.title = Text(1080, "Backing up");
        view.lineOneLabel = Text(20522, "Files:");
        view.lineTwoLabel = Text(20523, "Files left:");
        const auto remaining = static_cast<std::int64_t>(status.filesToSend);
        if (remaining < 0) {
            view.lineTwoDetail = Text(20524, "counting");
            view.lineOneDetail =
                Count(static_cast<std::int64_t>(jobs.lastFiles) - jobs.remainingFiles);
        } else {
            const std::int64_t left =
                std::max<std::int64_t>(0, static_cast<std::int64_t>(status.sendTotal) -
                                              static_cast<std::int64_t>(status.sentBytes));
            const std::int64_t done =
                static_cast<std::int64_t>(status.targetInfoCount) < remaining
                    ? static_cast<std::int64_t>(jobs.lastFiles) - jobs.remainingFiles
                    : static_cast<std::int64_t>(status.targetInfoCount) - remaining;
            if (settings.advancedView) {
                view.lineOneDetail = wxString::Format(
                    "%s (%s)", Count(done),
                    gui::FormatByteSize(static_cast<std::int64_t>(
                        status.sentBytes + std::max<std::int64_t>(0, jobs.lastSize))));
                view.lineTwoDetail =
                    wxString::Format("%s (%s)", Count(remaining), gui::FormatByteSize(left));
            } else {
                view.lineOneDetail = Count(done);
                view.lineTwoDetail = Count(remaining);
            }
        }
        tray = view.title;
        if (!status.sendingFile.empty()) {
            view.statusLine = Fill(Text(1097, "Sending %1"), {LabelText(status.sendingFile)});
            if (status.sendingFileSize > 0 && status.sendingFileSent > 0 &&
                status.sendingFileSent < status.sendingFileSize) {
                view.progress = wxString::Format(
                    "%d%%", Percent(status.sendingFileSent, status.sendingFileSize));
            }
            if (remaining >= 0) {
                tray = Fill(Text(1106, "%1 files left"), {Count(remaining)});
            }
        } else if (!status.preparingFile.empty()) {
            view.statusLine = Fill(Text(1096, "Preparing %1"), {LabelText(status.preparingFile)});
            if (status.prepareSize > status.preparedBytes) {
                view.progress =
                    wxString::Format("%d%%", Percent(status.preparedBytes, status.prepareSize));
            }
        } else if (status.sendingHashes || status.deletingHalvex) {
            view.statusLine = Text(1098, "Sending file list");
        } else if (status.waitingAck) {
            view.statusLine = status.sentBytes < status.sendTotal
                                  ? Text(1099, "Waiting for the server")
                                  : Text(1100, "Waiting for confirmation");
        } else if (status.updatingDatabase) {
            view.statusLine = Text(1101, "Updating the database");
        } else if (status.recoveringFileStates) {
            view.statusLine = Text(1085, "Recovering file states");
        } else if (status.creatingSnapshotSet) {
            view.statusLine = Text(1758, "Creating a snapshot");
        } else if (status.scanning) {
            view.statusLine = Text(1086, "Scanning files");
        } else if (status.generatingSet) {
            view.statusLine = Text(1087, "Generating the backup set");
        } else if (status.connectingServer) {
            view.statusLine = Fill(Text(1088, "Connecting to %1..."), {Product()});
        } else if (status.gettingManifest) {
            view.statusLine = Text(1089, "Getting the file list");
        } else if (status.syncingStates) {
            view.statusLine = Text(1090, "Synchronising states");
        } else if (status.processing || status.preparing) {
            view.statusLine = Text(20532, "Working");
        } else {
            view.statusLine = Text(1092, "Working");
        }
        view.percent = Percent(status.sentBytes, status.sendTotal);
    } else if (status.restoring) {
        view.state = kPanelRestoring;
        view.title = Text(1103, "Restoring");
        view.lineOneLabel = Text(20526, "Restored:");
        view.lineTwoLabel = Text(20527, "Left:");
        const std::int64_t left =
            std::max<std::int64_t>(0, static_cast<std::int64_t>(status.restoreFileCount) -
                                          static_cast<std::int64_t>(status.restoreFileInfo));
        view.lineOneDetail = Count(static_cast<std::int64_t>(status.restoreFileInfo));
        view.lineTwoDetail = Count(left);
        view.percent = Percent(status.restoredBytes, status.restoreTotal);
        tray = view.title;
        if (!status.restoringFile.empty()) {
            view.statusLine = Fill(Text(1097, "Sending %1"), {LabelText(status.restoringFile)});
            if (status.restoreTotal >= 1) {
                view.progress = wxString::Format("%d%%", view.percent);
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
    view.trayText = Fill(Text(20670, "%1 - %2"), {Product(), tray});
}

}  // namespace

PanelSettings PanelSettings::Read() {
    PanelSettings settings;
    settings.configured = StateSettings::GetConfigured();
    settings.credentialsExpired = StateSettings::GetCredExpired();
    settings.passwordChangeRequired = StateSettings::GetPasswordChangeRequired();
    settings.suspended = OptionsSettings::GetSuspend();
    settings.automatic = SchedulingSettings::GetAutomatic();
    settings.advancedView = StatSettings::GetAdvancedView();
    settings.progressNotices = StatSettings::GetProgress();
    settings.notify = StatSettings::GetNotify();
    settings.showInternalRestores = OptionsSettings::GetShowInternalRestores();
    settings.warningDays = OptionsSettings::GetWarningDays();
    settings.scheduledInterval = SchedulingSettings::GetScheduledInterval();
    return settings;
}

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

bool IsBackupOverdue(const LastJobs& jobs, const PanelSettings& settings, const wxDateTime& now) {
    std::int64_t days = settings.warningDays;
    if (!settings.automatic && settings.scheduledInterval > days) {
        days = settings.scheduledInterval;
    }
    if (!jobs.lastSuccessfulBackup || jobs.lastResult == 3 || jobs.lastResult == 4 ||
        jobs.lastResult == kResultSkippedFiles || jobs.lastResult == kResultSeeding) {
        return false;
    }
    return MinutesSince(*jobs.lastSuccessfulBackup, now) / 1440 >= days;
}

PanelView DescribePanel(const pipe::ServiceState& status, bool connected, const LastJobs& jobs,
                        const PanelSettings& settings, const wxDateTime& now) {
    PanelView view;
    if (connected && (status.backingUp || status.restoring || status.purgingArchive)) {
        DescribeProgress(status, jobs, settings, view);
        view.actionLabel = ActionLabel(view.state);
        return view;
    }
    int state = settings.configured
                    ? (IsBackupOverdue(jobs, settings, now) ? kPanelOverdue : kPanelIdle)
                    : kPanelNotConfigured;
    if (settings.credentialsExpired) {
        state = kPanelCredentialsExpired;
    } else if (settings.passwordChangeRequired && jobs.lastResult == kResultPasswordChange) {
        state = kPanelPasswordChange;
    } else if (state == kPanelIdle && settings.suspended) {
        state = kPanelSuspended;
    }
    view.state = state;
    view.actionLabel = ActionLabel(state);
    view.actionEnabled = connected;

    if (state == kPanelNotConfigured) {
        view.title = Text(1063, "Not signed in");
    } else if (state == kPanelCredentialsExpired) {
        view.title = "Your sign-in has expired";
    } else if (state == kPanelPasswordChange) {
        view.title = "Your password must be changed";
    } else if (state == kPanelOverdue) {
        view.title =
            Fill(Text(20528, "Last backup %1 ago"), {TimeSince(*jobs.lastSuccessfulBackup, now)});
    } else if (jobs.lastResult == kResultSkippedFiles) {
        view.title = Text(21613, "Backup complete (some files skipped)");
    } else if (jobs.lastSuccessfulBackup) {
        view.title = MinutesSince(*jobs.lastSuccessfulBackup, now) > 2 || jobs.lastResult != 0
                         ? Fill(Text(1060, "Last backup: %1 ago"),
                                {TimeSince(*jobs.lastSuccessfulBackup, now)})
                         : Text(20531, "Just now");
    } else if (jobs.remainingFiles < 1) {
        view.title = Text(20534, "Up to date");
    } else {
        view.title = Text(1064, "Ready");
    }

    view.lineOneLabel = Text(20512, "Last backup:");
    view.lineOneDetail = wxString::Format(
        "%s (%s)", Count(static_cast<std::int64_t>(jobs.lastFiles) - jobs.remainingFiles),
        gui::FormatByteSize(jobs.lastSize));
    wxString trayText = view.title;
    if (!connected) {
        view.lineTwoLabel = "Next backup:";
        view.lineTwoDetail = NextBackupText(settings);
        view.message = "Not connected to the backup service";
        trayText = view.message;
    } else if (state == kPanelOverdue) {
        view.lineTwoLabel = Text(20523, "Files left:");
        view.lineTwoDetail = Count(jobs.remainingFiles);
        view.message = Fill(Text(20530, "%1 is backing up your files."), {Product()});
    } else {
        view.lineTwoLabel = "Next backup:";
        view.lineTwoDetail = NextBackupText(settings);
        if (jobs.lastBackupEnd) {
            switch (jobs.lastResult) {
                case kResultSuccess:
                case kResultSkippedFiles:
                    break;
                case 3:
                case 4:
                    view.message = Text(20516, "Please sign in again.");
                    break;
                case kResultPartialSuccess:
                    view.message = Text(20591, "Backed up with warnings");
                    break;
                case kResultCancelled:
                    view.message = Fill(Text(1069, "Last backup cancelled %1 ago"),
                                        {TimeSince(*jobs.lastBackupEnd, now)});
                    break;
                default:
                    view.message = Fill(Text(1068, "Last backup failed %1 ago"),
                                        {TimeSince(*jobs.lastBackupEnd, now)});
                    break;
            }
            if (jobs.remainingFiles > 0) {
                if (!view.message.empty()) {
                    view.message += "\n";
                }
                view.message +=
                    Fill(Text(20518, "%1 files (%2) left"),
                         {Count(jobs.remainingFiles), gui::FormatByteSize(jobs.remainingBytes)});
            }
        }
        if (jobs.lastRestoreEnd && jobs.lastBackupEnd &&
            *jobs.lastBackupEnd < *jobs.lastRestoreEnd) {
            if (MinutesSince(*jobs.lastRestoreEnd, now) < 5) {
                view.title = jobs.restoreResult == 0  ? Text(1861, "Restore complete")
                             : jobs.restoreFiles != 0 ? Text(20547, "Restore finished with errors")
                                                      : Text(1724, "Restore failed");
                trayText = view.title;
            }
            view.message =
                jobs.restoreResult == 0 || jobs.restoreFiles != 0
                    ? Fill(Text(jobs.restoreFiles == 1 ? 1864 : 1862, "%1 files restored (%2)"),
                           {Count(static_cast<std::int64_t>(jobs.restoreFiles)),
                            gui::FormatByteSize(jobs.restoreSize)})
                    : Text(20542, "Restore complete.");
        }
    }
    view.trayText = Fill(Text(20670, "%1 - %2"), {Product(), trayText});
    return view;
}

StatusModel::StatusModel(std::shared_ptr<const pipe::ServiceStateSettings> settings)
    : m_status(std::move(settings)) {}

void StatusModel::SetTray(int state, bool hasTray) {
    if (hasTray) {
        m_tray = state;
    }
}

void StatusModel::OnConnection(bool connected, const PanelSettings& settings) {
    const bool wasBackingUp = m_connected && m_status.backingUp;
    m_status.ResetProgress();
    m_status.ResetRestore();
    m_historyReload = true;
    if (connected) {
        m_connected = true;
        m_jobs.lastResult = m_jobs.localBackupResult = m_jobs.restoreResult = 0;
        return;
    }
    if (wasBackingUp && settings.notify) {
        m_windowRequest = true;  // the backup ended with the service: say so
    }
    m_connected = false;
    m_status.backingUp = m_status.restoring = m_status.purgingArchive = false;
    m_tray = kTrayAttention;
    m_jobs.lastResult = m_jobs.localBackupResult = m_jobs.restoreResult = kResultNotConnected;
}

void StatusModel::OnState(const pipe::StatePipeMessage& message, const PanelSettings& settings,
                          bool windowHidden, bool hasTray) {
    const bool wasBackingUp = m_status.backingUp;
    m_status.FromStateMessage(message);
    if (!wasBackingUp && m_status.backingUp && windowHidden && settings.progressNotices &&
        hasTray) {
        Raise({kNoticeBackupStarted, Fill(Text(1054, "%1 is backing up"), {Product()}),
               Text(21058, "A backup is running."), 1});
    }
    if (m_status.backingUp || m_status.restoring || m_status.purgingArchive) {
        SetTray(kTrayBusy, hasTray);
    }
}

void StatusModel::OnMessage(const pipe::PipeMessage& message, const PanelSettings& settings,
                            bool windowHidden, bool hasTray, const wxDateTime& now) {
    const bool wasInternalRestore = m_status.internalRestore;
    m_status.Apply(message);
    const bool noticesAllowed = windowHidden && settings.progressNotices && hasTray;
    switch (message.id) {
        case PipeMessageId::QM_START_BACKUP: {
            const auto requester = static_cast<std::int32_t>(message.int1);
            if (message.int2 == 2 || message.int2 == 3) {
                m_windowRequest = false;  // the scheduler's backups run in the tray
            }
            if (requester == 1) {
                m_windowRequest = true;
            } else if (noticesAllowed && requester != -1 && !m_jobs.lastBackupEnd) {
                Raise({kNoticeFirstBackup, Fill(Text(1054, "%1 is backing up"), {Product()}),
                       Text(1055, "Your first backup has started."), 1});
            }
            SetTray(kTrayBusy, hasTray);
            break;
        }
        case PipeMessageId::QM_FINISH_BACKUP: {
            m_jobs.lastBackupEnd = now;
            m_jobs.lastResult = static_cast<std::int32_t>(message.int1);
            m_jobs.lastFiles = message.int2;
            m_jobs.lastSize = static_cast<std::int64_t>(message.value);
            if (m_jobs.lastResult != 3 && m_jobs.lastResult != 4) {
                m_backupRequested = false;
            }
            if (m_jobs.lastResult == kResultSuccess) {
                m_jobs.lastSuccessfulBackup = now;
            }
            SetTray(TrayStateFor(kPanelIdle, m_jobs.lastResult, kTrayNormal), hasTray);
            if (hasTray && settings.progressNotices) {
                // The outcome of the backup that was followed in the tray, replacing any
                // notice still shown.
                const bool success = CountsAsSuccessfulBackup(m_jobs.lastResult);
                Raise({kNoticeBackupEnded, Product(),
                       success ? Text(21059, "Your backup is complete.")
                               : wxString::Format("The backup did not finish (error %d).",
                                                  m_jobs.lastResult),
                       success ? 1 : 2});
            }
            if (settings.notify) {
                m_windowRequest = true;
            }
            m_historyReload = true;
            break;
        }
        case PipeMessageId::QM_BEGIN_RESTORE:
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

PanelView StatusModel::View(const PanelSettings& settings, const wxDateTime& now) const {
    return DescribePanel(m_status, m_connected, m_jobs, settings, now);
}

int StatusModel::TrayFor(const PanelView& view) const {
    if (!m_connected) {
        return kTrayAttention;
    }
    return view.busy ? kTrayBusy : TrayStateFor(view.state, m_jobs.lastResult, m_tray);
}

std::vector<Notice> StatusModel::TakeNotices() {
    std::vector<Notice> notices;
    notices.swap(m_notices);
    return notices;
}

std::optional<bool> StatusModel::TakeWindowRequest() {
    std::optional<bool> request;
    request.swap(m_windowRequest);
    return request;
}

bool StatusModel::TakeHistoryReload() {
    const bool due = m_historyReload;
    m_historyReload = false;
    return due;
}

}  // namespace brelloc::stat
