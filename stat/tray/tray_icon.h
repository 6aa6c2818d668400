// The status program's icon in the panel: a StatusNotifierItem where a watcher is on the
// session bus (the panel draws the pictures the program writes and shows the menu it is given),
// else a wxTaskBarIcon where the session has a tray (the toolkit's XEmbed icon, animated while
// busy), drawn for the tray states normal, attention and busy, with the status as its tooltip
// and the program's menu. Where the session has neither, Create gives none and the status
// window stands alone, as "/notray" asks.
//
// Notices become desktop notifications, each of its kind: a click on one reaches the handler
// with that notice's kind, whichever was shown last.
//
// Threads: the GUI thread only.
#pragma once

#include <functional>
#include <memory>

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
};

// What the menu shows, as the program's state has it when the menu opens.
struct TrayMenuState {
    wxString actionLabel;  // "Back up now", "Stop backup"...
    bool actionEnabled = true;
    bool suspended = false;
    bool suspendAllowed = true;  // administrators only
    wxString updateOffered;      // the version the service offers, empty when none
    bool webRestore = false;     // the account's web site offers restores

    bool operator==(const TrayMenuState&) const = default;
};

class TrayIcon {
public:
    struct Handler {
        std::function<TrayMenuState()> menuState;
        std::function<void(int command)> command;
        std::function<void(int noticeKind)> noticeClicked;
        std::function<void()> menuOpening;  // the user opens the menu (where the icon tells)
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
    // The notice shown last (kind kNoticeNone before any), and how many were shown.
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
