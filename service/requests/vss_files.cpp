/*
 * Runs the build callback on a background thread and lets a thread that had to wait reuse a result
 * finished in the meantime. Start stores a new Thread in m_thread, that thread calls back into the
 * builder's Body, and Stop takes it out again and joins it. m_listLock guards m_thread, the build
 * and its recorded outcome, so builds run one after another.
 */
#include "service/requests/vss_files.h"

#include "platform/systemstate.h"
#include "service/log/servicelog.h"
#include "service/settings/statesettings.h"

namespace brelloc::app {

class VssFilesBuilder::Thread : public CancellableThread {
public:
    Thread(VssFilesBuilder& owner, bool onlyIfWritersChanged)
        : m_owner(owner), m_only(onlyIfWritersChanged) {}

protected:
    ExitCode Body() override {
        AttachThreadToServiceLog();
        // The tick is taken before Body asks for the lock, so a build that ends during the wait
        // counts as newer than this thread.
        m_owner.Body(m_only, platform::GetTickCount64());
        return nullptr;
    }

private:
    VssFilesBuilder& m_owner;
    bool m_only;
};

VssFilesBuilder::VssFilesBuilder(std::function<bool(bool)> build) : m_build(std::move(build)) {}

VssFilesBuilder::~VssFilesBuilder() {
    // The thread holds a reference to this object, so it must be joined before the members go.
    Stop();
}

void VssFilesBuilder::Start(bool onlyIfWritersChanged) {
    auto thread = std::make_unique<Thread>(*this, onlyIfWritersChanged);
    // Loops because another starter may have stored its own thread while this one was joining the
    // previous one without the lock.
    for (;;) {
        std::unique_ptr<Thread> previous;
        {
            std::lock_guard lock(m_listLock);
            if (!m_thread) {
                // Started under the lock Stop takes, so a stop that comes after reaches it.
                StateSettings::SetVssScanning(1);
                if (thread->Run() != wxTHREAD_NO_ERROR) {
                    StateSettings::SetVssScanning(0);
                    return;
                }
                m_thread = std::move(thread);
                return;
            }
            previous = std::move(m_thread);
        }
        previous->Delete();  // outside the lock: its body waits for it
    }
}

void VssFilesBuilder::Stop() {
    std::unique_ptr<Thread> thread;
    {
        std::lock_guard lock(m_listLock);
        thread = std::move(m_thread);
    }
    if (thread) {
        thread->Delete();
    }
}

int VssFilesBuilder::BuildCount() {
    std::lock_guard lock(m_listLock);
    return m_builds;
}

void VssFilesBuilder::Body(bool onlyIfWritersChanged, std::uint64_t entryTick) {
    std::lock_guard lock(m_listLock);
    // With entry at tick 1000 and the last build ended at 1500, this is false and the build is
    // skipped, unless the full-build exception below applies.
    const bool endedBefore = !m_built || m_lastEndTick < entryTick;
    if (endedBefore || (!onlyIfWritersChanged && !m_lastResult)) {
        // Raised again, since another body may have lowered the flag while this one waited for the
        // lock.
        StateSettings::SetVssScanning(1);
        m_lastResult = m_build ? m_build(onlyIfWritersChanged) : false;
        m_lastEndTick = platform::GetTickCount64();
        m_built = true;
        ++m_builds;
    }
    StateSettings::SetVssScanning(0);
}

}  // namespace brelloc::app
