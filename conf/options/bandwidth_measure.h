// The upload bandwidth test: the service measures, the program follows. `BandwidthTestRun` is
// the test as the service's messages tell it (started with its total, bytes sent, ended with a
// result code) and what it comes to: the measured rate from the bytes and the time between the
// service's start and end, and the estimate of what a day backs up at that rate. The dialog shows
// it. Pure logic in the run; the dialog on the GUI thread.
#pragma once

#include <wx/dialog.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "conf/options/options_model.h"

class wxButton;
class wxGauge;
class wxStaticText;

namespace brelloc::pipe {
class PipeMessage;
}

namespace brelloc::conf {

class PipeListener;

// The result code of a test that ended because the service went away.
inline constexpr std::int32_t kServiceUnreachable = static_cast<std::int32_t>(0xFF000003u);
inline constexpr std::int32_t kTestCancelled = -9;

class BandwidthTestRun {
public:
    using Clock = std::chrono::steady_clock;

    void Requested() {
        *this = BandwidthTestRun();
        m_pending = true;
    }
    // A message of the service; true when it belongs to the test.
    bool Apply(const pipe::PipeMessage& message, Clock::time_point now);
    // The request was refused (QM_REQUEST_RESULT), or the service went away.
    void Failed(std::int32_t code);

    bool Running() const { return m_running || m_pending; }
    bool Ended() const { return m_result.has_value(); }
    std::int32_t Result() const { return m_result.value_or(0); }
    int Percent() const;  // 0..100
    std::uint64_t BytesDone() const { return m_done; }
    // Bits per second measured by a successful test; 0 otherwise.
    std::int64_t BitsPerSecond() const;

private:
    bool m_pending = false;
    bool m_running = false;
    std::uint64_t m_total = 0;
    std::uint64_t m_done = 0;
    Clock::time_point m_began{};
    Clock::time_point m_ended{};
    std::optional<std::int32_t> m_result;
};

// Bytes a day backs up at `bitsPerSecond`: from a bit over four hours of a day's sending to the
// whole day, each bounded by the speed cap in bytes per second (-1 none).
struct DailyEstimate {
    std::int64_t low = 0;
    std::int64_t high = 0;
};
DailyEstimate EstimateDailyBackup(std::int64_t bitsPerSecond, std::int64_t speedCap);

// Requests, follows and evaluates a test; `send` reaches the service. Shows the measured rate
// and sends it to the service (QM_SET_BANDWIDTH) once a test succeeded; a failure is shown with
// its code, and `showError` (when given) shows the failure's code in the error dialog after the
// event that told it. Closing stops a running test.
class BandwidthTestDialog : public wxDialog {
public:
    BandwidthTestDialog(wxWindow* parent, PipeSender send,
                        std::function<void(std::int32_t code)> showError = {});

    void StartOrStop();
    const BandwidthTestRun& Run() const { return m_run; }

    wxButton* startStop;
    wxGauge* gauge;
    wxStaticText* progress;
    wxStaticText* results;
    wxButton* close;

private:
    void OnPipeMessage(const pipe::PipeMessage& message);
    void OnConnection(bool connected);
    void ShowRun(bool refreshResults);

    PipeSender m_send;
    std::function<void(std::int32_t code)> m_showError;
    BandwidthTestRun m_run;
    std::unique_ptr<PipeListener> m_listener;
};

}  // namespace brelloc::conf
