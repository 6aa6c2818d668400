// The status program's one-time notices: quota exceeded, account expired, no backup for too
// long, shipped seed received, and the data-seeding error. Each is shown at most once between
// two finished backups, never at the program's first check (the one at start-up) and the
// no-backup notice not before the sixth; none while a backup or restore runs. A notice that is
// on screen is not shown a second time while it is open.
//
// The program calls Check at every reload of the last jobs and every idle minute, shows what it
// answers (one dialog at a time, in order) and reports each closed one (Closed). Settings come
// in as a NoticeInputs snapshot and the time as an argument, so that tests script both.
//
// Threads: the GUI thread only. Nothing throws but bad_alloc.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "stat/panel/last_jobs.h"

namespace brelloc::stat {

enum AlertKind {
    kAlertQuota = 0,
    kAlertOverdue = 1,
    kAlertSeedShipped = 2,
    kAlertExpired = 3,     // the last backup failed as expired
    kAlertExpiryDate = 4,  // the account's expiry date passed
    kAlertSeedingError = 5,
};

struct NoticeInputs {
    bool jobRunning = false;  // a backup or restore
    bool quotaWarn = true;    // options "quotawarn"
    std::int64_t warningDays = 7;
    wxDateTime accountExpiration;  // cache "accountexpiration", invalid when not set
    bool shipSeedAlert = false;    // state "shipseedalert"
    wxString seedErrorAlert;       // state "seederroralert"

    // From the settings.
    static NoticeInputs Read(bool jobRunning);
};

struct Alert {
    int kind = kAlertQuota;
    std::int64_t seedingError = 0;  // kAlertSeedingError: the code read
};

struct NoticeCheck {
    bool attention = false;  // the tray icon shows the attention state
    std::vector<Alert> alerts;
};

// The one-time notice's title and text.
wxString AlertTitle(int kind);
wxString AlertMessage(int kind);

class OneTimeNotices {
public:
    // The check of one history update: the tray's state and the dialogs to show now, each
    // marked shown and open.
    NoticeCheck Check(const LastJobs& jobs, const NoticeInputs& inputs, const wxDateTime& now);
    // The dialog of `kind` is closed.
    void Closed(int kind);
    // A finished backup: every notice may be shown again, and the seeding error checked again.
    void BackupFinished();
    // A state that shows a backup ended: quota, overdue and expiry may be shown again.
    void BackupEnded();
    int Checks() const { return m_checks; }

private:
    static constexpr int kKinds = 6;
    bool m_shown[kKinds] = {};
    bool m_open[kKinds] = {};
    int m_checks = 0;
};

}  // namespace brelloc::stat
