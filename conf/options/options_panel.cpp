#include "conf/options/options_panel.h"

#include <wx/button.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "conf/controls/tabbed_view.h"
#include "conf/options/bandwidth_measure.h"
#include "conf/options/error_dialog.h"
#include "conf/options/option_pages.h"
#include "conf/options/pipe_listener.h"
#include "conf/options/proxy_dialog.h"
#include "conf/options/share_check_dialog.h"
#include "service/pipe/pipe_message.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

OptionsPanel::OptionsPanel(wxWindow* parent, PipeSender send)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL, "options"),
      m_send(std::move(send)) {
    SetBackgroundColour(*wxWHITE);
    m_model.Load();
    const auto changed = [this] { OnChanged(); };
    m_pages = new TabbedView(this, 5, 100);
    m_schedule = new SchedulePage(m_pages, m_model, changed);
    m_performance = new PerformancePage(m_pages, m_model, changed, [this] { OpenBandwidthTest(); });
    m_localBackup = new LocalBackupPage(m_pages, m_model, changed);
    m_networks = new NetworksPage(
        m_pages, [this] { OpenProxyDialog(); }, [this] { OpenShareCheck(); });
    m_preferences = new PreferencesPage(m_pages, m_model, changed);
    m_pages->AddPage(kSchedulePage, "Schedule", m_schedule, "When backups run");
    m_pages->AddPage(kPerformancePage, "Performance", m_performance,
                     "How much of the network backups take");
    if (OptionsSettings::GetShowLocalBackup()) {
        m_pages->AddPage(kLocalBackupPage, "Local backup", m_localBackup,
                         "A copy of your backups on this computer");
    } else {
        m_localBackup->Hide();
    }
    m_pages->AddPage(kNetworksPage, "Networks", m_networks, "Networks and the proxy");
    m_pages->AddPage(kPreferencesPage, "Preferences", m_preferences, "How the program behaves");

    m_save = new wxButton(this, wxID_SAVE, "Save", wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "save");
    m_undo = new wxButton(this, wxID_UNDO, "Undo changes", wxDefaultPosition, wxDefaultSize, 0,
                          wxDefaultValidator, "undo");
    m_status = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                wxST_ELLIPSIZE_END, "status");
    auto* bottom = new wxBoxSizer(wxHORIZONTAL);
    bottom->Add(m_status, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    bottom->Add(m_undo, 0, wxRIGHT, 6);
    bottom->Add(m_save);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_pages, 1, wxEXPAND | wxALL, 10);
    sizer->Add(bottom, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    SetSizer(sizer);
    m_save->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Apply(); });
    m_undo->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Revert(); });
    const int stored = OptionsSettings::Section() != nullptr
                           ? OptionsSettings::Section()->GetInt("optionspaneltab", 0, true)
                           : 0;
    m_pages->SelectTab(stored);
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); });
    OnChanged();
}

OptionsPanel::~OptionsPanel() = default;

SaveReport OptionsPanel::Apply() {
    SaveReport report = m_model.Save(m_send);
    m_failed = report.failed;
    ShowReport(report);
    return report;
}

void OptionsPanel::Revert() {
    m_model.Revert();
    m_schedule->ShowModel();
    m_performance->ShowModel();
    m_localBackup->ShowModel();
    m_preferences->ShowModel();
    m_failed.clear();
    OnChanged();
}

template <class Dialog, class Make>
Dialog* OptionsPanel::OpenDialog(Dialog*& slot, bool modal, Make make) {
    if (slot != nullptr) {
        slot->Destroy();
    }
    slot = make();
    if (modal) {
        slot->ShowModal();
        slot->Destroy();
        slot = nullptr;
        return nullptr;
    }
    slot->Show();
    return slot;
}

ProxyDialog* OptionsPanel::OpenProxyDialog(bool modal) {
    return OpenDialog(m_proxyDialog, modal, [this] {
        return new ProxyDialog(this, m_model.proxy, [this] {
            // The proxy's values are saved with the dialog's OK, the password sent with them.
            SaveReport report;
            m_model.proxy.Save(m_send, report);
            m_failed = report.failed;
            ShowReport(report);
        });
    });
}

BandwidthTestDialog* OptionsPanel::OpenBandwidthTest(bool modal) {
    return OpenDialog(m_bandwidthDialog, modal, [this] {
        return new BandwidthTestDialog(this, m_send,
                                       [this](std::int32_t code) { OpenErrorDialog(code); });
    });
}

ErrorDialog* OptionsPanel::OpenErrorDialog(std::int32_t code, bool modal) {
    return OpenDialog(m_errorDialog, modal, [this, code] {
        std::function<void()> openProxy;
        if (!m_model.proxy.type.Locked()) {
            openProxy = [this] { OpenProxyDialog(); };
        }
        return new ErrorDialog(this, code, std::move(openProxy));
    });
}

ShareCheckDialog* OptionsPanel::OpenShareCheck(bool modal) {
    return OpenDialog(m_shareDialog, modal, [this] { return new ShareCheckDialog(this, m_send); });
}

wxString OptionsPanel::StatusText() const {
    return m_status->GetLabel();
}

void OptionsPanel::OnChanged() {
    const bool modified = m_model.IsModified();
    m_save->Enable(modified);
    m_undo->Enable(modified);
    ShowReport(SaveReport{m_failed, {}});
}

void OptionsPanel::ShowReport(const SaveReport& report) {
    wxString text;
    if (!report.failed.empty()) {
        text = "Not saved: ";
        for (std::size_t i = 0; i < report.failed.size(); ++i) {
            text += (i == 0 ? "" : ", ") + report.failed[i];
        }
        m_status->SetForegroundColour(wxColour(176, 0, 0));
    } else if (m_model.AwaitingResults()) {
        text = "Saving...";
        m_status->SetForegroundColour(*wxBLACK);
    } else if (m_model.IsModified()) {
        text = "You have unsaved changes.";
        m_status->SetForegroundColour(*wxBLACK);
    } else {
        text = "All changes are saved.";
        m_status->SetForegroundColour(wxColour(0, 110, 0));
    }
    m_status->SetLabel(text);
    m_save->Enable(m_model.IsModified());
    m_undo->Enable(m_model.IsModified());
    Layout();
}

void OptionsPanel::OnPipeMessage(const pipe::PipeMessage& message) {
    if (message.id != pipe::PipeMessageId::QM_REQUEST_RESULT || !m_model.AwaitingResults()) {
        return;
    }
    SaveReport report;
    m_model.OnRequestResult(static_cast<std::uint32_t>(message.value), message.int1, report);
    m_failed.insert(m_failed.end(), report.failed.begin(), report.failed.end());
    ShowReport(SaveReport{m_failed, {}});
}

}  // namespace brelloc::conf
