// What the programs' window tests share: serving the toolkit's events until a condition holds,
// screenshots read back from the X server, and clicks as a person makes them. Every wait ends
// in a failure within testing_support::kWaitBound, never a hang.
#pragma once

#include <wx/event.h>
#include <wx/modalhook.h>
#include <wx/string.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class StallProbe;
class wxApp;
class wxEventLoop;
class wxEventLoopActivator;
class wxListCtrl;
class wxPoint;
class wxRect;
class wxString;
class wxWindow;

namespace brelloc::guitesting {

// Serves the toolkit's events until `done` (true) or the wait's bound (a failure naming `what`,
// false).
[[nodiscard]] bool PumpUntil(const std::function<bool()>& done, const char* what);

// Lets the window system catch up: pending events, idle work and paints done.
void Settle(wxWindow* window);

// A screenshot of `window`'s top-level GDK window in screenshots/<name>.png of the working
// folder (the build folder); `name` may hold folders ("conf/wizard/welcome").
void Screenshot(wxWindow* window, const std::string& name);
// What the screen shows in `area` (screen coordinates), with the windows floating over it, in
// screenshots/<name>.png.
void ScreenshotOfScreen(const wxRect& area, const std::string& name);

// The text of the tooltip that shows once the pointer rests at `point` of the screen (moved
// there as a person moves it), photographed over the screen's `area` as `shot`; the pointer
// then leaves. Empty, and a failure, when none shows.
wxString TooltipAt(const wxPoint& point, const wxRect& area, const std::string& shot);

// A press and release of the left button on `button`, as its mouse handlers see them.
void ClickButton(wxWindow* button);

// The command event a control sends when a person uses it (`value`: the new selection or state).
void SendCommand(wxWindow* control, wxEventType type, int value);

// A key as the window system delivers it to `target`: the key-down, then, unless a handler took
// it, the character that carries a view's navigation and search. Whether either was taken.
bool PressKey(wxWindow* target, int code);

// The window of a list control that takes its keys and pointer events (the generic list's inner
// one).
wxWindow* ListKeysWindow(wxListCtrl& list);

// The started toolkit as a window test wants it: the log goes to standard error (a message box
// would wait for a click) and controls do not animate (screenshots show them as they are, not
// half-way through a transition).
void QuietToolkit();

// Starts the toolkit on the display for a program's own application object (`app`, handed to the
// toolkit, which deletes it; `name` is the program's argv[0]), quietened. False when the toolkit
// could not start (no display). The caller runs OnInit and, at the end, wxEntryCleanup.
[[nodiscard]] bool StartToolkit(wxApp* app, const char* name);

// A program's own application object made current on the display (StartToolkit), with an event
// loop of the test's (the program's OnInit is the test's to call); the toolkit is cleaned up at
// the end.
class ProgramRun {
public:
    // `app` is handed to the toolkit, which deletes it; `name` is the program's argv[0].
    ProgramRun(wxApp* app, const char* name);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // False when the toolkit could not start (no display).
    bool Started() const { return m_started; }

private:
    bool m_started = false;
    std::unique_ptr<wxEventLoop> m_loop;
    std::unique_ptr<wxEventLoopActivator> m_active;
};

// Drives the modal dialogs shown while it lives, through the toolkit's modal hook; `shown`
// counts those it drove.
class DialogDriver : public wxModalDialogHook {
public:
    // Each dialog's answer, asked before it shows: wxID_NONE lets it show.
    using Answer = std::function<int(wxDialog&)>;
    explicit DialogDriver(Answer answer);
    // Each dialog handed to `act` once shown, from within its own loop (`act` ends it). Alert
    // boxes are left to their own test answer (AlertBox::SetAnswerForTesting).
    struct WhenShown {
        std::function<void(wxDialog&)> act;
    };
    explicit DialogDriver(WhenShown whenShown);
    ~DialogDriver() override;
    DialogDriver(const DialogDriver&) = delete;
    DialogDriver& operator=(const DialogDriver&) = delete;

    int shown = 0;
    int lastEnd = wxID_NONE;  // the result of the last dialog that ended

protected:
    int Enter(wxDialog* dialog) override;
    void Exit(wxDialog* dialog) override;

private:
    Answer m_answer;
    std::function<void(wxDialog&)> m_act;
};

// Answers the alert boxes shown while it lives (AlertBox::SetAnswerForTesting): from `given` in
// order, then `otherwise`; `asked` keeps their messages. With a `shot` name each box leaves a
// screenshot `<shot>-<n>`.
class AlertAnswers {
public:
    explicit AlertAnswers(std::vector<int> given, std::string shot = {},
                          int otherwise = wxID_CANCEL);
    ~AlertAnswers();
    AlertAnswers(const AlertAnswers&) = delete;
    AlertAnswers& operator=(const AlertAnswers&) = delete;

    std::vector<wxString> asked;

private:
    std::vector<int> m_given;
    std::string m_shot;
    int m_otherwise;
};

// A failed check of the toolkit is a failure of the test, never a dialog (for wxSetAssertHandler).
void FailOnToolkitAssert(const wxString& file, int line, const wxString& function,
                         const wxString& cond, const wxString& message);
// Runs `body` in a plain application's event loop on the display (tests and benchmarks of
// windows without a program of their own), with a stall probe started for it: its result, or 1
// (said on standard error) when the toolkit cannot start.
int RunInToolkit(int argc, char** argv, const std::function<int(StallProbe& probe)>& body);
// Runs the tests GoogleTest was given as RunInToolkit does, and prints the GUI thread's longest
// stall; 1 when the toolkit cannot start.
int RunToolkitTests(int argc, char** argv);
// The connections of the test desktop's network manager, one wired on each interface but the
// loopback, are named "<kDesktopNetwork> <interface>" (testing_support::NetworkManagerStandIn,
// started by RunWindowTests and RunToolkitTests where it is installed).
inline constexpr const char* kDesktopNetwork = "Office network";
// The main of a window test program: a failed check of the toolkit fails the test (never a
// dialog). The suite named `plainSuite` (when the filter starts with it) runs as
// RunToolkitTests does; the other suites (all of them when `plainSuite` is null) make their own
// application objects and leave their figure in `longestStall`. Prints the longest GUI-thread
// stall; returns the tests' result.
int RunWindowTests(int argc, char** argv, const char* plainSuite,
                   const std::chrono::milliseconds& longestStall);

}  // namespace brelloc::guitesting
