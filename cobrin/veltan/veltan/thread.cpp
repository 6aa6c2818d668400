#include "veltan/thread.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include <boost/exception/diagnostic_information.hpp>

#include "platform/errors.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/wait.h"
#include "veltan/exception.h"

namespace Veltan {

namespace {

struct StartRecord {
    std::function<void()> callable;
};

unsigned threadEntry(void* argument) {
    std::function<void()> callable;
    {
        std::unique_ptr<StartRecord> record(static_cast<StartRecord*>(argument));
        callable = std::move(record->callable);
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
        // log: FATAL (root logger) "Uncaught exception in thread " {thread id} ": " {text}
        std::fprintf(stderr, "Uncaught exception in thread %lu: %s\n",
                     static_cast<unsigned long>(platform::GetCurrentThreadId()), text.c_str());
        std::fflush(stderr);
        std::terminate();
    }
    return 0;
}

}  // namespace

Thread::Thread(std::function<void()> callable, const char* name) {
    auto record = std::make_unique<StartRecord>(StartRecord{std::move(callable)});
    unsigned id = 0;
    const std::uintptr_t handle =
        platform::_beginthreadex(nullptr, 0, &threadEntry, record.get(), 0, &id);
    if (handle == 0) {
        VELTAN_THROW_EXCEPTION_FROM_LAST_ERROR_API("CreateThread");
    }
    record.release();  // the new thread owns it now
    m_id = id;
    m_handle = reinterpret_cast<platform::HANDLE>(handle);
    if (name != nullptr) {
        setThreadName(m_id, name);
    }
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

void setThreadName(platform::DWORD threadId, const char* name) {
    platform::setThreadName(threadId, name);
}

}  // namespace Veltan
