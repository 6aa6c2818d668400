// What the programs' window tests share: serving the toolkit's events until a condition holds,
// screenshots read back from the X server, and clicks as a person makes them. Every wait ends
// in a failure within testing_support::kWaitBound, never a hang.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class wxApp;
class wxEventLoop;
class wxEventLoopActivator;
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

// A press and release of the left button on `button`, as its mouse handlers see them.
void ClickButton(wxWindow* button);

// A program's own application object made current on the display, with an event loop of the
// test's (the program's OnInit is the test's to call); the toolkit is cleaned up at the end.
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
    std::string m_name;
    bool m_started = false;
    std::unique_ptr<wxEventLoop> m_loop;
    std::unique_ptr<wxEventLoopActivator> m_active;
};

// A failed check of the toolkit is a failure of the test, never a dialog (for wxSetAssertHandler).
void FailOnToolkitAssert(const wxString& file, int line, const wxString& function,
                         const wxString& cond, const wxString& message);
// Runs the tests GoogleTest was given in a plain application's event loop on the display, and
// prints the GUI thread's longest stall; 1 when the toolkit cannot start.
int RunToolkitTests(int argc, char** argv);
// The main of a window test program: a failed check of the toolkit fails the test (never a
// dialog). The suite named `plainSuite` (when the filter starts with it) runs as
// RunToolkitTests does; the other suites make their own application objects and leave their
// figure in `longestStall`. Prints the longest GUI-thread stall; returns the tests' result.
int RunWindowTests(int argc, char** argv, const char* plainSuite,
                   const std::chrono::milliseconds& longestStall);

}  // namespace brelloc::guitesting
