// The dialog that follows one restore request while the service carries it out: the file being
// restored, a gauge of the bytes, and the end with its result. The service's progress messages
// carry no request id, so they only drive the gauge; the end is the request's own row in
// state.dat getting its end time (read on a worker, never on the GUI thread).
//
// The dialog listens to the application's pipe events while it lives and stops listening
// when it is closed, so no event reaches a dialog that is gone. Cancel asks the service to end
// this request, by its id (QM_FINISH_RESTORE), running or waiting, and the dialog goes once its
// end is recorded: what the request made (a verification's folder) is then no longer written.
//
// GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <wx/dialog.h>
#include <wx/string.h>
#include <wx/timer.h>

#include "gui/storeworker/store_worker.h"

class wxGauge;
class wxPipeMessageEvent;
class wxStaticText;
class wxButton;

namespace brelloc::pipe {
class PipeMessage;
class PipeMessageBase;
}  // namespace brelloc::pipe

namespace brelloc::conf {

class RestoreProgressDialog : public wxDialog {
public:
    using Sender = std::function<bool(const pipe::PipeMessageBase&)>;
    // Hears once of the end: the request's result, or kClosedEarly when the dialog was closed
    // before the request ended.
    using OnEnd = std::function<void(int result)>;
    static constexpr int kClosedEarly = -9;
    RestoreProgressDialog(wxWindow* parent, std::int64_t restoreId, Sender send,
                          const wxString& title = "Restoring files",
                          const wxString& heading = "Your files are being restored.",
                          OnEnd onEnd = {});
    ~RestoreProgressDialog() override;

    bool Finished() const { return m_finished; }
    // Cancel was pressed: the dialog waits for the service to record the request's end.
    bool Cancelling() const { return m_cancelling; }
    // The request's result once finished (0: every file restored).
    int Result() const { return m_result; }
    std::int64_t RestoreId() const { return m_restoreId; }
    wxButton* CloseButton() const { return m_close; }

    // Bytes shown on a gauge of kGaugeRange steps; a total of 0 or bytes past it stay in range.
    static int GaugeValue(std::uint64_t done, std::uint64_t total);
    static constexpr int kGaugeRange = 1000;
    // Moves the bytes `done` and the `total` as the service's message `m` says: the bytes of a
    // report add up (a taken-back amount comes as its two's complement), a size change adds to
    // the total, a restore's start counts from 0. False for a message that moves neither.
    static bool Count(const pipe::PipeMessage& m, std::uint64_t& done, std::uint64_t& total);

private:
    void OnPipeMessage(wxPipeMessageEvent& event);
    void OnPoll(wxTimerEvent& event);
    void CheckStatus();
    void OnClose(wxCommandEvent& event);
    void Finish(int result);
    // Stops listening, tells the owner `result` unless it was told, and goes.
    void Leave(int result);
    void ShowBytes();

    std::int64_t m_restoreId;
    Sender m_send;
    OnEnd m_onEnd;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    bool m_finished = false;
    bool m_checking = false;
    bool m_cancelling = false;
    int m_result = -1;
    wxStaticText* m_heading;
    wxStaticText* m_file;
    wxStaticText* m_bytes;
    wxGauge* m_gauge;
    wxButton* m_close;
    wxTimer m_poll;
    gui::StoreWorker m_worker;
};

}  // namespace brelloc::conf
