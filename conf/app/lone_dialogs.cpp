// The configuration program started for one dialog by another program: "/proxydialog" (the
// proxy settings, from an error that names the proxy) and "/seedselect" ["/startbackup"] (the
// seeding disks, from the status program). No main window, no single instance: the dialog runs
// beside a main window that may be open.
#include <memory>

#include <wx/log.h>
#include <wx/timer.h>

#include "conf/app/conf_app.h"
#include "conf/options/options_model.h"
#include "conf/options/proxy_dialog.h"
#include "conf/seeding/seed_dialogs.h"
#include "conf/wizard/alert_box.h"
#include "gui/serviceclient/service_client.h"
#include "service/pipe/pipe_message.h"

namespace brelloc::conf {

namespace {

// How long a password handed to the service waits for its answer before the program ends
// all the same (and says so).
constexpr int kProxyAnswerWaitMs = 10000;

void TellProxyNotSaved(const std::vector<wxString>& failed) {
    wxString text = "The proxy settings were not all saved:\n";
    for (const wxString& failure : failed) {
        text += "\n" + failure;
    }
    Ask(nullptr, "Proxy settings", text, AlertBox::Icon::Error, AlertBox::Buttons::Ok);
}

}  // namespace

bool ConfApp::RunLoneDialog() {
    wxInitAllImageHandlers();
    // Both dialogs reach the service: the proxy's password goes through it, the seeding disks
    // are its to take.
    StartServiceClient();
    const bool keepRunning = m_switches.proxyDialog ? EditProxyAlone() : SelectSeedDisksAlone();
    if (!keepRunning) {
        m_client->Stop();
    }
    return keepRunning;
}

bool ConfApp::EditProxyAlone() {
    auto proxy = std::make_unique<ProxyOptions>();
    proxy->Load();
    auto send = [this](const pipe::PipeMessageBase& message) { return SendPipeMessage(message); };
    SaveReport report;
    // The caller's window is not the dialog's parent: a window of another process cannot
    // own a GTK dialog.
    ProxyDialog dialog(nullptr, *proxy, [&] { proxy->Save(send, report); });
    SetTopWindow(&dialog);
    const int end = dialog.ShowModal();
    SetTopWindow(nullptr);
    if (end != wxID_OK) {
        return false;
    }
    if (!report.ok()) {
        TellProxyNotSaved(report.failed);
        return false;
    }
    if (!proxy->PasswordPending()) {
        return false;
    }
    // The password is the service's to store: the program ends once it answered.
    m_loneProxy = std::move(proxy);
    Bind(
        wxEVT_TIMER,
        [this](wxTimerEvent&) {
            EndProxyWait({"proxy password: the backup service did not answer"});
        },
        m_proxyWait.GetId());
    m_proxyWait.StartOnce(kProxyAnswerWaitMs);
    return true;
}

void ConfApp::TakeProxyAnswer(const pipe::PipeMessage& message) {
    if (message.id != pipe::PipeMessageId::QM_REQUEST_RESULT || !m_loneProxy->PasswordPending()) {
        return;
    }
    SaveReport answer;
    m_loneProxy->OnRequestResult(static_cast<std::uint32_t>(message.value), message.int1, answer);
    if (!m_loneProxy->PasswordPending()) {
        EndProxyWait(answer.failed);
    }
}

void ConfApp::EndProxyWait(const std::vector<wxString>& failed) {
    if (!m_loneProxy) {
        return;
    }
    m_proxyWait.Stop();
    m_loneProxy.reset();
    if (!failed.empty()) {
        TellProxyNotSaved(failed);
    }
    Quit();
}

bool ConfApp::SelectSeedDisksAlone() {
    SeedSelectDialog dialog(
        [this](const pipe::PipeMessageBase& message) { return SendPipeMessage(message); });
    SetTopWindow(&dialog);
    const int end = dialog.ShowModal();
    SetTopWindow(nullptr);
    // 0: a backup started meanwhile, and a second start is not asked for.
    if (end != wxID_OK || !m_switches.startBackup) {
        return false;
    }
    return StartBackupThenEnd();
}

}  // namespace brelloc::conf
