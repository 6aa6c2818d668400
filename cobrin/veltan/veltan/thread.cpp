#include "veltan/thread.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "veltan/exception.h"
#include "veltan/log.h"

namespace Veltan {

namespace {

struct StartRecord {
    std::function<void()> callable;
    std::string name;  // empty: the name the thread inherits
};

unsigned threadEntry(void* argument) {
    std::function<void()> callable;
    {
        std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
        callable = std::move(record->callable);
        // Named before anything runs: a thread it makes at once inherits this name, not the
        // name of the thread that made it.
        if (!record->name.empty()) {
            platform::setThreadName(platform::GetCurrentThreadId(), record->name.c_str());
        }
    }
    try {
        callable();
    } catch (...) {
        // The process ends here either way; what ends it must be on record first. The
        // library's exceptions carry their backtrace, which the diagnostic text includes.
        std::string text;
        try {
            text = boost::current_exception_diagnostic_information();
        } catch (...) {
            text = "(no diagnostic information)";
        }
        const unsigned long id = platform::GetCurrentThreadId();
        bool written = false;
        try {
            Logger::ptr root = rootLogger();
            VELTAN_LOG_FATAL(root) << "Uncaught exception in thread " << id << ": " << text;
            written = !root->sinks().empty();
        } catch (...) {
            // Falls back to standard error below.
        }
        // With no sink on the root the statement went nowhere; standard error still gets it.
        if (!written) {
            std::fprintf(stderr, "Uncaught exception in thread %lu: %s\n", id, text.c_str());
            std::fflush(stderr);
        }
        std::terminate();
    }
    return 0;
}

}  // namespace

Thread::Thread(std::function<void()> callable, const char* name) {
    auto record = std::make_unique<StartRecord>(
        StartRecord{std::move(callable), name != nullptr ? name : ""});
    unsigned id = 0;
    const std::uintptr_t handle =
        platform::_beginthreadex(nullptr, 0, &threadEntry, record.get(), 0, &id);
    if (handle == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateThread");
    }
    record.release();  // the new thread owns it now
    m_id = id;
    m_handle = reinterpret_cast<platform::HANDLE>(handle);
}

Thread::~Thread() {
    if (m_handle != nullptr) {
        platform::CloseHandle(m_handle);
    }
}

void Thread::join() {
    if (platform::WaitForSingleObject(m_handle, platform::INFINITE) == platform::WAIT_FAILED) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("WaitForSingleObject");
    }
    platform::CloseHandle(m_handle);
    m_handle = nullptr;
}

WorkThreads::~WorkThreads() {
    joinAll();
}

void WorkThreads::start(std::function<void()> work, const char* name) {
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto thread = std::make_unique<Thread>(
        [work = std::move(work), ended] {
            work();
            ended->store(true);
        },
        name);
    std::vector<Worker> done;
    {
        std::lock_guard lock(m_lock);
        auto running = std::partition(m_workers.begin(), m_workers.end(),
                                      [](const Worker& w) { return !w.ended->load(); });
        std::move(running, m_workers.end(), std::back_inserter(done));
        m_workers.erase(running, m_workers.end());
        m_workers.push_back({std::move(ended), std::move(thread)});
    }
    for (Worker& worker : done) {
        worker.thread->join();
    }
}

void WorkThreads::joinAll() {
    std::vector<Worker> all;
    {
        std::lock_guard lock(m_lock);
        all.swap(m_workers);
    }
    for (Worker& worker : all) {
        worker.thread->join();
    }
}

void setThreadName(platform::DWORD threadId, const char* name) {
    platform::setThreadName(threadId, name);
}

}  // namespace Veltan
