// The status program's icon in the panel: a StatusNotifierItem where a watcher is on the
// session bus (the panel draws the pictures the program writes and shows the menu it is given),
// else a wxTaskBarIcon where the session has a tray (the toolkit's XEmbed icon, animated while
// busy), drawn for the tray states normal, attention and busy, with the status as its tooltip
// and the program's menu. Where the session has neither, Create gives none and the status
// window stands alone, as "/notray" asks.
//
// A click on the XEmbed icon, or the panel's secondary activation of the item (its middle
// click; a panel opens the item's menu on the primary one), shows the status window; two of
// them within the desktop's double-click time are a double click as well.
//
// Notices become desktop notifications, each of its kind: a click on one reaches the handler
// with that notice's kind, whichever was shown last.
//
// Threads: the GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include <wx/defs.h>
#include <wx/string.h>

#include "stat/panel/status_model.h"

class wxBitmap;
class wxIconBundle;
class wxMenu;

namespace brelloc::stat {

// Menu entries of the tray icon (the window's buttons use the same ids).
enum TrayCommand {
    kCommandBackup = wxID_HIGHEST + 100,  // back up now, or stop the running job
    kCommandRestore,
    kCommandShowWindow,
    kCommandConfigure,
    kCommandSuspend,
    kCommandExit,
    kCommandBackedFiles,
    kCommandHistory,
    kCommandAbout,
    kCommandBanner,          // the status window's banner button
    kCommandDownloadUpdate,  // the service downloads the client version it offers
    kCommandWebRestore,      // the account's web restore page, signed in where possible
    kCommandWebLink,         // the status window's link to the account's web site
    kCommandDetailLink,      // the link under the status window's message (PanelView::linkKind)
    kCommandHelp,            // the help pages
    kCommandHelpTopic,       // help on the running job
    kCommandResultHelp,      // help on the last backup's result
    kCommandAdvancedView,    // the window's figures in detail, or not
    kCommandThrottle50,      // the service's load while the user is active, in percent
    kCommandThrottle80,
    kCommandThrottle100,
    kCommandCollectLog,   // a support bundle into a folder the user chooses
    kCommandWebSharing,   // the account's web sharing page
    kCommandAccountLink,  // more storage, a renewal, or a mail to the administrator
    kCommandReconfigure,  // sign the machine in again from the start
};

// What the menu shows, as the program's state has it when the menu opens.
struct TrayMenuState {
    bool configured = true;    // the history is there to see
    bool backedFiles = false;  // the window of backed-up files (while the file states are learnt)
    wxString actionLabel;      // "Back up now", "Stop backup"...; no entry while disabled
    bool actionEnabled = true;
    bool restoreEnabled = true;  // as the window's button
    bool suspended = false;
    // The suspension may be switched: by an administrator, on a configured machine, where it
    // is not fixed by policy (else the entry shows, disabled).
    bool suspendAllowed = true;
    wxString updateOffered;      // the version the service offers, empty when none
    bool webRestore = false;     // the account's web site offers restores
    bool advancedView = false;
    int throttle = -1;        // the load in percent; -1: the administrator fixed it
    bool webSharing = false;  // the service knows the account's web sharing page
    wxString accountLink;     // the account entry's label, empty when there is none
    bool help = false;        // the brand has help pages
    bool collectLog = false;  // Shift held: the support entries
    // With them, setting the machine up again: an administrator's, on a configured machine
    // that was signed in through a sign-in form (not registered automatically).
    bool reconfigure = false;
    bool exit = false;  // Shift, Ctrl and Alt held: ending the program

    bool operator==(const TrayMenuState&) const = default;
};

// Tells a double click from the icon's activations: the desktop reports each click on the icon
// alone, so two within the desktop's double-click time make one double click. The activation
// after a double click starts anew.
class DoubleClick {
public:
    explicit DoubleClick(std::int64_t intervalMs) : m_intervalMs(intervalMs) {}
    // An activation at `nowMs` (a monotonic clock): true when it completes a double click.
    bool Activated(std::int64_t nowMs);

private:
    std::int64_t m_intervalMs;
    std::optional<std::int64_t> m_first;
};
// The desktop's double-click time in milliseconds (its setting, else 400).
std::int64_t DesktopDoubleClickMs();

// `notice` as the desktop is given it: a title past 63 characters and a text past 255 are cut.
Notice CutForDesktop(Notice notice);

class TrayIcon {
public:
    struct Handler {
        std::function<TrayMenuState()> menuState;
        std::function<void(int command)> command;
        std::function<void(int noticeKind)> noticeClicked;
        std::function<void()> menuOpening;  // the user opens the menu (where the icon tells)
        // A double click on the icon; each of its clicks has shown the window already.
        std::function<void()> doubleClicked;
    };

    // A tray icon when the session has a tray and `allowed`, else null.
    static std::unique_ptr<TrayIcon> Create(Handler handler, bool allowed);
    virtual ~TrayIcon() = default;

    // The icon of `state` (kTray*) and the tooltip, redrawn only when either changed. Where
    // the panel holds the menu, the menu is handed over again only when its entries changed:
    // a new one replaces a menu the user may have open.
    virtual void SetState(int state, const wxString& tooltip) = 0;
    // How many times the menu was handed to the panel (0 where the toolkit asks for it at each
    // opening).
    virtual int MenusPublished() const { return 0; }
    // Draws the pictures again (the desktop's colours or display changed).
    virtual void ReloadIcons() = 0;
    virtual int State() const = 0;
    virtual wxString Tooltip() const = 0;
    // A desktop notification for `notice`, replacing the one shown before.
    virtual void ShowNotice(const Notice& notice) = 0;
    // The notice shown last as it was shown (kind kNoticeNone before any), and how many were
    // shown.
    virtual const Notice& LastNotice() const = 0;
    virtual int NoticesShown() const = 0;
    // "notifier-item" or "xembed".
    virtual const char* Kind() const = 0;
};

// The menu for `state` (the caller owns it).
wxMenu* BuildTrayMenu(const TrayMenuState& state);
// The tray icon's picture for `state` and animation `frame` (0..7 while busy).
wxBitmap DrawTrayIcon(int state, int frame, int size = 22);
// The program's windows' icons: the brand's (image 2000) where it has one, else the tray's
// picture of the normal state, at the sizes desktops ask for.
wxIconBundle AppIcons();

}  // namespace brelloc::stat
