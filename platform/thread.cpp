#include "platform/thread.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/faults.h"
#include "platform/handle.h"

namespace platform {

namespace {

// Shared by the handle and the running thread; whichever lets go last frees it.
struct ThreadShared {
    ThreadStartRoutine start = nullptr;
    void* argument = nullptr;
    int eventFd = -1;
    std::atomic<DWORD> id{0};
    std::atomic<bool> ended{false};
    DWORD exitCode = 0;  // written by the thread before `ended` is released
    int endRound = 0;    // touched only by the thread

    ~ThreadShared() {
        if (eventFd >= 0) {
            ::close(eventFd);
        }
    }
};

class ThreadObject final : public HandleObject {
public:
    explicit ThreadObject(std::shared_ptr<ThreadShared> shared) : m_shared(std::move(shared)) {}

    int waitFd() const override { return m_shared->eventFd; }
    bool tryAcquire() override { return m_shared->ended.load(std::memory_order_acquire); }
    const ThreadShared& shared() const { return *m_shared; }

private:
    std::shared_ptr<ThreadShared> m_shared;
};

using ThreadReference = std::shared_ptr<ThreadShared>;

pthread_key_t endKey();

// Destructor of the thread's own reference, kept as its thread-specific value. It re-arms
// itself until the last destructor round, so the end is announced after the thread's other
// thread-specific destructors (which may release fibers and fiber-local values) have run.
#if defined(BRELLOC_TSAN)
// The race detector tears the thread's own state down in the last round, from a key made
// before any of ours: announcing in that round would run on a dead state.
constexpr int kAnnounceRound = PTHREAD_DESTRUCTOR_ITERATIONS - 1;
#else
constexpr int kAnnounceRound = PTHREAD_DESTRUCTOR_ITERATIONS;
#endif

void announceEnd(void* value) {
    auto* reference = static_cast<ThreadReference*>(value);
    ThreadShared& shared = **reference;
    if (++shared.endRound < kAnnounceRound && pthread_setspecific(endKey(), reference) == 0) {
        return;
    }
    shared.ended.store(true, std::memory_order_release);
    // The waiter may end the process as soon as it wakes, and this thread's stack is no longer
    // scanned for references by then: release the thread's share first, then wake the waiter
    // through a descriptor of its own (the shared one closes with the last share).
    const int wake = ::fcntl(shared.eventFd, F_DUPFD_CLOEXEC, 0);
    const std::uint64_t one = 1;
    if (wake < 0) {  // no descriptor to spare: wake through the shared one, then release
        (void)!::write(shared.eventFd, &one, sizeof one);
        delete reference;
        return;
    }
    delete reference;
    (void)!::write(wake, &one, sizeof one);
    ::close(wake);
}

pthread_key_t endKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k;
        if (pthread_key_create(&k, &announceEnd) != 0) {
            std::fputs("fatal: cannot create the thread end key\n", stderr);
            std::abort();
        }
        return k;
    }();
    return key;
}

void* threadMain(void* value) {
    auto* reference = static_cast<ThreadReference*>(value);
    ThreadShared& shared = **reference;
    const bool armed = pthread_setspecific(endKey(), reference) == 0;
    shared.id.store(GetCurrentThreadId(), std::memory_order_release);
    shared.id.notify_one();

    shared.exitCode = shared.start(shared.argument);

    if (!armed) {
        shared.endRound = kAnnounceRound;
        announceEnd(reference);
    }
    return nullptr;
}

thread_local DWORD t_threadId = 0;

void forgetThreadId() {
    t_threadId = 0;
}

}  // namespace

std::uintptr_t _beginthreadex(void* /*security*/, unsigned stackSize, ThreadStartRoutine start,
                              void* argument, unsigned flags, unsigned* threadId) {
    if (takeInjectedFault("_beginthreadex")) {
        errno = EAGAIN;
        return 0;
    }
    if (start == nullptr || flags != 0) {
        errno = EINVAL;
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto shared = std::make_shared<ThreadShared>();
    shared->start = start;
    shared->argument = argument;
    shared->eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->eventFd < 0) {
        setLastErrorFromErrno(errno);
        return 0;
    }
    auto object = std::make_unique<ThreadObject>(shared);
    auto* reference = new ThreadReference(shared);

    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    int rc = 0;
    if (stackSize != 0) {
        const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        std::size_t size = (std::size_t{stackSize} + page - 1) / page * page;
        rc = pthread_attr_setstacksize(&attributes, std::max<std::size_t>(size, PTHREAD_STACK_MIN));
    }
    pthread_t thread;
    if (rc == 0) {
        rc = pthread_create(&thread, &attributes, &threadMain, reference);
    }
    pthread_attr_destroy(&attributes);
    if (rc != 0) {
        delete reference;
        if (rc == EAGAIN || rc == ENOMEM) {
            errno = EAGAIN;
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        } else {
            errno = rc;
            setLastErrorFromErrno(rc);
        }
        return 0;
    }
    shared->id.wait(0, std::memory_order_acquire);
    if (threadId != nullptr) {
        *threadId = shared->id.load(std::memory_order_relaxed);
    }
    return reinterpret_cast<std::uintptr_t>(registerHandle(std::move(object)));
}

BOOL GetExitCodeThread(HANDLE thread, DWORD* exitCode) {
    if (exitCode == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* object = dynamic_cast<ThreadObject*>(lookupHandle(thread));
    if (object == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const ThreadShared& shared = object->shared();
    *exitCode = shared.ended.load(std::memory_order_acquire) ? shared.exitCode : STILL_ACTIVE;
    return TRUE;
}

DWORD GetCurrentThreadId() {
    DWORD id = t_threadId;
    if (id == 0) {
        // A forked child's thread has a new id.
        static const bool registered = pthread_atfork(nullptr, nullptr, &forgetThreadId) == 0;
        (void)registered;
        id = static_cast<DWORD>(::gettid());
        t_threadId = id;
    }
    return id;
}

BOOL setThreadName(DWORD threadId, const char* name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::size_t length = std::strlen(name);
    if (length > 15) {
        // Cut before the character that would be split.
        length = 15;
        while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) {
            --length;
        }
    }
    const std::string shortName(name, length);

    if (threadId == GetCurrentThreadId()) {
        const int rc = pthread_setname_np(pthread_self(), shortName.c_str());
        if (rc != 0) {
            setLastErrorFromErrno(rc);
            return FALSE;
        }
        return TRUE;
    }
    const std::string path = "/proc/self/task/" + std::to_string(threadId) + "/comm";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) {
            SetLastError(ERROR_INVALID_PARAMETER);
        } else {
            setLastErrorFromErrno(errno);
        }
        return FALSE;
    }
    const ssize_t written = ::write(fd, shortName.data(), shortName.size());
    const int err = errno;
    ::close(fd);
    if (written != static_cast<ssize_t>(shortName.size())) {
        // A thread that ended after the open gives ESRCH.
        if (written < 0 && err != ESRCH) {
            setLastErrorFromErrno(err);
        } else {
            SetLastError(ERROR_INVALID_PARAMETER);
        }
        return FALSE;
    }
    return TRUE;
}

void Sleep(DWORD milliseconds) {
    if (milliseconds == 0) {
        sched_yield();
        return;
    }
    if (milliseconds == INFINITE) {
        for (;;) {
            ::pause();
        }
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

}  // namespace platform
