#include "stat/tray/tray_icon.h"

#include <wx/bitmap.h>
#include <wx/dcmemory.h>
#include <wx/graphics.h>
#include <wx/icon.h>
#include <wx/menu.h>
#include <wx/notifmsg.h>
#include <wx/taskbar.h>
#include <wx/timer.h>

#include <algorithm>
#include <cmath>

#include "service/branding/branding.h"

namespace brelloc::stat {

namespace {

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

class TaskBarTray final : public TrayIcon, public wxTaskBarIcon {
public:
    explicit TaskBarTray(Handler handler) : m_handler(std::move(handler)), m_animation(this) {
        Bind(wxEVT_TIMER, [this](wxTimerEvent&) {
            m_frame = (m_frame + 1) % kAnimationFrames;
            Redraw();
        });
        Bind(wxEVT_MENU, [this](wxCommandEvent& event) { m_handler.command(event.GetId()); });
        Bind(wxEVT_TASKBAR_LEFT_UP,
             [this](wxTaskBarIconEvent&) { m_handler.command(kCommandShowWindow); });
    }
    ~TaskBarTray() override {
        m_animation.Stop();
        RemoveIcon();
    }

    void SetState(int state, const wxString& tooltip) override {
        if (state == m_state && tooltip == m_tooltip && IsIconInstalled()) {
            return;
        }
        m_state = state;
        m_tooltip = tooltip;
        // The animation runs only while busy: an idle program wakes for nothing.
        if (state == kTrayBusy && !m_animation.IsRunning()) {
            m_animation.Start(kAnimationMs);
        } else if (state != kTrayBusy) {
            m_animation.Stop();
            m_frame = 0;
        }
        Redraw();
    }
    int State() const override { return m_state; }
    wxString Tooltip() const override { return m_tooltip; }

    void ShowNotice(const Notice& notice) override {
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
        m_notice->Bind(wxEVT_NOTIFICATION_MESSAGE_CLICK,
                       [this, kind](wxCommandEvent&) { m_handler.noticeClicked(kind); });
        m_notice->Show(kNoticeTimeoutSeconds);
    }

    const Notice& LastNotice() const override { return m_lastNotice; }
    int NoticesShown() const override { return m_noticesShown; }

protected:
    wxMenu* CreatePopupMenu() override { return BuildTrayMenu(m_handler.menuState()); }

private:
    void Redraw() {
        wxIcon icon;
        icon.CopyFromBitmap(DrawTrayIcon(m_state, m_frame));
        SetIcon(icon, m_tooltip);
    }

    Handler m_handler;
    wxTimer m_animation;
    int m_state = -1;
    int m_frame = 0;
    wxString m_tooltip;
    std::unique_ptr<wxNotificationMessage> m_notice;
    Notice m_lastNotice;
    int m_noticesShown = 0;
};

}  // namespace

std::unique_ptr<TrayIcon> TrayIcon::Create(Handler handler, bool allowed) {
    if (!allowed || !wxTaskBarIcon::IsAvailable()) {
        return nullptr;
    }
    return std::make_unique<TaskBarTray>(std::move(handler));
}

wxMenu* BuildTrayMenu(const TrayMenuState& state) {
    auto* menu = new wxMenu;
    menu->Append(kCommandBackup, state.actionLabel)->Enable(state.actionEnabled);
    menu->Append(kCommandRestore, "Restore files...");
    menu->AppendSeparator();
    menu->Append(kCommandShowWindow, "Show status");
    menu->Append(kCommandBackedFiles, "Backed-up files...");
    menu->Append(kCommandHistory, "History...");
    menu->Append(kCommandConfigure, "Settings...");
    if (state.suspendAllowed) {
        menu->AppendCheckItem(kCommandSuspend, "Suspend backups")->Check(state.suspended);
    }
    menu->AppendSeparator();
    if (!state.updateOffered.empty()) {
        menu->Append(kCommandDownloadUpdate, "Download version " + state.updateOffered);
    }
    menu->Append(kCommandAbout, "About...");
    menu->Append(kCommandExit, "Exit");
    return menu;
}

wxBitmap DrawTrayIcon(int state, int frame, int size) {
    wxBitmap bitmap(size, size, 32);
    bitmap.UseAlpha();
    {
        wxMemoryDC dc(bitmap);
        dc.SetBackground(*wxTRANSPARENT_BRUSH);
        dc.Clear();
        std::unique_ptr<wxGraphicsContext> gc(wxGraphicsContext::Create(dc));
        if (gc) {
            const double radius = size / 2.0 - 1;
            gc->SetPen(wxPen(StateColour(state).ChangeLightness(70), 1));
            gc->SetBrush(wxBrush(StateColour(state)));
            gc->DrawEllipse(1, 1, 2 * radius, 2 * radius);
            gc->SetPen(wxPen(*wxWHITE, std::max(2, size / 10)));
            if (state == kTrayBusy) {
                // A sweep that turns with the frame.
                const double start = frame * 2 * M_PI / kAnimationFrames;
                wxGraphicsPath arc = gc->CreatePath();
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
