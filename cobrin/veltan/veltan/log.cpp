#include "veltan/log.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <deque>
#include <iostream>
#include <limits>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include "platform/debug.h"
#include "platform/errors.h"
#include "platform/file.h"
#include "platform/handle.h"
#include "platform/thread.h"
#include "platform/unicode.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/fiber.h"
#include "veltan/timer.h"

namespace Veltan {

struct Logger::Key {};

namespace {

// The fiber-local slot of the logging-disabled flag (0: enabled). A fiber moves between
// threads, so the flag lives with the fiber; a thread that is not a fiber has its own value.
// Allocated by the start-up initialiser; a statement made by an earlier initialiser allocates
// it here first.
unsigned int disabledSlot() {
    static const unsigned int slot = Fiber::flsAlloc();
    return slot;
}

void setLoggingDisabledOnFiber(bool disabled) {
    Fiber::flsSet(disabledSlot(), disabled ? 1 : 0);
}

// The current fiber's address for the line format; null (written "0") on a thread that has no
// fiber, which a statement does not make one.
const void* currentFiber() {
    return Fiber::currentFiberIfAny();
}

std::uint32_t currentThreadId() {
    return platform::GetCurrentThreadId();
}

// Compiled level masks, kept so that a logger created after a mask change starts at the level
// the masks give it rather than at INFO until the next change.
struct Masks {
    boost::regex error, warn, info, verbose, debug, trace;
};

struct State {
    State() : root(std::make_shared<Logger>(Logger::Key{}, ":", nullptr, Log::INFO)) {
        root->inheritSinks(false);
    }

    // Guards every logger's children. Held while a lookup walks or grows the tree, never while
    // a caller's code runs.
    std::mutex treeMutex;
    const Logger::ptr root;

    std::mutex masksMutex;
    std::shared_ptr<const Masks> masks;  // empty until the first mask change

    std::atomic<std::uint64_t> startTime{0};

    // The library's three sinks, switched by the handlers of their variables.
    std::mutex switchMutex;
    LogSink::ptr stdoutSink;
    LogSink::ptr debugSink;
    std::shared_ptr<FileLogSink> fileSink;
};

// Never destroyed, so that statements made by static destructors still find the tree.
State& state() {
    static State* instance = new State;
    return *instance;
}

struct Variables {
    ConfigVar<std::string>::ptr errorMask =
        Config::lookup<std::string>("log.errormask", ".*", "Regex of loggers to enable error for.");
    ConfigVar<std::string>::ptr warnMask = Config::lookup<std::string>(
        "log.warnmask", ".*", "Regex of loggers to enable warning for.");
    ConfigVar<std::string>::ptr infoMask =
        Config::lookup<std::string>("log.infomask", ".*", "Regex of loggers to enable info for.");
    ConfigVar<std::string>::ptr verboseMask = Config::lookup<std::string>(
        "log.verbosemask", "", "Regex of loggers to enable verbose for.");
    ConfigVar<std::string>::ptr debugMask = Config::lookup<std::string>(
        "log.debugmask", "", "Regex of loggers to enable debugging for.");
    ConfigVar<std::string>::ptr traceMask =
        Config::lookup<std::string>("log.tracemask", "", "Regex of loggers to enable trace for.");
    ConfigVar<bool>::ptr stdoutVar = Config::lookup<bool>("log.stdout", false, "Log to stdout");
    ConfigVar<std::string>::ptr fileVar =
        Config::lookup<std::string>("log.file", "", "Log to file");
    ConfigVar<bool>::ptr debugVar = Config::lookup<bool>("log.debug", false, "Log to Debug Window");
};

Variables& variables() {
    static Variables* instance = new Variables;
    return *instance;
}

Logger::ptr logLog() {
    static const Logger::ptr* instance = new Logger::ptr(lookupLogger("veltan:log"));
    return *instance;
}

// A mask that does not compile is replaced by its variable's default.
boost::regex compileMask(const ConfigVar<std::string>::ptr& var, const char* fallback) {
    try {
        return boost::regex(var->val());
    } catch (const boost::regex_error&) {
        return boost::regex(fallback);
    }
}

// Whole-name match. A match that gives up (an expression too complex for the name) counts as
// no match, so that a mask change never fails half way.
bool matches(const std::string& name, const boost::regex& mask) {
    try {
        return boost::regex_match(name, mask);
    } catch (const std::runtime_error&) {
        return false;
    }
}

Log::Level levelFromMasks(const Masks& masks, const std::string& name) {
    if (matches(name, masks.trace)) {
        return Log::TRACE;
    }
    if (matches(name, masks.debug)) {
        return Log::DEBUG;
    }
    if (matches(name, masks.verbose)) {
        return Log::VERBOSE;
    }
    if (matches(name, masks.info)) {
        return Log::INFO;
    }
    if (matches(name, masks.warn)) {
        return Log::WARN;
    }
    if (matches(name, masks.error)) {
        return Log::ERROR;
    }
    return Log::FATAL;
}

void updateLogLevels() {
    // Two changes at once on different threads must not leave the older masks applied.
    static std::mutex* updateMutex = new std::mutex;
    std::lock_guard updating(*updateMutex);
    Variables& v = variables();
    auto masks = std::make_shared<Masks>();
    masks->error = compileMask(v.errorMask, ".*");
    masks->warn = compileMask(v.warnMask, ".*");
    masks->info = compileMask(v.infoMask, ".*");
    masks->verbose = compileMask(v.verboseMask, "");
    masks->debug = compileMask(v.debugMask, "");
    masks->trace = compileMask(v.traceMask, "");
    State& s = state();
    {
        // Stored before the visit: a logger created meanwhile either reads these masks or is
        // already in the tree when the visit reaches its parent.
        std::lock_guard lock(s.masksMutex);
        s.masks = masks;
    }
    visitLoggers([&masks](const Logger::ptr& logger) {
        Log::Level level = levelFromMasks(*masks, logger->name());
        if (level != logger->level()) {
            logger->setLevel(level, false);
        }
    });
}

void switchSink(LogSink::ptr& slot, bool on, const std::function<LogSink::ptr()>& make) {
    State& s = state();
    std::lock_guard lock(s.switchMutex);
    if (slot && !on) {
        s.root->removeSink(slot);
        slot.reset();
    } else if (!slot && on) {
        slot = make();
        s.root->addSink(slot);
    }
}

void updateStdoutSink() {
    switchSink(state().stdoutSink, variables().stdoutVar->val(),
               [] { return std::make_shared<StdoutLogSink>(); });
}

void updateDebugSink() {
    switchSink(state().debugSink, variables().debugVar->val(),
               [] { return std::make_shared<DebugLogSink>(); });
}

void updateFileSink() {
    State& s = state();
    const std::string path = variables().fileVar->val();
    std::lock_guard lock(s.switchMutex);
    if (path.empty()) {
        if (s.fileSink) {
            s.root->removeSink(s.fileSink);
            s.fileSink.reset();
        }
        return;
    }
    if (s.fileSink && s.fileSink->file() == path) {
        return;
    }
    // Open before letting go of the current file: when the new one cannot be opened, logging
    // goes on where it went, the failure is logged there and the exception reaches whoever
    // changed the variable.
    auto sink = std::make_shared<FileLogSink>(path);
    if (s.fileSink) {
        s.root->removeSink(s.fileSink);
    }
    s.fileSink = sink;
    s.root->addSink(sink);
}

void appendNumber(std::string& out, std::uint64_t value) {
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

const char* const kLevelNames[] = {"NONE", "FATAL",   "ERROR", "WARN",
                                   "INFO", "VERBOSE", "DEBUG", "TRACE"};

// The line shared by the three library sinks: time, elapsed, level, thread, fiber, logger,
// file:line, text, line feed. Built without a stream so that no locale can change it.
std::string formatLine(const std::string& logger, boost::posix_time::ptime now,
                       std::uint64_t elapsed, std::uint32_t thread, const void* fiber,
                       Log::Level level, const std::string& text, const char* file, int line) {
    std::string out = boost::posix_time::to_simple_string(now);
    out.reserve(out.size() + logger.size() + text.size() + 96);
    out += ' ';
    appendNumber(out, elapsed);
    out += ' ';
    if (level >= Log::NONE && level <= Log::TRACE) {
        out += kLevelNames[level];
    } else {
        out += std::to_string(static_cast<std::int32_t>(level));
    }
    out += ' ';
    appendNumber(out, thread);
    out += ' ';
    // As the standard stream prints a pointer: "0" for null, else "0x" and lower-case hex.
    if (fiber == nullptr) {
        out += '0';
    } else {
        char buffer[20];
        auto result = std::to_chars(buffer, buffer + sizeof buffer,
                                    reinterpret_cast<std::uintptr_t>(fiber), 16);
        out += "0x";
        out.append(buffer, result.ptr);
    }
    out += ' ';
    out += logger;
    out += ' ';
    out += file ? file : "";
    out += ':';
    out += std::to_string(line);
    out += ' ';
    out += text;
    out += '\n';
    return out;
}

[[noreturn]] void throwFileError(std::uint32_t error, const char* api, const std::string& path) {
    try {
        VELTAN_THROW_EXCEPTION_FROM_ERROR_API(error, api);
    } catch (boost::exception& e) {
        e << boost::errinfo_file_name(path);
        throw;
    }
}

const struct LoggingInitialiser {
    LoggingInitialiser() {
        disabledSlot();
        variables();
        initLogging();
    }
} g_loggingInitialiser;

}  // namespace

namespace detail {

bool loggingDisabledOnFiber() {
    // flsGet keeps the last error, which the statement's caller may be about to read.
    return Fiber::flsGet(disabledSlot()) != 0;
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, Log::Level level) {
    if (level >= Log::NONE && level <= Log::TRACE) {
        return os << kLevelNames[level];
    }
    return os << static_cast<std::int32_t>(level);
}

Logger::Logger(const Key&, const std::string& name, const ptr& parent, Log::Level level)
    : m_name(name),
      m_parent(parent),
      m_level(level),
      m_inheritSinks(true),
      m_sinks(std::make_shared<const std::vector<LogSink::ptr>>()) {}

void Logger::setLevel(Log::Level level, bool propagate) {
    m_level.store(level, relaxed);
    if (propagate) {
        std::lock_guard lock(state().treeMutex);
        for (const auto& child : m_children) {
            child->setLevelRecursive(level);
        }
    }
}

void Logger::setLevelRecursive(Log::Level level) {
    m_level.store(level, relaxed);
    for (const auto& child : m_children) {
        child->setLevelRecursive(level);
    }
}

void Logger::addSink(const LogSink::ptr& sink) {
    std::lock_guard lock(m_sinkMutex);
    auto sinks = std::make_shared<std::vector<LogSink::ptr>>(*m_sinks);
    sinks->push_back(sink);
    m_sinks = std::move(sinks);
}

void Logger::removeSink(const LogSink::ptr& sink) {
    std::lock_guard lock(m_sinkMutex);
    for (auto it = m_sinks->begin(); it != m_sinks->end(); ++it) {
        if (*it == sink) {
            auto sinks = std::make_shared<std::vector<LogSink::ptr>>(*m_sinks);
            sinks->erase(sinks->begin() + (it - m_sinks->begin()));
            m_sinks = std::move(sinks);
            return;
        }
    }
}

std::vector<LogSink::ptr> Logger::sinks() const {
    return *sinkSnapshot();
}

std::shared_ptr<const std::vector<LogSink::ptr>> Logger::sinkSnapshot() const {
    std::lock_guard lock(m_sinkMutex);
    return m_sinks;
}

Logger::ptr rootLogger() {
    return state().root;
}

Logger::ptr lookupLogger(const std::string& name) {
    State& s = state();
    if (name.empty() || name == ":") {
        return s.root;
    }
    std::lock_guard lock(s.treeMutex);
    Logger::ptr current = s.root;
    std::string path;
    size_t begin = 0;
    while (begin <= name.size()) {
        size_t end = name.find(':', begin);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (end > begin) {
            if (!path.empty()) {
                path += ':';
            }
            path.append(name, begin, end - begin);
            auto it = current->m_children.find(path);
            if (it != current->m_children.end()) {
                current = *it;
            } else {
                Log::Level level = Log::INFO;
                {
                    std::lock_guard masksLock(s.masksMutex);
                    if (s.masks) {
                        level = levelFromMasks(*s.masks, path);
                    }
                }
                auto child = std::make_shared<Logger>(Logger::Key{}, path, current, level);
                current->m_children.insert(child);
                current = std::move(child);
            }
        }
        begin = end + 1;
    }
    return current;
}

void visitLoggers(const std::function<void(const Logger::ptr&)>& dg) {
    State& s = state();
    std::deque<Logger::ptr> queue{s.root};
    while (!queue.empty()) {
        Logger::ptr logger = std::move(queue.front());
        queue.pop_front();
        dg(logger);
        std::lock_guard lock(s.treeMutex);
        queue.insert(queue.end(), logger->m_children.begin(), logger->m_children.end());
    }
}

LogEvent::LogEvent(const Logger::ptr& logger, Log::Level level, const char* file, int line)
    : m_logger(logger),
      m_level(level),
      m_file(file),
      m_line(line),
      m_lastError(platform::GetLastError()),
      m_errno(errno) {}

LogEvent::LogEvent(const LogEvent& other)
    : m_logger(other.m_logger),
      m_level(other.m_level),
      m_file(other.m_file),
      m_line(other.m_line),
      m_lastError(platform::GetLastError()),
      m_errno(errno) {}

LogEvent::~LogEvent() {
    // Statements stand in destructors and other code that must not throw; an exception here
    // would end the process (a full log disk would take the service down), so a failing sink
    // costs the statement and nothing more.
    try {
        flushLogEvent(*this);
    } catch (...) {
    }
    platform::SetLastError(m_lastError);
    errno = m_errno;
}

LogEvent makeLogEvent(const Logger::ptr& logger, Log::Level level, const char* file, int line) {
    return LogEvent(logger, level, file, line);
}

void flushLogEvent(LogEvent& event) {
    std::string text = event.m_text.str();
    if (text.empty()) {
        return;
    }
    event.m_text.str(std::string());
    writeLogEvent(event.m_logger, event.m_level, text, event.m_file, event.m_line);
}

void writeLogEvent(const Logger::ptr& logger, Log::Level level, const std::string& text,
                   const char* file, int line) {
    if (text.empty()) {
        return;
    }
    if (level != Log::FATAL && (logger->level() < level || detail::loggingDisabledOnFiber())) {
        return;
    }
    platform::LastErrorPreserver preserve;
    // Whatever a sink logs on this fiber is dropped (FATAL excepted) until the delivery ends,
    // also when a sink throws.
    struct Disable {
        const bool wasEnabled = !detail::loggingDisabledOnFiber();
        Disable() { setLoggingDisabledOnFiber(true); }
        ~Disable() {
            if (wasEnabled) {
                try {
                    setLoggingDisabledOnFiber(false);
                } catch (...) {
                    // Clearing a value already stored on this fiber does not fail.
                }
            }
        }
    } disable;

    const std::uint64_t elapsed =
        TimerManager::now() - state().startTime.load(std::memory_order_relaxed);
    const boost::posix_time::ptime now = boost::posix_time::microsec_clock::universal_time();
    const std::uint32_t thread = currentThreadId();
    const void* fiber = currentFiber();

    for (Logger::ptr current = logger; current;) {
        auto sinks = current->sinkSnapshot();
        for (const auto& sink : *sinks) {
            sink->log(logger->name(), now, elapsed, thread, fiber, level, text, file, line);
        }
        if (!current->inheritSinks()) {
            break;
        }
        current = current->parent();
    }
}

void StdoutLogSink::log(const std::string& logger, boost::posix_time::ptime now,
                        std::uint64_t elapsed, std::uint32_t thread, const void* fiber,
                        Log::Level level, const std::string& text, const char* file, int line) {
    std::string out = formatLine(logger, now, elapsed, thread, fiber, level, text, file, line);
    std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
    std::cout.flush();
}

void DebugLogSink::log(const std::string& logger, boost::posix_time::ptime now,
                       std::uint64_t elapsed, std::uint32_t thread, const void* fiber,
                       Log::Level level, const std::string& text, const char* file, int line) {
    std::string out = formatLine(logger, now, elapsed, thread, fiber, level, text, file, line);
    // Converted without the rejecting flag: a stray byte in a text becomes U+FFFD instead of
    // failing the statement.
    const int length = static_cast<int>(std::min<size_t>(out.size(), INT_MAX / 2));
    std::u16string wide(static_cast<size_t>(length) + 1, u'\0');
    int n = platform::MultiByteToWideChar(platform::CP_UTF8, 0, out.data(), length, wide.data(),
                                          length);
    if (n <= 0) {
        return;
    }
    wide.resize(static_cast<size_t>(n));
    platform::OutputDebugStringW(wide.c_str());
}

// Appends whole lines to a file opened for appending. Stands in for the library's file
// stream, with the same open mode.
class FileLogSink::Writer {
public:
    explicit Writer(const std::string& path) : m_handle(platform::openAppendOnlyFile(path)) {
        if (m_handle == platform::INVALID_HANDLE_VALUE) {
            fail(platform::GetLastError(), path);
        }
    }

    ~Writer() { platform::CloseHandle(m_handle); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // One write for the line, so that lines of concurrent writers never mix; only what the
    // system leaves unwritten (a full disk) is written by a second call.
    void write(const std::string& line, const std::string& path) {
        const char* data = line.data();
        size_t left = line.size();
        while (left > 0) {
            platform::DWORD piece = static_cast<platform::DWORD>(
                std::min<size_t>(left, std::numeric_limits<platform::DWORD>::max()));
            platform::DWORD written = 0;
            if (!platform::WriteFile(m_handle, data, piece, &written, nullptr)) {
                throwFileError(platform::GetLastError(), "write", path);
            }
            data += written;
            left -= written;
        }
    }

private:
    [[noreturn]] static void fail(std::uint32_t error, const std::string& path) {
        const Logger::ptr log = logLog();
        if (log->enabled(Log::ERROR)) {
            std::ostringstream text;
            formatLastError(text, error);
            VELTAN_LOG_ERROR(log) << "open(" << path << "): -1 (" << text.str() << ")";
        }
        throwFileError(error, "open", path);
    }

    platform::HANDLE m_handle;
};

FileLogSink::FileLogSink(const std::string& file)
    : m_file(file), m_writer(std::make_unique<Writer>(file)) {}

FileLogSink::~FileLogSink() = default;

void FileLogSink::log(const std::string& logger, boost::posix_time::ptime now,
                      std::uint64_t elapsed, std::uint32_t thread, const void* fiber,
                      Log::Level level, const std::string& text, const char* file, int line) {
    m_writer->write(formatLine(logger, now, elapsed, thread, fiber, level, text, file, line),
                    m_file);
}

void initLogging() {
    static std::once_flag once;
    std::call_once(once, [] {
        state().startTime.store(TimerManager::now(), std::memory_order_relaxed);
        Variables& v = variables();
        for (const auto& mask :
             {v.errorMask, v.warnMask, v.infoMask, v.verboseMask, v.debugMask, v.traceMask}) {
            mask->onChange.connect(&updateLogLevels);
        }
        v.fileVar->onChange.connect(&updateFileSink);
        v.stdoutVar->onChange.connect(&updateStdoutSink);
        v.debugVar->onChange.connect(&updateDebugSink);
    });
}

}  // namespace Veltan
