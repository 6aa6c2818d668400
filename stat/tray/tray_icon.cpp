/*
 * Puts the status program's icon in the desktop's tray and carries clicks, menu commands and
 * notification clicks back to the handler given to Create. Create picks between two
 * implementations: one publishes a StatusNotifierItem with picture files and a ready-made menu,
 * the other draws a classic tray icon and builds its menu at each opening. Both draw with
 * DrawTrayIcon, fill menus with BuildTrayMenu from the handler's menuState, and share the click
 * and notification helpers. The owner drives them through SetState, which in the notifier kind
 * also brings a changed menu to the panel.
 */
#include "stat/tray/tray_icon.h"

#include <wx/app.h>
#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/filefn.h>
#include <wx/filename.h>
#include <wx/graphics.h>
#include <wx/icon.h>
#include <wx/iconbndl.h>
#include <wx/image.h>
#include <wx/imagpng.h>
#include <wx/log.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/timer.h>
#include <wx/utils.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <tuple>

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include "platform/uniquefolder.h"
#include "service/branding/branding.h"
#include "stat/settings/stat_settings.h"

namespace brelloc::stat {

namespace {

// Eight frames of 250 ms make one turn of the busy sweep take two seconds. DrawTrayIcon divides
// the circle by the same count, so the last frame leads back into the first without a jump.
constexpr int kAnimationFrames = 8;
constexpr int kAnimationMs = 250;
constexpr int kNoticeTimeoutSeconds = 15;

wxColour StateColour(int state) {
    switch (state) {
        case kTrayAttention:
            return wxColour(230, 140, 20);
        case kTrayBusy:
            return wxColour(0, 142, 215);
        default:
            return wxColour(40, 160, 70);
    }
}

// Steady and not wall clock time, so that setting the system clock cannot join two separate clicks
// or part a double click.
std::int64_t MonotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The icon's activations of either kind of icon: each shows the window, and the second of a
// double click tells the handler so.
class Activations {
public:
    // The double-click interval is read from the desktop once, here, so a later change of the
    // setting does not reach this icon. The handler is kept by reference and has to outlive this
    // object.
    explicit Activations(const TrayIcon::Handler& handler)
        : m_handler(handler), m_clicks(DesktopDoubleClickMs()) {}

    // A double click sends the show command twice, once per activation, and then calls
    // doubleClicked, which may be left unset.
    void Activated() {
        const bool doubleClick = m_clicks.Activated(MonotonicMs());
        m_handler.command(kCommandShowWindow);
        if (doubleClick && m_handler.doubleClicked) {
            m_handler.doubleClicked();
        }
    }

private:
    const TrayIcon::Handler& m_handler;
    DoubleClick m_clicks;
};

// The desktop notifications of either kind of icon: one on screen at a time, a click on it
// reaching the handler with its kind.
class NoticeShower {
public:
    explicit NoticeShower(const TrayIcon::Handler& handler) : m_handler(handler) {}

    void Show(const Notice& given) {
        // Last gives back the shortened texts, as they went to the desktop. The count goes up for
        // kNoticeNone as well, which just takes the current notice down.
        const Notice notice = CutForDesktop(given);
        m_lastNotice = notice;
        ++m_noticesShown;
        if (m_notice) {
            m_notice->Close();
        }
        if (notice.kind == kNoticeNone) {
            m_notice.reset();
            return;
        }
        m_notice = std::make_unique<wxNotificationMessage>(
            notice.title, notice.message, nullptr,
            notice.icon == 2 ? wxICON_WARNING : wxICON_INFORMATION);
        const int kind = notice.kind;
        const TrayIcon::Handler& handler = m_handler;
        m_notice->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK,
                       [&handler, kind](wxCommandEvent&) { handler.noticeClicked(kind); });
        m_notice->Show(kNoticeTimeoutSeconds);
    }
    const Notice& Last() const { return m_lastNotice; }
    int Shown() const { return m_noticesShown; }

private:
    const TrayIcon::Handler& m_handler;
    std::unique_ptr<wxNotificationMessage> m_notice;
    Notice m_lastNotice;
    int m_noticesShown = 0;
};

class TaskBarTray final : public TrayIcon, public wxTaskBarIcon {
public:
    explicit TaskBarTray(Handler handler) : m_handler(std::move(handler)), m_animation(this) {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            m_frame = (m_frame + 1) % kAnimationFrames;
            Redraw();
        });
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) { m_handler.command(event.GetId()); });
        // The toolkit reports each click of a double click as one of its own.
        Bind(wxEVT_TASKBAR_LEFT_UP, [this](wxTaskBarIconEvent&) { m_activations.Activated(); });
    }
    ~TaskBarTray() override {
        m_animation.Stop();
        RemoveIcon();
    }

    void SetState(int state, const wxString& tooltip) override {
        // The installed check lets a call with unchanged values still put the icon into the tray
        // when it is not there.
        if (state == m_state && tooltip == m_tooltip && IsIconInstalled()) {
            return;
        }
        m_state = state;
        m_tooltip = tooltip;
        // The animation runs only while busy: an idle program wakes for nothing.
        if (state == kTrayBusy && !m_animation.IsRunning()) {
            // Started only when not yet running: tooltip updates during a backup would otherwise
            // restart the interval each time and could hold the sweep still.
            m_animation.Start(kAnimationMs);
        } else if (state != kTrayBusy) {
            m_animation.Stop();
            m_frame = 0;
        }
        Redraw();
    }
    int State() const override { return m_state; }
    wxString Tooltip() const override { return m_tooltip; }
    void ReloadIcons() override {
        // Setting an icon also installs it, so without this check a reload could put it in the
        // tray before the first SetState.
        if (IsIconInstalled()) {
            Redraw();
        }
    }

    void ShowNotice(const Notice& notice) override { m_notices.Show(notice); }
    const Notice& LastNotice() const override { return m_notices.Last(); }
    int NoticesShown() const override { return m_notices.Shown(); }
    const char* Kind() const override { return "xembed"; }

protected:
    wxMenu* CreatePopupMenu() override {
        // Called first, so that whatever menuOpening changes is already in the state the menu is
        // built from. The toolkit deletes the returned menu after showing it.
        if (m_handler.menuOpening) {
            m_handler.menuOpening();
        }
        return BuildTrayMenu(m_handler.menuState());
    }

private:
    void Redraw() {
        wxIcon icon;
        icon.CopyFromBitmap(DrawTrayIcon(m_state, m_frame));
        SetIcon(icon, m_tooltip);
    }

    // Declared before the two helpers, which hold references to it, so that it is destroyed after
    // them.
    Handler m_handler;
    NoticeShower m_notices{m_handler};
    Activations m_activations{m_handler};
    wxTimer m_animation;
    int m_state = -1;
    int m_frame = 0;
    wxString m_tooltip;
};

// A StatusNotifierItem: the desktop's panel draws it from the pictures this program writes
// into a folder of its own, and shows the menu it is given.
class NotifierItemTray final : public TrayIcon {
public:
    explicit NotifierItemTray(Handler handler) : m_handler(std::move(handler)) {
        // The order matters: the folder has to exist before the pictures are written, wxImage
        // needs a PNG handler before it can save them, and they should lie ready before the panel
        // learns of the item.
        MakeIconFolder();
        if (wxImage::FindHandler(wxBITMAP_TYPE_PNG) == nullptr) {
            wxImage::AddHandler(new wxPNGHandler);
        }
        WriteIcons();
        const std::string id = IconName(-1).utf8_string();
        m_indicator = app_indicator_new_with_path(id.c_str(), IconName(kTrayNormal).utf8_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                  m_iconFolder.utf8_str());
        app_indicator_set_attention_icon_full(m_indicator, IconName(kTrayAttention).utf8_str(), "");
        // The menu is set before the item becomes active, so that it appears complete. menuState
        // is thus called while Create is still running, before the owner holds the icon.
        PublishMenu(m_handler.menuState());
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_ACTIVE);
    }
    ~NotifierItemTray() override {
        // The signals go first, so that the root's callbacks no longer reach this object. The
        // menu's widgets are still alive here, since m_menu is destroyed after this body, and the
        // pictures go once the indicator has been let go.
        WatchRoot(nullptr);
        app_indicator_set_secondary_activate_target(m_indicator, nullptr);
        app_indicator_set_status(m_indicator, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(m_indicator);
        RemoveIconFolder();
    }

    void SetState(int state, const wxString& tooltip) override {
        if (state != m_state || tooltip != m_tooltip) {
            m_state = state;
            m_tooltip = tooltip;
            app_indicator_set_icon_full(m_indicator, IconName(state).utf8_str(),
                                        tooltip.utf8_str());
            app_indicator_set_title(m_indicator, tooltip.utf8_str());
            app_indicator_set_status(m_indicator, state == kTrayAttention
                                                      ? APP_INDICATOR_STATUS_ATTENTION
                                                      : APP_INDICATOR_STATUS_ACTIVE);
        }
        // The tooltip changes several times a second during a backup; the entries seldom.
        TrayMenuState menu = m_handler.menuState();
        // Checked even when state and tooltip are unchanged, so a caller whose menu state alone
        // has changed brings it out by calling SetState with the old values.
        if (m_menuStale || !(menu == m_published)) {
            PublishMenu(std::move(menu));
        }
    }
    int MenusPublished() const override { return m_menusPublished; }
    void ReloadIcons() override {
        WriteIcons();
        if (m_state >= 0) {
            // The panel reads a picture again when its name is set again.
            app_indicator_set_icon_full(m_indicator, IconName(m_state).utf8_str(),
                                        m_tooltip.utf8_str());
        }
    }
    int State() const override { return m_state; }
    wxString Tooltip() const override { return m_tooltip; }
    void ShowNotice(const Notice& notice) override { m_notices.Show(notice); }
    const Notice& LastNotice() const override { return m_notices.Last(); }
    int NoticesShown() const override { return m_notices.Shown(); }
    const char* Kind() const override { return "notifier-item"; }

private:
    // With a brand text of "Abc" the busy picture is "abcstat-busy". Other states give plain
    // "abcstat", which serves as the indicator's id and in the folder's name. Writing, showing and
    // removing the pictures go through here, so that the names agree.
    static wxString IconName(int state) {
        const wxString base = Branding::GetText(1004).Lower() + "stat";
        switch (state) {
            case kTrayAttention:
                return base + "-attention";
            case kTrayBusy:
                return base + "-busy";
            case kTrayNormal:
                return base + "-normal";
            default:
                return base;
        }
    }
    void WriteIcons() {
        // Without a folder of its own the panel shows its default picture: nothing is written
        // where another user could have placed a link.
        if (m_iconFolder.empty()) {
            return;
        }
        // This kind of icon is not animated: its busy picture is frame 2 alone, whose sweep starts
        // a quarter turn in.
        for (int state : {kTrayNormal, kTrayAttention, kTrayBusy}) {
            DrawTrayIcon(state, 2, 64)
                .ConvertToImage()
                .SaveFile(m_iconFolder + "/" + IconName(state) + ".png", wxBITMAP_TYPE_PNG);
        }
    }
    // A folder of this user's alone for the pictures: the panel reads them from there.
    void MakeIconFolder() {
        wxString runtime;
        wxGetEnv("XDG_RUNTIME_DIR", &runtime);
        std::string folder;
        // When this fails m_iconFolder stays empty, and WriteIcons then writes nothing. An unset
        // XDG_RUNTIME_DIR is passed on as an empty string.
        if (platform::createPrivateFolder(
                runtime.utf8_string(), wxFileName::GetTempDir().utf8_string(),
                (IconName(-1) + "-icons").utf8_string(), &folder, &m_iconFolderTemporary)) {
            m_iconFolder = wxString::FromUTF8(folder);
        }
    }
    // A folder made for this run only goes with it.
    void RemoveIconFolder() {
        if (!m_iconFolderTemporary) {
            return;
        }
        // wxRmdir needs an empty directory, so the pictures go first, under the names WriteIcons
        // gave them.
        for (int state : {kTrayNormal, kTrayAttention, kTrayBusy}) {
            wxRemoveFile(m_iconFolder + "/" + IconName(state) + ".png");
        }
        wxRmdir(m_iconFolder);
    }
    void PublishMenu(TrayMenuState state) {
        auto menu = std::unique_ptr<wxMenu>(BuildTrayMenu(state));
        m_published = std::move(state);
        m_menuStale = false;
        ++m_menusPublished;
        menu->Bind(wxEVT_MENU, [this](wxCommandEvent& event) {
            const int id = event.GetId();
            // The panel may have ticked a check entry already: what it shows is the state's
            // again at the next update, whatever the command did.
            m_menuStale = true;
            // After the menu's own handling: the command may rebuild the menu.
            wxTheApp->CallAfter([this, id] {
                if (id == kCommandShowWindow) {
                    m_activations.Activated();  // the entry, or the panel's activation
                } else {
                    m_handler.command(id);
                }
            });
        });
        app_indicator_set_menu(m_indicator, GTK_MENU(menu->m_menu));
        // The panel's secondary activation of the item (its middle click) shows the window
        // through the same entry.
        app_indicator_set_secondary_activate_target(
            m_indicator, menu->FindItem(kCommandShowWindow)->GetMenuItem());
        // This assignment frees the old menu, so it comes after the indicator and its secondary
        // target have been moved to the new one.
        m_menu = std::move(menu);
        // The panel asks for the menu's root when it opens the menu; a new menu has a new root.
        DbusmenuServer* server = nullptr;
        // g_object_get hands out a reference of its own for each object: the server's is dropped
        // at once, the root's passes to WatchRoot. Without a server the root stays null and the
        // old one is let go.
        g_object_get(m_indicator, "dbus-menu-server", &server, nullptr);
        DbusmenuMenuitem* root = nullptr;
        if (server != nullptr) {
            g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
            g_object_unref(server);
        }
        WatchRoot(root);
    }
    // Takes the reference `root` holds (null: watches none).
    void WatchRoot(DbusmenuMenuitem* root) {
        // Disconnecting by data drops both handlers at once and has to come before the unref,
        // which may free the item. This also works when root is the item already watched, since
        // the caller brings a fresh reference.
        if (m_root != nullptr) {
            g_signal_handlers_disconnect_by_data(m_root, this);
            g_object_unref(m_root);
        }
        m_root = root;
        if (root != nullptr) {
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                             G_CALLBACK(&NotifierItemTray::AboutToShow), this);
            g_signal_connect(root, DBUSMENU_MENUITEM_SIGNAL_EVENT,
                             G_CALLBACK(&NotifierItemTray::MenuEvent), this);
        }
    }
    // Panels ask "about to show", tell "opened", or both, for one opening; "closed" ends it.
    static gboolean AboutToShow(DbusmenuMenuitem*, gpointer self) {
        static_cast<NotifierItemTray*>(self)->MenuOpened();
        return FALSE;
    }
    static gboolean MenuEvent(DbusmenuMenuitem*, const gchar* name, GVariant*, guint,
                              gpointer self) {
        auto* tray = static_cast<NotifierItemTray*>(self);
        if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_OPENED) == 0) {
            tray->MenuOpened();
        } else if (g_strcmp0(name, DBUSMENU_MENUITEM_EVENT_CLOSED) == 0) {
            tray->m_menuOpen = false;
        }
        return FALSE;
    }
    void MenuOpened() {
        // A panel that sends both messages for one opening gets here twice; the flag lets
        // menuOpening run once until "closed" clears it.
        if (m_menuOpen) {
            return;
        }
        m_menuOpen = true;
        // After the panel has its answer: what the handler shows must not hold the menu back.
        wxTheApp->CallAfter([this, alive = std::weak_ptr<bool>(m_alive)] {
            // The icon may be gone before this runs, so the weak pointer is tested before
            // m_handler, which is reached through this, is touched.
            if (!alive.expired() && m_handler.menuOpening) {
                m_handler.menuOpening();
            }
        });
    }

    Handler m_handler;
    NoticeShower m_notices{m_handler};
    Activations m_activations{m_handler};
    AppIndicator* m_indicator = nullptr;
    std::unique_ptr<wxMenu> m_menu;
    TrayMenuState m_published;  // what m_menu shows
    int m_menusPublished = 0;
    bool m_menuStale = false;
    DbusmenuMenuitem* m_root = nullptr;
    bool m_menuOpen = false;
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);  // gone with the icon
    wxString m_iconFolder;
    bool m_iconFolderTemporary = false;
    int m_state = -1;
    wxString m_tooltip;
};

// Whether a panel that shows StatusNotifierItems is on the session bus.
bool NotifierWatcherPresent() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (bus == nullptr) {
        g_clear_error(&error);
        return false;
    }
    // Asks the bus itself whether the watcher's name is owned. The call blocks for up to 2000 ms;
    // an error or a timeout leaves the reply null and the answer false, and Create goes on to the
    // classic icon.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
        G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    bool present = false;
    if (reply != nullptr) {
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        present = owned != FALSE;
        g_variant_unref(reply);
    }
    g_clear_error(&error);
    g_object_unref(bus);
    return present;
}

}  // namespace

// With an interval of 400, clicks at 1000 and 1400 are a pair; at 1000 and 1401 they are not, and
// the later one becomes the first of a new pair. A completed pair is forgotten, so a third quick
// click counts as a first one again.
bool DoubleClick::Activated(std::int64_t nowMs) {
    if (m_first && nowMs - *m_first <= m_intervalMs) {
        m_first.reset();
        return true;
    }
    m_first = nowMs;
    return false;
}

Notice CutForDesktop(Notice notice) {
    notice.title.Truncate(63);
    notice.message.Truncate(255);
    return notice;
}

std::int64_t DesktopDoubleClickMs() {
    gint ms = 400;
    // Without a display GTK has no settings object, and the 400 stands, as it does for a setting
    // of zero or below.
    if (GtkSettings* settings = gtk_settings_get_default(); settings != nullptr) {
        g_object_get(settings, "gtk-double-click-time", &ms, nullptr);
    }
    return ms > 0 ? ms : 400;
}

// The notifier item is preferred where a watcher is found, else the classic icon where the toolkit
// has a tray. The caller has to expect null: the icon may not be allowed, or the desktop may offer
// neither.
std::unique_ptr<TrayIcon> TrayIcon::Create(Handler handler, bool allowed) {
    if (!allowed) {
        return nullptr;
    }
    if (NotifierWatcherPresent()) {
        return std::make_unique<NotifierItemTray>(std::move(handler));
    }
    if (wxTaskBarIcon::IsAvailable()) {
        return std::make_unique<TaskBarTray>(std::move(handler));
    }
    return nullptr;
}

// The caller owns the menu. History and restore stay in view greyed when unavailable, while
// optional entries are left out, so code that looks one up by its command has to allow for its
// absence.
wxMenu* BuildTrayMenu(const TrayMenuState& state) {
    auto* menu = new wxMenu;
    // Added whatever the state: PublishMenu relies on finding this entry to give the panel its
    // target for the secondary activation.
    menu->Append(kCommandShowWindow, BrandText(1109, "Show status"));
    menu->Append(kCommandHistory, BrandText(1043, "History..."))->Enable(state.configured);
    if (state.backedFiles) {
        menu->Append(kCommandBackedFiles, BrandText(20666, "Backed-up files..."));
    }
    menu->AppendSeparator();
    if (state.actionEnabled) {
        menu->Append(kCommandBackup, state.actionLabel);
    }
    menu->Append(kCommandRestore, BrandText(1044, "Restore"))->Enable(state.restoreEnabled);
    if (state.webRestore) {
        menu->Append(kCommandWebRestore, BrandText(20583, "Restore from the web..."));
    }
    menu->AppendSeparator();
    // The options: the view, the load, the suspension and the configuration program.
    auto* options = new wxMenu;
    options->AppendCheckItem(kCommandAdvancedView, BrandText(20655, "Advanced view"))
        ->Check(state.advancedView);
    // A negative throttle leaves the submenu out. A value such as 70 shows it with nothing ticked,
    // as a tick needs exactly 50, 80 or 100.
    if (state.throttle >= 0) {
        auto* throttle = new wxMenu;
        for (const auto& [command, percent, id] :
             {std::tuple{kCommandThrottle50, 50, 20657}, std::tuple{kCommandThrottle80, 80, 20658},
              std::tuple{kCommandThrottle100, 100, 20659}}) {
            throttle->AppendCheckItem(command, BrandText(id, wxString::Format("%d%%", percent)))
                ->Check(state.throttle == percent);
        }
        options->AppendSubMenu(throttle, BrandText(20656, "Backup speed"));
    }
    auto* suspend = options->AppendCheckItem(kCommandSuspend, BrandText(1111, "Suspend backups"));
    // Ticked from the state even when the entry is greyed, so that a suspension the user cannot
    // change here still shows.
    suspend->Check(state.suspended);
    suspend->Enable(state.suspendAllowed);
    options->AppendSeparator();
    options->Append(kCommandConfigure, BrandText(20660, "Settings..."));
    menu->AppendSubMenu(options, BrandText(20500, "Options"));
    if (state.webSharing) {
        menu->Append(kCommandWebSharing, BrandText(20290, "Web sharing..."));
    }
    if (!state.accountLink.empty()) {
        menu->Append(kCommandAccountLink, state.accountLink);
    }
    if (state.collectLog) {
        // Without brand texts this reads "Collect a log...": the inner text fills the outer one's
        // %1, and each has its own fallback.
        menu->Append(kCommandCollectLog,
                     FillText(BrandText(20289, "Collect %1..."), {BrandText(20320, "a log")}));
    }
    if (state.reconfigure) {
        menu->Append(kCommandReconfigure,
                     FillText(BrandText(1678, "Set up %1 again"), {BrandText(1002, "Backup")}));
    }
    menu->AppendSeparator();
    if (state.help) {
        menu->Append(kCommandHelp, BrandText(20108, "Help"));
    }
    if (!state.updateOffered.empty()) {
        menu->Append(kCommandDownloadUpdate,
                     FillText(BrandText(20569, "Update %1"), {BrandText(1002, "Backup")}));
    }
    menu->Append(kCommandAbout, BrandText(1112, "About..."));
    if (state.exit) {
        menu->Append(kCommandExit, "E&xit");
    }
    return menu;
}

wxIconBundle AppIcons() {
    wxIconBundle icons;
    const auto file = Branding::GetImageFile(2000);
    // A readable brand picture makes a bundle of that one picture. Otherwise the normal tray icon
    // is drawn at three sizes, so that the desktop has a choice.
    if (!file.empty()) {
        wxLogNull quiet;  // a missing or broken picture gives the drawn ones
        wxImage image;
        if (image.LoadFile(wxString::FromUTF8(file.string()))) {
            wxIcon icon;
            icon.CopyFromBitmap(wxBitmap(image));
            icons.AddIcon(icon);
            return icons;
        }
    }
    for (int size : {16, 32, 48}) {
        wxIcon icon;
        icon.CopyFromBitmap(DrawTrayIcon(kTrayNormal, 0, size));
        icons.AddIcon(icon);
    }
    return icons;
}

wxBitmap DrawTrayIcon(int state, int frame, int size) {
    wxBitmap bitmap(size, size, 32);
    bitmap.UseAlpha();
    {
        // The inner block ends before the return, so that the graphics context and then the DC are
        // gone and the bitmap is no longer selected when the caller uses it.
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxTRANSPARENT_BRUSH);
        dc.Clear();
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        if (gc) {
            // Leaves a pixel at the edge for the outline: size 16 gives radius 7 and a disc from 1
            // to 15.
            const double radius = size / 2.0 - 1;
            gc->SetPen(wxPen(StateColour(state).ChangeLightness(70), 1));
            gc->SetBrush(wxBrush(StateColour(state)));
            gc->DrawEllipse(1, 1, 2 * radius, 2 * radius);
            gc->SetPen(wxPen(*wxWHITE, std::max(2, size / 10)));
            if (state == kTrayBusy) {
                // A sweep that turns with the frame.
                const double start = frame * 2 * M_PI / kAnimationFrames;
                wxGraphicsPath arc = gc->CreatePath();
                // The arc covers three quarters of a circle, and the open quarter makes the
                // turning visible. Frame 2 starts it at half pi.
                arc.AddArc(size / 2.0, size / 2.0, radius * 0.55, start, start + 1.5 * M_PI, true);
                gc->StrokePath(arc);
            } else if (state == kTrayAttention) {
                gc->StrokeLine(size / 2.0, size * 0.22, size / 2.0, size * 0.6);
                gc->StrokeLine(size / 2.0, size * 0.72, size / 2.0, size * 0.78);
            } else {
                wxPoint2DDouble tick[] = {{size * 0.28, size * 0.52},
                                          {size * 0.44, size * 0.68},
                                          {size * 0.72, size * 0.34}};
                gc->StrokeLines(3, tick);
            }
        }
    }
    return bitmap;
}

}  // namespace brelloc::stat
