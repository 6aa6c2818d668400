// Diagnostics of the library and of the code built on it: named loggers in a tree, log
// statements, and the sinks that write them.
//
// Logger      one node of the tree of colon-separated names under the root ":" (for example
//             "veltan:streams:file"). Holds its own level and its own list of sinks; statements
//             it delivers also go to its ancestors' sinks while each logger passes them on
//             (`inheritSinks`, false at the root). Loggers are shared, created by
//             `lookupLogger` and never removed: a parent owns its children, the root lives to
//             the end of the process.
// LogEvent    one statement being built at a call site; delivered when it is destroyed at the
//             end of the statement.
// LogSink     where statements are written. The library has three, attached to the root and
//             switched by the variables "log.stdout", "log.debug" and "log.file";
//             `StdoutLogSink` (standard output), `DebugLogSink` (the debugger output, which is
//             standard error on Linux) and `FileLogSink` (appends to a file).
//
// Levels are steered by six regular expressions over full logger names, the variables
// "log.errormask" to "log.tracemask": on every change each logger gets the level of the
// highest mask that matches its whole name (FATAL when none does). A logger created later gets
// the level of the masks in force at its creation.
//
// Threads: statements may be made from any thread and fiber. The tree, the levels and the sink
// lists may be changed while other threads deliver statements: each delivery works on a
// snapshot of each sink list, so a removed sink finishes the lines it has started. A sink is
// called on the thread of the statement, with logging disabled on that fiber for the call, so
// a sink that logs does not recurse (its statements are dropped, FATAL excepted).
//
// Errors: a statement leaves the thread's last error and errno as they were. A sink that throws
// (the file sink when a write fails) ends the delivery of that statement. `writeLogEvent` and
// `flushLogEvent` let the exception through; a statement made with the macros (a `LogEvent`
// that ends) drops it, because statements stand in destructors and other code that must not
// throw. `FileLogSink` throws the mapped exception of the open failure
// (exception.h). Never write secrets in a statement: callers write "<hidden>" in their place.
//
// Call sites use the macros at the end of this file, which test the level (and the fiber's
// flag) before any text is built:
//     static Logger::ptr g_log = lookupLogger("veltan:streams:file");
//     VELTAN_LOG_DEBUG(g_log) << this << " read(" << length << "): " << result;
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>

namespace Veltan {

struct Log {
    // A statement is written when its level is at most the logger's level.
    enum Level : std::int32_t {
        NONE = 0,
        FATAL = 1,
        ERROR = 2,
        WARN = 3,
        INFO = 4,
        VERBOSE = 5,
        DEBUG = 6,
        TRACE = 7,
    };
};

// "NONE" ... "TRACE"; a level outside the table is written as its number.
std::ostream& operator<<(std::ostream& os, Log::Level level);

class LogSink {
public:
    using ptr = std::shared_ptr<LogSink>;

    virtual ~LogSink() = default;

    // Writes one statement. `logger` is the full name of the logger that made it, `now` the
    // UTC time of delivery, `elapsed` microseconds since `initLogging`, `thread` the thread id,
    // `fiber` the current fiber (null where there is none). Called once per statement, on the
    // thread and fiber that made it, with logging disabled on that fiber.
    virtual void log(const std::string& logger, boost::posix_time::ptime now, std::uint64_t elapsed,
                     std::uint32_t thread, const void* fiber, Log::Level level,
                     const std::string& text, const char* file, int line) = 0;
};

namespace detail {
// True while logging is disabled on the calling fiber (during a delivery on it).
bool loggingDisabledOnFiber();
}  // namespace detail

class Logger : public std::enable_shared_from_this<Logger> {
public:
    using ptr = std::shared_ptr<Logger>;

    const std::string& name() const { return m_name; }
    // Empty for the root.
    ptr parent() const { return m_parent.lock(); }

    Log::Level level() const { return static_cast<Log::Level>(m_level.load(relaxed)); }
    // Sets this logger's level; with propagate also every descendant's, depth-first.
    void setLevel(Log::Level level, bool propagate = true);

    // Whether a statement of this level is to be written: FATAL always; otherwise when the
    // level is at most the logger's and logging is not disabled on the calling fiber.
    bool enabled(Log::Level level) const {
        if (level == Log::FATAL) {
            return true;
        }
        return m_level.load(relaxed) >= level && !detail::loggingDisabledOnFiber();
    }

    bool inheritSinks() const { return m_inheritSinks.load(relaxed); }
    void inheritSinks(bool inherit) { m_inheritSinks.store(inherit, relaxed); }

    // Appends the sink; a sink added twice is called twice.
    void addSink(const LogSink::ptr& sink);
    // Removes the first entry holding this same sink object, if any.
    void removeSink(const LogSink::ptr& sink);
    // The sinks in the order they were added.
    std::vector<LogSink::ptr> sinks() const;

    // Use lookupLogger; public only for make_shared.
    struct Key;
    Logger(const Key&, const std::string& name, const ptr& parent, Log::Level level);

private:
    friend Logger::ptr lookupLogger(const std::string& name);
    friend void visitLoggers(const std::function<void(const Logger::ptr&)>& dg);
    friend void writeLogEvent(const Logger::ptr&, Log::Level, const std::string&, const char*, int);

    static constexpr std::memory_order relaxed = std::memory_order_relaxed;

    struct NameLess {
        using is_transparent = void;
        bool operator()(const ptr& a, const ptr& b) const { return a->m_name < b->m_name; }
        bool operator()(const ptr& a, const std::string& b) const { return a->m_name < b; }
        bool operator()(const std::string& a, const ptr& b) const { return a < b->m_name; }
    };

    std::shared_ptr<const std::vector<LogSink::ptr>> sinkSnapshot() const;
    void setLevelRecursive(Log::Level level);

    const std::string m_name;
    const std::weak_ptr<Logger> m_parent;
    std::atomic<std::int32_t> m_level;
    std::atomic<bool> m_inheritSinks;
    // Guarded by the tree's mutex (log.cpp).
    std::set<ptr, NameLess> m_children;
    // Copy on write: a delivery takes the current list and works on it without a lock.
    mutable std::mutex m_sinkMutex;
    std::shared_ptr<const std::vector<LogSink::ptr>> m_sinks;
};

// The logger of that path, created with any missing ancestors. Empty components are skipped
// ("a::b" and "a:b:" give "a:b"); "" and ":" give the root.
Logger::ptr lookupLogger(const std::string& name);
// The root ":", created on first use and kept to the end of the process.
Logger::ptr rootLogger();
// Calls dg for every logger, the root first, breadth-first, children in name order. dg may look
// loggers up. An empty dg throws std::bad_function_call at its first call.
void visitLoggers(const std::function<void(const Logger::ptr&)>& dg);

// One statement. The thread's last error and errno are saved at creation and put back after
// delivery, so that nothing the statement does (formatting included) disturbs the caller's.
class LogEvent {
public:
    LogEvent(const Logger::ptr& logger, Log::Level level, const char* file, int line);
    // Copies logger, level, file and line; the copy has a fresh, empty text.
    LogEvent(const LogEvent& other);
    LogEvent& operator=(const LogEvent&) = delete;
    // Delivers the statement (flushLogEvent); an exception of a sink is dropped.
    ~LogEvent();

    std::ostream& os() { return m_text; }

    const Logger::ptr& logger() const { return m_logger; }
    Log::Level level() const { return m_level; }
    const char* file() const { return m_file; }
    int line() const { return m_line; }
    std::string text() const { return m_text.str(); }

private:
    friend void flushLogEvent(LogEvent& event);

    Logger::ptr m_logger;
    Log::Level m_level;
    const char* m_file;
    int m_line;
    std::ostringstream m_text;
    std::uint32_t m_lastError;
    int m_errno;
};

LogEvent makeLogEvent(const Logger::ptr& logger, Log::Level level, const char* file, int line);
// Takes the event's text and writes it (writeLogEvent). The destructor of LogEvent calls it.
void flushLogEvent(LogEvent& event);
// Delivers one statement to the sinks of the logger and of its ancestors while they pass it
// on. Nothing happens for an empty text, for a level the logger does not write (FATAL
// excepted), or while logging is disabled on the calling fiber (FATAL excepted).
void writeLogEvent(const Logger::ptr& logger, Log::Level level, const std::string& text,
                   const char* file, int line);

// Writes each line to the process's standard output and flushes it.
class StdoutLogSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime now, std::uint64_t elapsed,
             std::uint32_t thread, const void* fiber, Log::Level level, const std::string& text,
             const char* file, int line) override;
};

// Writes each line to the debugger output (platform/debug.h: standard error on Linux). Text
// that is not valid UTF-8 has its invalid bytes replaced with U+FFFD.
class DebugLogSink : public LogSink {
public:
    void log(const std::string& logger, boost::posix_time::ptime now, std::uint64_t elapsed,
             std::uint32_t thread, const void* fiber, Log::Level level, const std::string& text,
             const char* file, int line) override;
};

// Appends each line to a file with a single write, so that lines of concurrent writers never
// mix. The file is created owner read/write only when missing; the last path component must
// not be a symbolic link and the file must be a regular file. The constructor throws the mapped
// exception of the failure (FileNotFoundException, AccessDeniedException, ...); `log` throws
// the mapped exception of a failed write. No rotation, no size limit.
class FileLogSink : public LogSink {
public:
    explicit FileLogSink(const std::string& file);
    ~FileLogSink() override;

    std::string file() const { return m_file; }

    void log(const std::string& logger, boost::posix_time::ptime now, std::uint64_t elapsed,
             std::uint32_t thread, const void* fiber, Log::Level level, const std::string& text,
             const char* file, int line) override;

private:
    class Writer;
    const std::string m_file;
    std::unique_ptr<Writer> m_writer;
};

// The module's start-up initialiser (it runs before main; calling it again does nothing):
// records the start time of `elapsed` and connects the handlers of the nine "log." variables.
// It applies nothing by itself: levels, masks and sinks change only when a variable changes.
void initLogging();

}  // namespace Veltan

// `logger` (a Logger::ptr) is evaluated twice; pass a variable.
#define VELTAN_LOG_LEVEL(logger, level) \
    if (!(logger)->enabled(level)) {    \
    } else                              \
        ::Veltan::makeLogEvent((logger), (level), __FILE__, __LINE__).os()

#define VELTAN_LOG_FATAL(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::FATAL)
#define VELTAN_LOG_ERROR(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::ERROR)
#define VELTAN_LOG_WARN(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::WARN)
#define VELTAN_LOG_INFO(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::INFO)
#define VELTAN_LOG_VERBOSE(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::VERBOSE)
#define VELTAN_LOG_DEBUG(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::DEBUG)
#define VELTAN_LOG_TRACE(logger) VELTAN_LOG_LEVEL(logger, ::Veltan::Log::TRACE)
