// The configuration program's main window: the tabbed view (Welcome, Sets, Files, Options,
// History, Restore), and the status bar that follows the service (a line of text, the busy
// animation and the progress gauge). The tabs' contents belong to their own folders.
#pragma once

#include <wx/frame.h>

#include <memory>

#include "conf/app/status_view.h"
#include "conf/startup/switches.h"

namespace brelloc::conf {

class BusyAnimation;
class ClosingGuard;
class SegmentedGauge;
class TabbedView;

class MainFrame : public wxFrame {
public:
    MainFrame(const wxString& title, TabId startTab);
    ~MainFrame() override;

    void SelectTab(TabId tab);
    TabId CurrentTab() const;
    void ShowStatus(const StatusView& view);

    TabbedView& Tabs() { return *m_tabs; }
    SegmentedGauge& Gauge() { return *m_gauge; }
    BusyAnimation& Busy() { return *m_busy; }
    const StatusView& Shown() const { return m_shown; }
    ClosingGuard& Closing() { return *m_closing; }

private:
    void PlaceStatusControls();

    TabbedView* m_tabs;
    BusyAnimation* m_busy;
    SegmentedGauge* m_gauge;
    StatusView m_shown;
    std::unique_ptr<ClosingGuard> m_closing;  // asks before unsaved changes go
};

}  // namespace brelloc::conf
