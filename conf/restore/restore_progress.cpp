#include "conf/restore/restore_progress.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <wx/app.h>
#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "gui/format/display_format.h"
#include "service/db/restore_queue.h"
#include "service/pipe/pipe_events.h"

namespace brelloc::conf {

using pipe::PipeMessageId;

namespace {

constexpr int kPollMs = 500;
// The result shown for a request that left the queue without an end: no result the service
// records.
constexpr int kRequestGone = std::numeric_limits<int>::min();

}  // namespace

int RestoreProgressDialog::GaugeValue(std::uint64_t done, std::uint64_t total) {
    if (total == 0) {
        return 0;
    }
    const long double share = static_cast<long double>(std::min(done, total)) / total;
    return static_cast<int>(share * kGaugeRange);
}

RestoreProgressDialog::RestoreProgressDialog(wxWindow* parent, std::int64_t restoreId, Sender send,
                                             const wxString& title, const wxString& heading,
                                             OnEnd onEnd)
    : wxDialog(parent, wxID_ANY, title, wxDefaultPosition, wxDefaultSize, wxDEFAULT_DIALOG_STYLE,
               "dialog"),
      m_restoreId(restoreId),
      m_send(std::move(send)),
      m_onEnd(std::move(onEnd)),
      m_poll(this) {
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    m_heading = new wxStaticText(this, wxID_ANY, heading);
    sizer->Add(m_heading, 0, wxALL, 10);
    m_file = new wxStaticText(this, wxID_ANY, "Waiting for the backup service", wxDefaultPosition,
                              wxSize(420, -1), wxST_ELLIPSIZE_MIDDLE | wxST_NO_AUTORESIZE);
    sizer->Add(m_file, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    m_gauge = new wxGauge(this, wxID_ANY, kGaugeRange, wxDefaultPosition, wxSize(420, -1),
                          wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "gauge");
    sizer->Add(m_gauge, 0, wxALL | wxEXPAND, 10);
    m_bytes = new wxStaticText(this, wxID_ANY, wxEmptyString);
    sizer->Add(m_bytes, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    m_close = new wxButton(this, wxID_CANCEL, "Cancel");
    sizer->Add(m_close, 0, wxALL | wxALIGN_RIGHT, 10);
    SetSizerAndFit(sizer);
    m_close->Bind(wxEVT_BUTTON, &RestoreProgressDialog::OnClose, this);
    Bind(wxEVT_TIMER, &RestoreProgressDialog::OnPoll, this);
    wxTheApp->Bind(wxEVT_PIPE_MESSAGE, &RestoreProgressDialog::OnPipeMessage, this);
    m_poll.Start(kPollMs);
}

RestoreProgressDialog::~RestoreProgressDialog() {
    m_poll.Stop();
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &RestoreProgressDialog::OnPipeMessage, this);
    m_worker.Stop();
}

void RestoreProgressDialog::OnPipeMessage(wxPipeMessageEvent& event) {
    event.Skip();
    const pipe::PipeMessage* m = event.GetMessage();
    if (m == nullptr || m_finished) {
        return;
    }
    switch (m->id) {
        case PipeMessageId::QM_RESTORE_FILE:
            m_file->SetLabel(m->text);
            return;
        case PipeMessageId::QM_FINISH_RESTORE_FILE:
            m_file->SetLabel(wxString());
            return;
        case PipeMessageId::QM_FINISH_RESTORE:
            CheckStatus();
            return;
        default:
            if (Count(*m, m_done, m_total)) {
                ShowBytes();
            }
    }
}

bool RestoreProgressDialog::Count(const pipe::PipeMessage& m, std::uint64_t& done,
                                  std::uint64_t& total) {
    switch (m.id) {
        case PipeMessageId::QM_BEGIN_RESTORE:
            done = 0;
            return true;
        case PipeMessageId::QM_RESTORE_SIZE:
            total = m.value;
            return true;
        case PipeMessageId::QM_CHANGE_RESTORE_SIZE:
            total += m.value;
            return true;
        case PipeMessageId::QM_RESTORE_DATA_PROCESSED:
            if (static_cast<std::int64_t>(m.value) >= 0) {
                done += m.value;
            } else {
                // Taken back: never below 0, when the dialog missed what was first counted.
                done -= std::min(done, 0 - m.value);
            }
            return true;
        default:
            return false;
    }
}

void RestoreProgressDialog::ShowBytes() {
    m_gauge->SetValue(GaugeValue(m_done, m_total));
    m_bytes->SetLabel(
        m_total == 0 ? wxString()
                     : gui::FormatByteSize(static_cast<std::int64_t>(std::min(m_done, m_total))) +
                           " of " + gui::FormatByteSize(static_cast<std::int64_t>(m_total)));
}

void RestoreProgressDialog::OnPoll(wxTimerEvent&) {
    CheckStatus();
}

void RestoreProgressDialog::CheckStatus() {
    if (m_finished || m_checking) {
        return;
    }
    m_checking = true;
    const std::int64_t id = m_restoreId;
    m_worker.Post([this, id] {
        int result = -1;
        RestoreQueue::RestoreStatus status = RestoreQueue::RestoreStatus::Unreadable;
        {
            RestoreQueue queue;
            status = queue.ReadRestoreStatus(id, result);
        }
        CallAfter([this, status, result] {
            m_checking = false;
            if (status == RestoreQueue::RestoreStatus::Ended) {
                Finish(result);
            } else if (status == RestoreQueue::RestoreStatus::Missing) {
                // Gone from the queue (cleared or never written): nothing will end it.
                Finish(kRequestGone);
            }
        });
    });
}

void RestoreProgressDialog::Finish(int result) {
    m_finished = true;
    m_result = result;
    m_poll.Stop();
    if (m_cancelling) {
        // Cancelled and now over: nothing of the request runs any more, so its owner may clear
        // what it made for it.
        Leave(kClosedEarly);
        return;
    }
    m_heading->SetLabel("The restore has ended.");
    if (result == 0) {
        m_file->SetLabel("The files were restored.");
        m_done = m_total;
    } else if (result == kRequestGone) {
        m_file->SetLabel("The restore request is no longer in the queue.");
    } else {
        m_file->SetLabel(wxString::Format("The restore ended with error %d.", result));
    }
    ShowBytes();
    if (result == 0) {
        m_gauge->SetValue(kGaugeRange);  // whole, though no size was heard
    }
    m_close->SetLabel("Close");
    if (OnEnd onEnd = std::exchange(m_onEnd, nullptr)) {
        onEnd(result);
    }
}

void RestoreProgressDialog::OnClose(wxCommandEvent&) {
    if (m_finished || !m_send) {
        Leave(kClosedEarly);
        return;
    }
    if (m_cancelling) {
        return;
    }
    // This request only, by its id: another restore, whoever asked for it, goes on.
    if (!m_send(pipe::PipeMessage(PipeMessageId::QM_FINISH_RESTORE,
                                  static_cast<std::uint64_t>(m_restoreId)))) {
        // No service to stop it: the request must not start unseen when the service comes. (A
        // rare way, and one short write: done here, as the dialog goes.)
        RestoreQueue().EndWaitingRequest(m_restoreId, kClosedEarly);
        Leave(kClosedEarly);
        return;
    }
    // Over once the service has recorded its end: until then the request may still write.
    m_cancelling = true;
    m_close->Disable();
    m_heading->SetLabel("Cancelling the restore...");
    m_poll.Start(kPollMs);
}

void RestoreProgressDialog::Leave(int result) {
    // Closed: the service's later messages are no longer ours.
    wxTheApp->Unbind(wxEVT_PIPE_MESSAGE, &RestoreProgressDialog::OnPipeMessage, this);
    m_poll.Stop();
    if (OnEnd onEnd = std::exchange(m_onEnd, nullptr)) {
        onEnd(result);
    }
    Destroy();
}

}  // namespace brelloc::conf
