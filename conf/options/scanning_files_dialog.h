// Shown while the setup's loader reads the file selection: which phase runs, a moving bar, and a
// way to abandon the setup. It ends by itself with wxID_OK at the first tick after the loader
// reported that the selection is loaded, or with kAbandoned when the user confirmed the cancel.
//
// Threads: the GUI thread; the loader's phase and count are read on every tick without a lock.
#pragma once

#include <wx/dialog.h>
#include <wx/timer.h>

#include <cstdint>
#include <functional>

#include "conf/worker/loader_progress.h"

class wxButton;
class wxGauge;
class wxStaticText;

namespace brelloc::conf {

class ScanningFilesDialog : public wxDialog {
public:
    static constexpr int kAbandoned = 16;
    // The loader's progress values that the dialog acts on.
    static constexpr int kLoadStarted = 0;
    static constexpr int kSelectionLoaded = 3;

    // `loader` null: no loader (every phase text is empty). `finished` runs once when the
    // selection is loaded, before the dialog ends; `confirmCancel` asks the user (true: abandon),
    // `cancelled` runs when the user abandoned the setup.
    ScanningFilesDialog(wxWindow* parent, const LoaderProgress* loader,
                        std::function<void()> finished,
                        std::function<bool(wxWindow*)> confirmCancel = {},
                        std::function<void()> cancelled = {});
    ~ScanningFilesDialog() override;

    // The text of a loader's phase (empty outside 1 to 12).
    static wxString PhaseText(int phase, std::int64_t count);
    // A progress value of the loader, as its event carries it.
    void OnLoadProgress(int value);
    // One tick of the timer (every 80 ms while shown).
    void OnTick();
    bool Finished() const { return m_finished; }

    wxStaticText* phase;
    wxGauge* gauge;
    wxButton* cancel;

private:
    void OnCancel();

    const LoaderProgress* m_loader;
    std::function<void()> m_onFinished;
    std::function<bool(wxWindow*)> m_confirmCancel;
    std::function<void()> m_onCancelled;
    wxTimer m_timer;
    bool m_finished = false;
    bool m_refreshing = false;
};

}  // namespace brelloc::conf
