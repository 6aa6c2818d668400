/*
 * Turns the service's pipe messages into the state of one upload test and shows it in a dialog. A
 * click makes the run pending and sends the start request; the start, progress and finish messages
 * then come through the listener into Apply, and ShowRun redraws the controls from the run. That
 * run is the shared state: pending or running, or ended with a result code, and a new request or
 * start message resets it whole. The first end counts, be it a finish message, a refusal or a lost
 * connection.
 */
#include "conf/options/bandwidth_measure.h"

#include <wx/button.h>
#include <wx/gauge.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include <algorithm>

#include "conf/options/pipe_listener.h"
#include "gui/format/display_format.h"
#include "service/pipe/pipe_message.h"
#include "service/pipe/pipe_server.h"
#include "service/settings/optionssettings.h"

namespace brelloc::conf {

namespace {

using pipe::PipeMessageId;

// 15000, 64800 and 86400 seconds of a day, in bytes for a rate in bits.
constexpr std::int64_t kLowFactor = 15000 / 8;
constexpr std::int64_t kHighFactor = 64800 / 8;
constexpr std::int64_t kCapHighSeconds = 86400 / 8;

}  // namespace

// Returns true for the test's message ids even when the message changes nothing, and false for
// other ids. The time comes in as an argument, so the result does not depend on when the call
// runs.
bool BandwidthTestRun::Apply(const pipe::PipeMessage& message, Clock::time_point now) {
    switch (message.id) {
        case PipeMessageId::QM_START_BANDWIDTH_TEST:
            *this = BandwidthTestRun();
            // The reset above also drops the pending flag, so a start answer that arrives after
            // this is ignored. No request is needed first: a start message alone begins a run.
            m_running = true;
            m_total = message.value;
            m_began = now;
            return true;
        case PipeMessageId::QM_BANDWIDTH_TEST_PROGRESS:
            // The value is an increment, not a running total: two messages of 600000 make 1200000.
            // Bytes told before the start message are not counted, even while a request is
            // pending.
            if (m_running) {
                m_done += message.value;
            }
            return true;
        case PipeMessageId::QM_FINISH_BANDWIDTH_TEST:
            if (!Running()) {
                return true;  // another client's test, already over for this one
            }
            // A pending run can end here too, without a start message; it has no bytes then, so
            // its rate stays 0.
            m_running = false;
            m_pending = false;
            m_ended = now;
            // int1 holds the code unsigned; the cast brings back negative ones such as
            // kTestCancelled, where 0xfffffff7 becomes -9.
            m_result = static_cast<std::int32_t>(message.int1);
            return true;
        case PipeMessageId::QM_REQUEST_RESULT:
            // `value` names the request being answered. Only the refusal of a pending start ends
            // the run: 0 is acceptance, and after kJobBusy the run stays pending and follows the
            // test already under way.
            if (message.value == pipe::toU32(PipeMessageId::QM_START_BANDWIDTH_TEST) && m_pending &&
                message.int1 != 0 && message.int1 != pipe::kJobBusy) {
                Failed(static_cast<std::int32_t>(message.int1));
            }
            return true;
        default:
            return false;
    }
}

void BandwidthTestRun::Failed(std::int32_t code) {
    // Keeps the first result: a failure told after the end does not replace the code already
    // stored.
    if (!Running()) {
        return;
    }
    m_pending = false;
    m_running = false;
    m_result = code;
}

int BandwidthTestRun::Percent() const {
    // The total is 0 until the start message, so a pending run would otherwise divide by zero.
    if (m_total == 0) {
        return 0;
    }
    // 600000 of 1000000 gives 60; 1200000 of 1000000 would give 120 and is held at 100, the
    // gauge's range.
    return static_cast<int>(std::min<std::uint64_t>(m_done * 100 / m_total, 100));
}

std::int64_t BandwidthTestRun::BitsPerSecond() const {
    const double seconds = std::chrono::duration<double>(m_ended - m_began).count();
    // Result() is also 0 for a run that has not ended, so Ended() must be asked too. Seconds must
    // be above 0 for the division below, which fails when start and finish carry the same time.
    if (Result() != 0 || !Ended() || seconds <= 0 || m_done == 0) {
        return 0;
    }
    // 1200000 bytes in 1.5 seconds: 1200000 * 8 / 1.5 = 6400000.
    return static_cast<std::int64_t>(static_cast<double>(m_done) * 8 / seconds);
}

DailyEstimate EstimateDailyBackup(std::int64_t bitsPerSecond, std::int64_t speedCap) {
    // The factors already hold the division by 8, so bits per second go in and bytes come out:
    // 1000000 gives 1875000000 and 8100000000. The second no longer fits 32 bits.
    DailyEstimate estimate{bitsPerSecond * kLowFactor, bitsPerSecond * kHighFactor};
    // A cap of 0 is a real cap and brings both ends down to 0; only a negative one leaves them
    // alone.
    if (speedCap >= 0) {
        estimate.low = std::min(estimate.low, speedCap * kHighFactor);
        estimate.high = std::min(estimate.high, speedCap * kCapHighSeconds);
    }
    return estimate;
}

BandwidthTestDialog::BandwidthTestDialog(wxWindow* parent, PipeSender send,
                                         std::function<void(std::int32_t code)> showError)
    : wxDialog(parent, wxID_ANY, "Upload speed", wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "bandwidthtest"),
      m_send(std::move(send)),
      m_showError(std::move(showError)) {
    auto* heading = new wxStaticText(
        this, wxID_ANY, "Measure how fast this computer can send backups to the backup service.");
    startStop = new wxButton(this, wxID_ANY, "Start the test", wxDefaultPosition, wxDefaultSize, 0,
                             wxDefaultValidator, "startstop");
    gauge = new wxGauge(this, wxID_ANY, 100, wxDefaultPosition, wxSize(300, 22),
                        wxGA_HORIZONTAL | wxGA_SMOOTH, wxDefaultValidator, "gauge");
    progress = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(460, -1),
                                0, "progress");
    progress->SetForegroundColour(wxColour(110, 110, 110));
    results = new wxStaticText(this, wxID_ANY, wxEmptyString, wxDefaultPosition, wxSize(460, -1), 0,
                               "results");
    close = new wxButton(this, wxID_CLOSE);
    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading, wxSizerFlags().Border(wxALL, 16));
    sizer->Add(startStop, wxSizerFlags().Center().Border(wxALL, 8));
    sizer->Add(gauge, wxSizerFlags().Center().Border(wxALL, 8));
    sizer->Add(progress, wxSizerFlags().Center().Border(wxLEFT | wxRIGHT, 16));
    sizer->Add(results, wxSizerFlags().Border(wxALL, 16));
    sizer->Add(close, wxSizerFlags().Right().Border(wxALL, 8));
    SetSizerAndFit(sizer);
    startStop->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { StartOrStop(); });
    // Close() raises wxEVT_CLOSE_WINDOW, so this button and the title bar's close box share the
    // handler below, which asks the service to stop a running test.
    close->Bind(wxEVT_BUTTON, [this](wxCommandEvent&) { Close(); });
    Bind(wxEVT_CLOSE_WINDOW, [this](wxCloseEvent&) {
        if (m_run.Running() && m_send) {
            m_send(pipe::PipeMessage(PipeMessageId::QM_FINISH_BANDWIDTH_TEST));
        }
        EndOrHide(*this, wxID_CANCEL);
    });
    // Made after the controls, because its callbacks change them. Being the last declared member,
    // it is destroyed first, while m_run and m_send still exist.
    m_listener = std::make_unique<PipeListener>(
        [this](const pipe::PipeMessage& message) { OnPipeMessage(message); },
        [this](bool connected) { OnConnection(connected); });
    ShowRun(false);
}

void BandwidthTestDialog::StartOrStop() {
    // Stopping does not end the run here: it stays running until the service's finish message
    // brings the result code, or the connection is lost.
    if (m_run.Running()) {
        if (m_send) {
            m_send(pipe::PipeMessage(PipeMessageId::QM_FINISH_BANDWIDTH_TEST));
        }
        startStop->SetLabel("Stopping...");
        startStop->Disable();
        return;
    }
    // Must come before sending: Failed ignores a run that is neither pending nor running, so an
    // unsent request would otherwise leave no result to show.
    m_run.Requested();
    if (!m_send || !m_send(pipe::PipeMessage(PipeMessageId::QM_START_BANDWIDTH_TEST))) {
        m_run.Failed(kServiceUnreachable);
    }
    ShowRun(true);
}

void BandwidthTestDialog::OnPipeMessage(const pipe::PipeMessage& message) {
    // Taken before Apply to tell the message that ends the run from later ones. A repeated finish
    // finds it true, so the rate is sent once for each run.
    const bool wasEnded = m_run.Ended();
    if (!m_run.Apply(message, BandwidthTestRun::Clock::now())) {
        return;
    }
    if (!wasEnded && m_run.Ended() && m_run.Result() == 0 && m_run.BitsPerSecond() > 0 && m_send) {
        // The service stores the account's bandwidth; the program may not write it.
        if (!m_send(pipe::PipeMessage(PipeMessageId::QM_SET_BANDWIDTH,
                                      static_cast<std::uint64_t>(m_run.BitsPerSecond())))) {
            results->SetLabel(results->GetLabel() +
                              "\nThe measured speed could not be given to the backup service.");
        }
    }
    ShowRun(!wasEnded && m_run.Ended());
}

void BandwidthTestDialog::OnConnection(bool connected) {
    // A lost connection matters only to a test in progress; an ended one keeps its result and
    // text.
    if (!connected && m_run.Running()) {
        m_run.Failed(kServiceUnreachable);
        ShowRun(true);
    }
}

// The button, gauge and progress text follow the run on each call. The results text is rewritten
// only for an ended run with `refreshResults` true, and cleared while a test runs.
void BandwidthTestDialog::ShowRun(bool refreshResults) {
    if (m_run.Running()) {
        startStop->SetLabel("Stop the test");
        startStop->Enable();
        gauge->SetValue(m_run.Percent());
        progress->SetLabel(wxString::Format("Measuring... %d%%", m_run.Percent()));
    } else {
        startStop->SetLabel("Start the test");
        startStop->Enable();
        progress->SetLabel(wxEmptyString);
        // Success fills the gauge even when fewer bytes were told than the total; a failed,
        // stopped or not yet started test empties it.
        gauge->SetValue(m_run.Ended() && m_run.Result() == 0 ? 100 : 0);
    }
    if (refreshResults && m_run.Ended()) {
        const std::int32_t code = m_run.Result();
        if (code == 0 && m_run.BitsPerSecond() > 0) {
            // A rate of 6400000 is shown as 6400 kbit/s, the fraction below 1000 bits being
            // dropped.
            const std::int64_t rate = m_run.BitsPerSecond();
            const DailyEstimate day = EstimateDailyBackup(rate, OptionsSettings::GetSpeedCap());
            results->SetLabel(
                wxString::Format("Upload speed: %lld kbit/s.\nA day backs up about %s to %s.",
                                 static_cast<long long>(rate / 1000), gui::FormatByteSize(day.low),
                                 gui::FormatByteSize(day.high)));
        } else if (code == 0) {
            results->SetLabel("The test sent nothing to measure.");
        } else if (code == kTestCancelled) {
            results->SetLabel("The test was stopped.");
        } else if (code == kServiceUnreachable) {
            results->SetLabel("The backup service cannot be reached: the test did not finish.");
        } else {
            results->SetLabel(
                wxString::Format("The test failed (error 0x%08x).", static_cast<unsigned>(code)));
            if (m_showError) {
                // Runs after the current event is done, so a modal dialog's event loop does not
                // start inside the handler that got the failure. The code is captured by value,
                // since the local is gone by then.
                CallAfter([this, code] { m_showError(code); });
            }
        }
    } else if (m_run.Running()) {
        results->SetLabel(wxEmptyString);
    }
    // Changed labels need other sizes, so the sizer has to place the controls again.
    Layout();
}

}  // namespace brelloc::conf
