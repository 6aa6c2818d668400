/*
 * Runs a bounded pipeline between two threads: posted paths wait in one queue, the reader opens
 * them into a second, and Take hands them out in the same order. One mutex guards both queues, the
 * byte count and the flags, but is released while a source is opened. If Start failed or was not
 * called, Take opens the sources itself.
 */
#include "service/localbackup/local_backup_read_ahead.h"

#include "service/localbackup/local_backup_paths.h"
#include "service/log/servicelog.h"

LocalBackupReadAhead::LocalBackupReadAhead(std::size_t maxSources, std::size_t maxBytes,
                                           std::size_t fileLimit, const LocalBackupRoots& roots)
    : m_maxSources(maxSources),
      m_maxBytes(maxBytes),
      m_fileLimit(fileLimit),
      m_readerOpener(LocalBackupOpener(roots)),
      m_takeOpener(LocalBackupOpener(roots)) {}

namespace {

// Sources Take waits for before it is woken, unless the reader can give no more now.
constexpr std::size_t kTakeRun = 8;

}  // namespace

LocalBackupReadAhead::~LocalBackupReadAhead() {
    {
        std::lock_guard lock(m_lock);
        // Set under the lock, or the reader could miss it between testing its condition and
        // falling asleep. The reader's loop leaves only on this flag, so it must be set before
        // Delete.
        m_ending = true;
    }
    m_forReader.notify_all();
    m_forTake.notify_all();
    if (m_running)
        Delete();
}

bool LocalBackupReadAhead::Start() {
    if (Create() != wxTHREAD_NO_ERROR || Run() != wxTHREAD_NO_ERROR)
        return false;
    std::lock_guard lock(m_lock);
    m_running = true;
    return true;
}

void LocalBackupReadAhead::Post(const std::vector<std::string>& readPaths) {
    if (readPaths.empty())
        return;
    {
        std::lock_guard lock(m_lock);
        m_toOpen.insert(m_toOpen.end(), readPaths.begin(), readPaths.end());
    }
    m_forReader.notify_one();
}

std::unique_ptr<LocalBackupSource> LocalBackupReadAhead::Take() {
    std::unique_lock lock(m_lock);
    if (!m_running) {
        if (m_toOpen.empty())
            return nullptr;
        std::string path = std::move(m_toOpen.front());
        m_toOpen.pop_front();
        lock.unlock();
        return std::make_unique<LocalBackupSource>(std::move(path), m_fileLimit, &m_takeOpener);
    }
    m_takeWaits = true;
    // A path being opened is in neither queue; without m_opening Take would report the end while
    // the last source is still on its way.
    m_forTake.wait(lock, [&] { return !m_ready.empty() || (m_toOpen.empty() && !m_opening); });
    m_takeWaits = false;
    if (m_ready.empty())
        return nullptr;
    std::unique_ptr<LocalBackupSource> source = std::move(m_ready.front());
    m_ready.pop_front();
    m_readyBytes -= source->data().size();
    const bool wake = m_readerWaits && !m_toOpen.empty() && RoomToRefill();
    lock.unlock();
    if (wake)
        m_forReader.notify_one();
    return source;
}

void LocalBackupReadAhead::Drop() {
    // Declared outside the locked block so that the dropped sources are destroyed after the lock
    // is released.
    std::deque<std::unique_ptr<LocalBackupSource>> unwanted;
    {
        std::lock_guard lock(m_lock);
        m_toOpen.clear();
        unwanted.swap(m_ready);
        m_readyBytes = 0;
        m_generation += 1;
    }
    m_forReader.notify_all();
    m_forTake.notify_all();
}

bool LocalBackupReadAhead::HasRoom() const {
    // Tested before a source is opened, so the bytes held may pass the limit by one source's data.
    return m_ready.size() < m_maxSources && m_readyBytes < m_maxBytes;
}

bool LocalBackupReadAhead::RoomToRefill() const {
    return m_ready.size() <= m_maxSources / 2 && m_readyBytes <= m_maxBytes / 2;
}

// The test for room matters when fewer than eight sources may wait: with a limit of four, the
// reader would sleep for room while Take slept for a run that cannot come.
bool LocalBackupReadAhead::EnoughForTake() const {
    // A source not read whole is a long copy (or a failed open): it starts at once.
    return m_toOpen.empty() || (!m_ready.empty() && (m_ready.size() >= kTakeRun || !HasRoom() ||
                                                     !m_ready.back()->whole()));
}

wxThread::ExitCode LocalBackupReadAhead::Body() {
    AttachThreadToServiceLog();
    localbackup::SetThreadName("LocalBackupRead");
    std::unique_lock lock(m_lock);
    while (true) {
        m_readerWaits = true;
        m_forReader.wait(lock, [&] { return m_ending || (!m_toOpen.empty() && HasRoom()); });
        m_readerWaits = false;
        if (m_ending)
            break;
        std::string path = std::move(m_toOpen.front());
        m_toOpen.pop_front();
        // Noted together with the path, so that a Drop during the opening shows as a changed
        // number and the source is discarded below.
        const std::uint64_t generation = m_generation;
        m_opening = true;
        lock.unlock();
        auto source =
            std::make_unique<LocalBackupSource>(std::move(path), m_fileLimit, &m_readerOpener);
        source->ReadAttributes();
        lock.lock();
        m_opening = false;
        if (generation == m_generation) {
            m_readyBytes += source->data().size();
            m_ready.push_back(std::move(source));
        }
        // Also tested after a discarded source, since a waiting Take must then learn that nothing
        // is left.
        if (m_takeWaits && EnoughForTake())
            m_forTake.notify_one();
    }
    return nullptr;
}
