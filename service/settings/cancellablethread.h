// The program's thread base over the toolkit's thread class: every thread has a cancel event,
// so that a thread blocked in a wait (I/O, a queue, a timer, a registry change, a sleep) wakes
// at once when it is cancelled, and a way to ask it to stop without waiting for it.
//
// The cancel event is a manual-reset event (platform/event.h) that is signalled exactly while
// the thread is cancelled: from RequestCancel or Delete until its body has returned. A thread
// cancelled before it ever ran ends without running its body. Subclasses put their work in
// Body() and wait on GetCancelEvent() together with their own handles; TestDestroy() is true
// while cancelled. A thread is joinable unless made detached; Delete waits for it to end.
//
// Shutdown wait: once the program has noted that it is quitting (NoteApplicationQuitting, where
// its main loop ends), Delete and Wait called from the main thread give the thread 30 s to end.
// A thread still running then is logged ("post-WM_QUIT thread shutdown failed: 258 (...)") and
// reported as wxTHREAD_KILLED / (ExitCode)-1 without being joined: there is no safe way to kill
// a thread, so it is left to the ending process, and its object must not be deleted.
//
// Thread safety: RequestCancel, Delete and GetCancelEvent may be called from any thread.
// Nothing throws except std::bad_alloc.
#pragma once

#include <wx/thread.h>

#include <mutex>

#include "platform/types.h"

class CancellableThread : public wxThread {
public:
    explicit CancellableThread(wxThreadKind kind = wxTHREAD_JOINABLE);
    ~CancellableThread() override;

    // Null when no event could be made ("Can't create thread cancel event" was logged): then
    // only TestDestroy tells.
    platform::HANDLE GetCancelEvent();
    // Asks the thread to stop and returns at once (always wxTHREAD_NO_ERROR).
    wxThreadError RequestCancel();
    // Cancels (signalling the event) and waits for the thread to end.
    wxThreadError Delete(ExitCode* rc = nullptr, wxThreadWait waitMode = wxTHREAD_WAIT_BLOCK);
    // Waits for a joinable thread to end (see the shutdown wait above).
    ExitCode Wait(wxThreadWait waitMode = wxTHREAD_WAIT_BLOCK);
    bool TestDestroy() override;

    static void NoteApplicationQuitting();
    static bool IsApplicationQuitting();
    // Tests only: the shutdown wait's length (30000 ms) and forgetting that the program quits.
    static void SetShutdownWaitForTesting(platform::DWORD milliseconds);
    static void ResetApplicationQuittingForTesting();

protected:
    virtual ExitCode Body() = 0;

private:
    enum class State { New, Running, Cancelled, Exited };

    ExitCode Entry() final;
    // Marks the thread cancelled; true when it must first be started so that it can end.
    bool cancelLocked();
    // False when the program quits and the thread did not end within the shutdown wait.
    bool endsBeforeShutdown();

    std::mutex m_lock;
    State m_state = State::New;
    bool m_entered = false;  // Entry began: a joinable thread exists to be joined
    platform::HANDLE m_cancelEvent = nullptr;
    platform::HANDLE m_endedEvent = nullptr;  // set when Entry returns
};
