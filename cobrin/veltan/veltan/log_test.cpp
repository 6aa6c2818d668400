/*
 * Exercises the logging library from the logger tree down to the bytes that reach stdout, stderr
 * and log files. A statement goes from the macro to its logger, to that logger's sinks and then up
 * the parents, and small sinks defined here record what arrives, in what order and in what state.
 * Loggers, root sinks and configuration variables are shared by the whole process and outlive a
 * test. Tests therefore look up names under their own prefixes, take off the sinks they add and
 * put levels back, while the LogVariables fixture resets the variables, which in turn set levels
 * and switch the root's sinks.
 */
#include "veltan/log.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/regex.hpp>

#include "platform/errors.h"
#include "platform/thread.h"
#include "testing/support/testing.h"
#include "veltan/config.h"
#include "veltan/exception.h"
#include "veltan/fiber.h"

namespace {

using namespace Veltan;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;
using testing::ElementsAre;
using testing::ElementsAreArray;

// One delivery as a sink saw it. The file name is copied into a string, so comparisons go by
// content and not by pointer. The time and the fiber are not kept here.
struct Record {
    std::string sink;
    std::string logger;
    std::uint64_t elapsed;
    std::uint32_t thread;
    Log::Level level;
    std::string text;
    std::string file;
    int line;
};

// Remembers every statement it receives, tagged with its own name, in one shared list so that
// the delivery order across sinks shows.
class CapturingSink : public LogSink {
public:
    // Holds a reference to the caller's vector, so the vector must outlive every delivery. A test
    // has to remove the sink from its logger before the vector goes out of scope, because the
    // logger lives on.
    CapturingSink(std::string name, std::vector<Record>& records)
        : m_name(std::move(name)), m_records(records) {}
    void log(const std::string& logger, ptime, std::uint64_t elapsed, std::uint32_t thread,
             const void*, Log::Level level, const std::string& text, const char* file,
             int line) override {
        // There is no lock here, so this sink suits tests that log from one thread. CountingSink
        // serves the threaded one.
        m_records.push_back({m_name, logger, elapsed, thread, level, text, file, line});
    }

private:
    std::string m_name;
    std::vector<Record>& m_records;
};

// Reduces the records to sink names, so that one ElementsAre checks the number of calls and their
// order together.
std::vector<std::string> sinkNames(const std::vector<Record>& records) {
    std::vector<std::string> names;
    for (const auto& r : records) {
        names.push_back(r.sink);
    }
    return names;
}

// Reads bytes unchanged, newlines included. A file that cannot be opened gives an empty string,
// not an error.
std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Drops the newline of each line, and a final newline adds no empty line: "a\nb\n" gives two
// entries.
std::vector<std::string> readLines(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path, std::ios::binary);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Puts the library's log variables back to their defaults, whatever a test did to them.
class LogVariables : public testing::Test {
protected:
    // Serves log.file as well as the masks, since all of them are string variables. The name must
    // belong to a registered variable of exactly this type: the cast gives null otherwise, and
    // callers use the result at once.
    static ConfigVar<std::string>::ptr mask(const char* name) {
        auto var = std::dynamic_pointer_cast<ConfigVar<std::string>>(Config::lookupByName(name));
        EXPECT_NE(var, nullptr) << name;
        return var;
    }
    // The counterpart of mask() for log.stdout and log.debug. The two are not interchangeable, as
    // the cast checks the variable's value type.
    static ConfigVar<bool>::ptr flag(const char* name) {
        auto var = std::dynamic_pointer_cast<ConfigVar<bool>>(Config::lookupByName(name));
        EXPECT_NE(var, nullptr) << name;
        return var;
    }

    // Runs even when an ASSERT has left the test body early, so a failed test does not pass its
    // masks or root sinks on to the next one.
    void TearDown() override {
        // With ".*" in these three and the other three masks empty, loggers come out at INFO, the
        // level that tests outside this fixture expect to start from.
        for (const char* name : {"log.errormask", "log.warnmask", "log.infomask"}) {
            mask(name)->val(".*");
        }
        for (const char* name : {"log.verbosemask", "log.debugmask", "log.tracemask"}) {
            mask(name)->val("");
        }
        mask("log.file")->val("");
        flag("log.stdout")->val(false);
        flag("log.debug")->val(false);
    }
};

TEST(Logger, LookupBuildsTheTreeOfColonSeparatedNames) {
    Logger::ptr root = rootLogger();
    EXPECT_EQ(root->name(), ":");
    EXPECT_EQ(root->parent(), nullptr);
    EXPECT_FALSE(root->inheritSinks());
    // Holds only while the masks have their defaults, so it depends on earlier tests having
    // restored them.
    EXPECT_EQ(root->level(), Log::INFO);

    // A single lookup creates the missing ancestors too: neither "tree" nor "tree:middle" has been
    // asked for at this point.
    Logger::ptr leaf = lookupLogger("tree:middle:leaf");
    EXPECT_EQ(leaf->name(), "tree:middle:leaf");
    EXPECT_TRUE(leaf->inheritSinks());
    EXPECT_EQ(leaf->level(), Log::INFO);
    Logger::ptr middle = leaf->parent();
    ASSERT_NE(middle, nullptr);
    EXPECT_EQ(middle->name(), "tree:middle");
    ASSERT_NE(middle->parent(), nullptr);
    EXPECT_EQ(middle->parent()->name(), "tree");
    EXPECT_EQ(middle->parent()->parent(), root);
    EXPECT_EQ(lookupLogger("tree:middle"), middle);

    struct Case {
        const char* name;
        Logger::ptr expected;
    };
    // Empty parts between colons are skipped. "tree:::middle::leaf::" leaves tree, middle and
    // leaf, so it names the same logger as the plain spelling, while "::" leaves no part at all
    // and names the root.
    for (const Case& c :
         {Case{"", root}, Case{":", root}, Case{"::", root}, Case{"tree:middle:leaf", leaf},
          Case{"tree::middle:leaf", leaf}, Case{":tree:middle:leaf", leaf},
          Case{"tree:middle:leaf:", leaf}, Case{"tree:::middle::leaf::", leaf}}) {
        EXPECT_EQ(lookupLogger(c.name), c.expected) << "'" << c.name << "'";
    }
}

TEST(Logger, VisitIsBreadthFirstWithChildrenInByteOrder) {
    // The order is unsorted on purpose, so creation order cannot pass for byte order. "visit" and
    // "visit:c" are not listed and come into being as parents.
    for (const char* name : {"visit:c:x", "visit:a:z", "visit:B", "visit:a:y", "visit:a"}) {
        lookupLogger(name);
    }
    std::vector<std::string> seen;
    std::map<std::string, int> counts;
    // The visit covers the whole process's tree, including loggers left by other tests, so the
    // names are collected first and filtered afterwards.
    visitLoggers([&](const Logger::ptr& logger) {
        if (seen.empty()) {
            EXPECT_EQ(logger, rootLogger());
        }
        seen.push_back(logger->name());
        // Counts visits per name, so that a logger reached twice shows up below.
        ++counts[logger->name()];
        // Looking loggers up from inside the visit must not deadlock.
        lookupLogger(logger->name());
    });
    std::vector<std::string> ours;
    // With start position 0, rfind can match at the beginning only, which makes this a prefix
    // test.
    std::copy_if(seen.begin(), seen.end(), std::back_inserter(ours),
                 [](const std::string& n) { return n.rfind("visit", 0) == 0; });
    // Byte order puts 'B' (0x42) before 'a' (0x61). Breadth first puts "visit:c" ahead of
    // "visit:a:y"; a depth-first walk would go from "visit:a" straight to its children.
    EXPECT_THAT(ours, ElementsAre("visit", "visit:B", "visit:a", "visit:c", "visit:a:y",
                                  "visit:a:z", "visit:c:x"));
    for (const auto& [name, count] : counts) {
        EXPECT_EQ(count, 1) << name;
    }

    // Calling an empty std::function throws bad_function_call, and the root means there is at
    // least one logger to call it for.
    EXPECT_THROW(visitLoggers(nullptr), std::bad_function_call);
}

TEST(Logger, EnabledComparesLevelsAndAlwaysLetsFatalThrough) {
    Logger::ptr logger = lookupLogger("enabled:probe");
    struct Case {
        Log::Level loggerLevel;
        Log::Level statement;
        bool enabled;
    };
    // A statement passes when its level is not above the logger's, counting NONE as 0, FATAL 1,
    // ERROR 2, INFO 4, VERBOSE 5, DEBUG 6 and TRACE 7. VERBOSE at an INFO logger fails because 5 >
    // 4. FATAL at NONE would fail by the same sum (1 > 0), but it is the exception and passes.
    for (const Case& c : {Case{Log::NONE, Log::FATAL, true}, Case{Log::NONE, Log::ERROR, false},
                          Case{Log::FATAL, Log::FATAL, true}, Case{Log::FATAL, Log::ERROR, false},
                          Case{Log::INFO, Log::ERROR, true}, Case{Log::INFO, Log::INFO, true},
                          Case{Log::INFO, Log::VERBOSE, false}, Case{Log::TRACE, Log::TRACE, true},
                          Case{Log::DEBUG, Log::TRACE, false}}) {
        // The second argument keeps the change on this logger and off its descendants.
        logger->setLevel(c.loggerLevel, false);
        EXPECT_EQ(logger->enabled(c.statement), c.enabled)
            << "logger " << c.loggerLevel << ", statement " << c.statement;
    }
    logger->setLevel(Log::INFO, false);
}

TEST(Logger, SetLevelPropagatesToEveryDescendantOnlyWhenAsked) {
    Logger::ptr top = lookupLogger("levels:top");
    Logger::ptr child = lookupLogger("levels:top:child");
    Logger::ptr grandchild = lookupLogger("levels:top:child:grandchild");
    Logger::ptr sibling = lookupLogger("levels:sibling");

    top->setLevel(Log::DEBUG, false);
    EXPECT_EQ(top->level(), Log::DEBUG);
    EXPECT_EQ(child->level(), Log::INFO);

    // Propagation goes downwards only: the child and grandchild follow, while the sibling and the
    // parent stay at INFO.
    top->setLevel(Log::TRACE, true);
    EXPECT_EQ(child->level(), Log::TRACE);
    EXPECT_EQ(grandchild->level(), Log::TRACE);
    EXPECT_EQ(sibling->level(), Log::INFO);
    EXPECT_EQ(top->parent()->level(), Log::INFO);

    // Without a second argument the level propagates, as the grandchild shows. This also puts the
    // whole subtree back to INFO.
    top->setLevel(Log::INFO);
    EXPECT_EQ(grandchild->level(), Log::INFO);
}

TEST(Logger, DeliveryGoesUpTheTreeInSinkOrder) {
    std::vector<Record> records;
    auto b1 = std::make_shared<CapturingSink>("b1", records);
    auto b2 = std::make_shared<CapturingSink>("b2", records);
    auto a = std::make_shared<CapturingSink>("a", records);
    auto top = std::make_shared<CapturingSink>("top", records);
    Logger::ptr loggerB = lookupLogger("deliver:a:b");
    Logger::ptr loggerA = lookupLogger("deliver:a");
    Logger::ptr loggerTop = lookupLogger("deliver");
    // Sinks go on all three levels of one branch, two of them on the leaf, so the order within a
    // logger and the order between loggers both show.
    loggerB->addSink(b1);
    loggerB->addSink(b2);
    loggerA->addSink(a);
    loggerTop->addSink(top);

    // The statement must stay on one line with the declaration of `line` directly beneath it,
    // because that takes __LINE__ - 1 as the line the macro recorded.
    VELTAN_LOG_INFO(loggerB) << "one " << 1;
    const int line = __LINE__ - 1;
    // The logger's own sinks come first, in the order they were added, then the parent's, then the
    // grandparent's.
    EXPECT_THAT(sinkNames(records), ElementsAre("b1", "b2", "a", "top"));
    for (const auto& r : records) {
        // Every sink sees the logger that made the statement, not its own.
        EXPECT_EQ(r.logger, "deliver:a:b");
        EXPECT_EQ(r.level, Log::INFO);
        EXPECT_EQ(r.text, "one 1");
        EXPECT_EQ(r.file, __FILE__);
        EXPECT_EQ(r.line, line);
        EXPECT_EQ(r.thread, static_cast<std::uint32_t>(::gettid()));
        // The elapsed time is the same for all four sinks, so it belongs to the statement and not
        // to the single call.
        EXPECT_EQ(r.elapsed, records[0].elapsed);
    }

    // A logger that does not pass statements on ends the walk.
    records.clear();
    // Cuts the step from "deliver:a" to its parent. Its own sink is still called, so "a" stays in
    // the list and "top" drops out.
    loggerA->inheritSinks(false);
    VELTAN_LOG_INFO(loggerB) << "two";
    EXPECT_THAT(sinkNames(records), ElementsAre("b1", "b2", "a"));
    loggerA->inheritSinks(true);

    // Added twice, called twice; removal takes out the first entry only.
    records.clear();
    // The leaf's list becomes b1, b2, b1. Removing b1 once takes the front entry and leaves b2,
    // b1, which is the order expected after "four".
    loggerB->addSink(b1);
    VELTAN_LOG_INFO(loggerB) << "three";
    EXPECT_THAT(sinkNames(records), ElementsAre("b1", "b2", "b1", "a", "top"));
    records.clear();
    loggerB->removeSink(b1);
    // Removing a sink that is not in the list changes nothing and does not fail.
    loggerB->removeSink(std::make_shared<CapturingSink>("stranger", records));
    VELTAN_LOG_INFO(loggerB) << "four";
    EXPECT_THAT(sinkNames(records), ElementsAre("b2", "b1", "a", "top"));

    // One removal each is enough now, since b1 is down to a single entry. The check for an empty
    // list confirms it.
    for (const auto& sink : {b2, b1}) {
        loggerB->removeSink(sink);
    }
    loggerA->removeSink(a);
    loggerTop->removeSink(top);
    EXPECT_TRUE(loggerB->sinks().empty());
}

TEST(Logger, StatementsBelowTheLevelBuildNoTextAndFatalAlwaysWrites) {
    std::vector<Record> records;
    auto sink = std::make_shared<CapturingSink>("s", records);
    Logger::ptr logger = lookupLogger("statements:probe");
    logger->addSink(sink);
    // Counts how often the streamed operand is evaluated, which tells a skipped statement from one
    // that builds its text and then throws it away.
    int built = 0;
    auto text = [&built] {
        ++built;
        return std::string("text");
    };

    // At NONE the ERROR statement does not evaluate text(), while the FATAL one does and is
    // delivered, so the counter stands at 1.
    logger->setLevel(Log::NONE, false);
    VELTAN_LOG_ERROR(logger) << text();
    VELTAN_LOG_FATAL(logger) << text();
    EXPECT_EQ(built, 1);
    EXPECT_THAT(sinkNames(records), ElementsAre("s"));
    EXPECT_EQ(records[0].level, Log::FATAL);

    // DEBUG lets the DEBUG statement through and stops the TRACE one, so one more text is built: 1
    // + 1 = 2.
    logger->setLevel(Log::DEBUG, false);
    VELTAN_LOG_TRACE(logger) << text();
    VELTAN_LOG_DEBUG(logger) << text();
    EXPECT_EQ(built, 2);
    EXPECT_EQ(records.size(), 2u);

    // An empty text writes nothing, whatever the level.
    VELTAN_LOG_FATAL(logger) << "";
    // The logger is at DEBUG, so ERROR would pass here. The empty text alone keeps the record
    // count at 2.
    writeLogEvent(logger, Log::ERROR, "", "file", 1);
    EXPECT_EQ(records.size(), 2u);

    // The macro is one statement, even under an if without braces.
    bool branch = false;
    // If the macro expanded to a bare if, this else would bind to that hidden if, and with branch
    // false nothing would be written.
    if (branch)
        VELTAN_LOG_ERROR(logger) << "not taken";
    else
        VELTAN_LOG_ERROR(logger) << "taken";
    EXPECT_EQ(records.back().text, "taken");

    // A copied event starts with an empty text.
    {
        // An event delivers its text when it is destroyed, so "original" appears after the closing
        // brace. The copy is destroyed first and, being empty, writes nothing.
        LogEvent event = makeLogEvent(logger, Log::INFO, "copy.cpp", 3);
        event.os() << "original";
        LogEvent copy(event);
        EXPECT_EQ(copy.text(), "");
        EXPECT_EQ(copy.file(), std::string("copy.cpp"));
    }
    EXPECT_EQ(records.back().text, "original");
    // The four are the FATAL text, the DEBUG text, "taken" and "original".
    EXPECT_EQ(records.size(), 4u);

    logger->removeSink(sink);
    logger->setLevel(Log::INFO, false);
}

// Logs from inside its own delivery: once at ERROR (dropped), once at FATAL (written).
class ReentrantSink : public LogSink {
public:
    ReentrantSink(Logger::ptr logger) : m_logger(std::move(logger)) {}
    void log(const std::string&, ptime, std::uint64_t, std::uint32_t, const void*, Log::Level level,
             const std::string& text, const char*, int) override {
        // Recorded before the inner statements run, so an outer text precedes the texts it
        // triggers.
        texts.push_back(text);
        enabledInside.push_back(m_logger->enabled(Log::ERROR));
        fatalInside.push_back(m_logger->enabled(Log::FATAL));
        // FATAL gets through even while logging is disabled, so without this check every inner
        // FATAL would deliver another one without end.
        if (level != Log::FATAL) {
            VELTAN_LOG_ERROR(m_logger) << "inner error";
            // Goes past the macro's level check. It is dropped all the same, so writeLogEvent must
            // look at the disabled flag itself.
            writeLogEvent(m_logger, Log::ERROR, "inner direct", __FILE__, __LINE__);
            VELTAN_LOG_FATAL(m_logger) << "inner fatal";
        }
    }
    // The three vectors grow together: the same index in each describes the same delivery.
    std::vector<std::string> texts;
    std::vector<bool> enabledInside;
    std::vector<bool> fatalInside;

private:
    Logger::ptr m_logger;
};

// Fails on every call. It changes the last error before throwing, so that a test can tell whether
// the caller's value is put back, and counts the calls because it leaves no other trace.
class ThrowingSink : public LogSink {
public:
    void log(const std::string&, ptime, std::uint64_t, std::uint32_t, const void*, Log::Level,
             const std::string&, const char*, int) override {
        ++calls;
        platform::SetLastError(platform::ERROR_DISK_FULL);
        throw std::runtime_error("sink failed");
    }
    int calls = 0;
};

TEST(Logger, LoggingIsDisabledOnTheFiberDuringDelivery) {
    Logger::ptr logger = lookupLogger("disabled:probe");
    auto sink = std::make_shared<ReentrantSink>(logger);
    logger->addSink(sink);

    VELTAN_LOG_ERROR(logger) << "outer";
    // Of the three inner attempts only the FATAL one arrives. It is a nested delivery of its own,
    // hence two entries in each vector, and ERROR is still disabled inside it.
    EXPECT_THAT(sink->texts, ElementsAre("outer", "inner fatal"));
    EXPECT_THAT(sink->enabledInside, ElementsAre(false, false));
    EXPECT_THAT(sink->fatalInside, ElementsAre(true, true));
    // Written again once the delivery is over.
    EXPECT_TRUE(logger->enabled(Log::ERROR));
    // The same pair appears again, which shows that neither the nested nor the outer delivery left
    // logging switched off.
    VELTAN_LOG_ERROR(logger) << "after";
    EXPECT_THAT(sink->texts, ElementsAre("outer", "inner fatal", "after", "inner fatal"));
    logger->removeSink(sink);

    // A sink that throws ends the delivery; the flag is cleared all the same. The exception
    // leaves writeLogEvent, but not a statement, which may stand where nothing may throw.
    std::vector<Record> records;
    auto thrower = std::make_shared<ThrowingSink>();
    auto after = std::make_shared<CapturingSink>("after", records);
    // The thrower goes in first, so the empty record list further down proves that sinks behind a
    // failing one are not called.
    logger->addSink(thrower);
    logger->addSink(after);
    EXPECT_THROW(writeLogEvent(logger, Log::ERROR, "direct", "f", 1), std::runtime_error);
    EXPECT_TRUE(logger->enabled(Log::ERROR));
    EXPECT_NO_THROW(VELTAN_LOG_ERROR(logger) << "boom");
    EXPECT_EQ(thrower->calls, 2);
    EXPECT_TRUE(records.empty());
    EXPECT_TRUE(logger->enabled(Log::ERROR));

    // Destructors are noexcept by default, so an exception leaving this statement would end the
    // process through std::terminate.
    struct LogsOnDestruction {
        Logger::ptr logger;
        ~LogsOnDestruction() { VELTAN_LOG_ERROR(logger) << "unwinding"; }
    };
    { LogsOnDestruction quiet{logger}; }
    // Here the statement runs while "first" is unwinding the stack. The sink's own exception must
    // stay inside the statement, and the logic_error must arrive unchanged.
    EXPECT_THROW(
        {
            LogsOnDestruction guard{logger};
            throw std::logic_error("first");
        },
        std::logic_error);
    // One direct call, one statement and two destructors make 4, so the quiet destructors did
    // reach the sink.
    EXPECT_EQ(thrower->calls, 4);
    logger->removeSink(thrower);
    logger->removeSink(after);
}

// The disabled flag belongs to the fiber, not the thread: a sink that runs another fiber on
// the same thread during its delivery finds logging enabled there, and the flag is back on the
// delivering fiber when it resumes. Lines carry the current fiber and the thread's id; a
// thread without a fiber logs with fiber 0 and is not made one.
TEST(Logger, DisabledFlagIsPerFiberAndLinesNameFiberAndThread) {
    struct Seen {
        const void* fiber;
        std::uint32_t thread;
        std::string text;
    };
    // Runs a second fiber in the middle of a delivery and notes whether logging is enabled at
    // three points: in that fiber, back on the delivering one, and in that fiber after it resumes.
    class FiberSink : public LogSink {
    public:
        explicit FiberSink(Logger::ptr logger) : m_logger(std::move(logger)) {}
        void log(const std::string&, ptime, std::uint64_t, std::uint32_t thread, const void* fiber,
                 Log::Level, const std::string& text, const char*, int) override {
            seen.push_back({fiber, thread, text});
            // Recorded above before this return, so the "plain" line, logged on a thread without a
            // fiber, is noted without starting one.
            if (text != "outer") {
                return;
            }
            // The first call() runs the body up to yield(), which comes back to the delivering
            // fiber. The second resumes behind the yield and lets the body finish before `other`
            // is released.
            Fiber::ptr other = std::make_shared<Fiber>([this] {
                otherEnabled = m_logger->enabled(Log::ERROR);
                Fiber::yield();
                otherEnabledAfterResume = m_logger->enabled(Log::ERROR);
            });
            other->call();
            // Must stand between the two calls: it checks that the delivering fiber got its own
            // flag back after the switch.
            deliveringDisabled = !m_logger->enabled(Log::ERROR);
            other->call();
        }
        std::vector<Seen> seen;
        bool otherEnabled = false;
        bool otherEnabledAfterResume = false;
        bool deliveringDisabled = false;

    private:
        Logger::ptr m_logger;
    };

    Logger::ptr logger = lookupLogger("disabled:perfiber");
    auto sink = std::make_shared<FiberSink>(logger);
    logger->addSink(sink);

    // The statement is made inside a fiber so that the sink receives a pointer to compare with
    // fiber.get().
    Fiber::ptr fiber = std::make_shared<Fiber>([&] { VELTAN_LOG_ERROR(logger) << "outer"; });
    fiber->call();
    EXPECT_TRUE(sink->otherEnabled);
    EXPECT_TRUE(sink->otherEnabledAfterResume);
    EXPECT_TRUE(sink->deliveringDisabled);
    // An ASSERT, because the next lines index the vector.
    ASSERT_EQ(sink->seen.size(), 1u);
    EXPECT_EQ(sink->seen[0].fiber, fiber.get());
    EXPECT_EQ(sink->seen[0].thread, platform::GetCurrentThreadId());

    // Starts as true, so the check below cannot pass unless the thread has really stored its
    // result.
    bool madeFiber = true;
    std::uint32_t threadId = 0;
    std::thread plain([&] {
        threadId = platform::GetCurrentThreadId();
        VELTAN_LOG_ERROR(logger) << "plain";
        madeFiber = Fiber::currentFiberIfAny() != nullptr;
    });
    // The join has to come first, as threadId, madeFiber and the sink's list are written on the
    // other thread without a lock.
    plain.join();
    ASSERT_EQ(sink->seen.size(), 2u);
    EXPECT_EQ(sink->seen[1].text, "plain");
    EXPECT_EQ(sink->seen[1].fiber, nullptr);
    EXPECT_EQ(sink->seen[1].thread, threadId);
    EXPECT_FALSE(madeFiber);
    logger->removeSink(sink);
}

TEST(Logger, StatementKeepsTheLastErrorAndErrno) {
    Logger::ptr logger = lookupLogger("lasterror:probe");
    std::vector<Record> records;
    auto capture = std::make_shared<CapturingSink>("c", records);
    auto thrower = std::make_shared<ThrowingSink>();
    logger->addSink(capture);

    // Changes both error values while the text is being built, as a called function might, so the
    // statement has to save them before it evaluates its operands.
    auto clobber = [] {
        platform::SetLastError(platform::ERROR_ACCESS_DENIED);
        errno = EIO;
        return "clobbered";
    };
    // Set immediately before the statement, since other calls in between could change errno. The
    // values differ from those that clobber() and ThrowingSink store.
    platform::SetLastError(1234);
    errno = EDOM;
    VELTAN_LOG_ERROR(logger) << "text " << clobber();
    EXPECT_EQ(platform::GetLastError(), 1234u);
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(records.size(), 1u);

    // Also when a sink fails.
    logger->addSink(thrower);
    platform::SetLastError(4321);
    errno = ERANGE;
    VELTAN_LOG_ERROR(logger) << clobber();
    EXPECT_EQ(platform::GetLastError(), 4321u);
    EXPECT_EQ(errno, ERANGE);
    // The values survive even when the exception leaves the function, so they are restored on the
    // way out and not just after success.
    EXPECT_THROW(writeLogEvent(logger, Log::ERROR, "direct", "f", 1), std::runtime_error);
    EXPECT_EQ(platform::GetLastError(), 4321u);
    EXPECT_EQ(errno, ERANGE);
    EXPECT_EQ(thrower->calls, 2);

    logger->removeSink(capture);
    logger->removeSink(thrower);
}

// Adds nothing to the fixture; it gives the mask tests a suite name and the reset in TearDown.
class LogMasks : public LogVariables {};

TEST_F(LogMasks, EachMaskSetsTheLevelOfTheLoggersItMatches) {
    // The positions matter: levels[i] in each case belongs to names[i].
    const std::vector<std::string> names = {"mask", "mask:a", "mask:a:b", "mask:c"};
    for (const auto& name : names) {
        lookupLogger(name);
    }
    struct Case {
        const char* error;
        const char* warn;
        const char* info;
        const char* verbose;
        const char* debug;
        const char* trace;
        std::vector<Log::Level> levels;  // of `names`, in order
    };
    using L = Log;
    // With "mask:a.*" as the trace mask, "mask:a" and "mask:a:b" go to TRACE while "mask" and
    // "mask:c" keep INFO. A logger that no mask matches ends at FATAL, as in the row with "mask:c"
    // alone. "(" as the error mask counts as ".*" and gives ERROR everywhere.
    const Case cases[] = {
        {".*", ".*", ".*", "", "", "", {L::INFO, L::INFO, L::INFO, L::INFO}},
        {".*", ".*", ".*", "", "", "mask:a.*", {L::INFO, L::TRACE, L::TRACE, L::INFO}},
        // The whole name must match.
        {".*", ".*", ".*", "", "", "mask:a", {L::INFO, L::TRACE, L::INFO, L::INFO}},
        {".*", ".*", ".*", "", "mask:a:.*", "", {L::INFO, L::INFO, L::DEBUG, L::INFO}},
        {".*", ".*", ".*", "mask:c|mask", "", "", {L::VERBOSE, L::INFO, L::INFO, L::VERBOSE}},
        {".*", "mask:a.*", "", "", "", "", {L::ERROR, L::WARN, L::WARN, L::ERROR}},
        {"mask:c", "", "", "", "", "", {L::FATAL, L::FATAL, L::FATAL, L::ERROR}},
        // The highest matching mask wins, whatever the lower ones say.
        {"",
         "",
         "",
         "mask.*",
         "mask:a.*",
         "mask:a:b.*",
         {L::VERBOSE, L::DEBUG, L::TRACE, L::VERBOSE}},
        // An invalid expression counts as its variable's default.
        {"(", "", "", "", "", "", {L::ERROR, L::ERROR, L::ERROR, L::ERROR}},
        {".*", ".*", ".*", "", "", "[", {L::INFO, L::INFO, L::INFO, L::INFO}},
    };
    // Labels failures with the table row and makes the name of the fresh logger unique. A repeated
    // name would find an existing logger and no longer test creation.
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(row);
        // Each assignment takes effect by itself, so the levels are compared only after the last
        // of the six is set.
        mask("log.errormask")->val(c.error);
        mask("log.warnmask")->val(c.warn);
        mask("log.infomask")->val(c.info);
        mask("log.verbosemask")->val(c.verbose);
        mask("log.debugmask")->val(c.debug);
        mask("log.tracemask")->val(c.trace);
        for (size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(lookupLogger(names[i])->level(), c.levels[i]) << names[i];
        }
        // A logger created now gets the masks' level at once.
        std::string fresh = "mask:a:b:fresh" + std::to_string(row);
        // The fresh logger is expected to match the same masks as "mask:a:b", so it shares
        // levels[2]. A new row whose mask names "mask:a:b" exactly would break this, because the
        // whole name has to match.
        EXPECT_EQ(lookupLogger(fresh)->level(), c.levels[2]) << fresh;
        ++row;
    }
}

// Sink switching and the line format of the three library sinks.
class LogSinks : public LogVariables {
protected:
    template <class T>
    static int rootSinksOf() {
        // Counts by dynamic type: the comparison adds 1 for a sink of type T and 0 for any other.
        int n = 0;
        for (const auto& sink : rootLogger()->sinks()) {
            n += std::dynamic_pointer_cast<T>(sink) != nullptr;
        }
        return n;
    }
    static std::shared_ptr<FileLogSink> rootFileSink() {
        // Returns null when there is no file sink. A second one is reported as a failure, since
        // switching files must replace the sink and not add to it.
        std::shared_ptr<FileLogSink> found;
        for (const auto& sink : rootLogger()->sinks()) {
            if (auto file = std::dynamic_pointer_cast<FileLogSink>(sink)) {
                EXPECT_EQ(found, nullptr) << "two file sinks on the root";
                found = file;
            }
        }
        return found;
    }

    // Destroyed with the fixture, after TearDown has emptied log.file, so the root's file sink is
    // gone before the folder is.
    testing_support::TempDir m_dir;
};

TEST_F(LogSinks, LineFormatIsFixed) {
    const auto path = m_dir / "format.log";
    // The sink is called directly with fixed values, so neither a logger nor the clock affects the
    // expected bytes.
    FileLogSink sink(path.string());
    EXPECT_EQ(sink.file(), path.string());
    const void* fiber = reinterpret_cast<const void*>(std::uintptr_t{0x7f12ab34cd50});
    sink.log("veltan:streams:file", time_from_string("2011-03-07 14:02:03.120045"), 98765, 4242,
             fiber, Log::DEBUG, "read(10): 10", "./streams/file.cpp", 321);
    // Covers the short forms: a time without a fraction prints none, a null fiber prints as 0, and
    // the tab in the text is passed through.
    sink.log("a:b", time_from_string("2011-03-07 14:02:03"), 0, 7, nullptr, Log::FATAL,
             "text with\ttab", "f.cpp", 1);
    // A level outside the table prints as its number, here 9.
    sink.log("x", time_from_string("1999-12-31 23:59:59.000001"), 1, 1, nullptr,
             static_cast<Log::Level>(9), "odd level", "g.cpp", 2);
    // The fields are time, elapsed, level, thread, fiber, logger, file:line and text, separated by
    // single spaces and ended by a newline.
    EXPECT_EQ(readFile(path),
              "2011-Mar-07 14:02:03.120045 98765 DEBUG 4242 0x7f12ab34cd50 veltan:streams:file "
              "./streams/file.cpp:321 read(10): 10\n"
              "2011-Mar-07 14:02:03 0 FATAL 7 0 a:b f.cpp:1 text with\ttab\n"
              "1999-Dec-31 23:59:59.000001 1 9 1 0 x g.cpp:2 odd level\n");
}

TEST_F(LogSinks, StdoutAndDebugSinksWriteTheSameLine) {
    Logger::ptr logger = lookupLogger("format:live");
    const std::string tid = std::to_string(::gettid());

    flag("log.stdout")->val(true);
    EXPECT_EQ(rootSinksOf<StdoutLogSink>(), 1);
    // The capture has to begin before the statement and end after it, because the sink writes at
    // once.
    testing::internal::CaptureStdout();
    // The declaration of `line` must directly follow this statement, as it counts back one line
    // from its own position.
    VELTAN_LOG_WARN(logger) << "to stdout " << 5;
    const int line = __LINE__ - 1;
    std::string out = testing::internal::GetCapturedStdout();
    boost::smatch m;
    // The fraction is optional because a time on a whole second prints without one. Group 1 holds
    // the entire time and is parsed again below, so a mismatch has to stop the test here.
    ASSERT_TRUE(boost::regex_match(
        out, m,
        boost::regex(R"((\d{4}-[A-Z][a-z]{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{6})?) (\d+) WARN )" +
                     tid + R"( (0|0x[0-9a-f]+) format:live )" + __FILE__ + ":" +
                     std::to_string(line) + " to stdout 5\n")))
        << out;
    // The time is the UTC time of delivery.
    auto delta = boost::posix_time::microsec_clock::universal_time() - time_from_string(m[1]);
    // Both bounds are needed. Local time behind UTC would make the difference hours too large, and
    // local time ahead of UTC would make it negative.
    EXPECT_LT(delta.total_seconds(), 5);
    EXPECT_GE(delta.total_microseconds(), 0);
    flag("log.stdout")->val(false);
    EXPECT_EQ(rootSinksOf<StdoutLogSink>(), 0);

    // The debug sink: standard error on Linux; a stray byte becomes U+FFFD.
    flag("log.debug")->val(true);
    EXPECT_EQ(rootSinksOf<DebugLogSink>(), 1);
    testing::internal::CaptureStderr();
    // The bytes c3 a9 are valid UTF-8 and stay as they are. ff cannot occur in UTF-8 and comes out
    // as ef bf bd, the encoding of U+FFFD.
    VELTAN_LOG_ERROR(logger) << "caf\xc3\xa9 \xff end";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, testing::MatchesRegex(".* ERROR " + tid +
                                           " .* format:live .*:[0-9]+ "
                                           "caf\xc3\xa9 \xef\xbf\xbd end\n"));
    flag("log.debug")->val(false);
    EXPECT_EQ(rootSinksOf<DebugLogSink>(), 0);
}

TEST_F(LogSinks, FileSinkCreatesOwnerOnlyAndAppends) {
    const auto path = m_dir / "append.log";
    { std::ofstream(path) << "kept\n"; }
    ::chmod(path.c_str(), 0644);
    {
        // Each sink lives in its own block, so the file is closed and opened again. "kept" and
        // "one" survive only if opening appends and does not truncate.
        FileLogSink sink(path.string());
        sink.log("l", time_from_string("2011-03-07 14:02:03"), 0, 1, nullptr, Log::INFO, "one", "f",
                 1);
    }
    {
        FileLogSink sink(path.string());
        sink.log("l", time_from_string("2011-03-07 14:02:03"), 0, 1, nullptr, Log::INFO, "two", "f",
                 2);
    }
    auto lines = readLines(path);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "kept");
    EXPECT_THAT(lines[1], testing::EndsWith(" f:1 one"));
    EXPECT_THAT(lines[2], testing::EndsWith(" f:2 two"));
    // An existing file keeps its mode.
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A new file is readable by its owner only, whatever the umask allows.
    const auto fresh = m_dir / "fresh.log";
    // With the umask at 0 nothing is masked away, so 0600 must come from the sink's own call. The
    // umask belongs to the process, so it is put back right after the file is created.
    mode_t old = ::umask(0);
    { FileLogSink sink(fresh.string()); }
    ::umask(old);
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(LogSinks, FileSinkRefusesWhatIsNotARegularFile) {
    // Left empty, so the size check at the end shows whether anything was written through the
    // link.
    const auto target = m_dir / "target.log";
    { std::ofstream(target) << ""; }
    const auto link = m_dir / "link.log";
    std::filesystem::create_symlink(target, link);
    const auto fifo = m_dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Following this link with a creating open would make nowhere.log, which is why its absence is
    // checked afterwards.
    const auto dangling = m_dir / "dangling.log";
    std::filesystem::create_symlink(m_dir / "nowhere.log", dangling);

    struct Case {
        std::filesystem::path path;
        const char* what;
    };
    // An ordinary open of a FIFO for writing waits until a reader appears, so a sink that opened
    // it that way would hang the test at this case.
    for (const Case& c : {Case{link, "symbolic link"}, Case{dangling, "dangling link"},
                          Case{fifo, "FIFO without a reader"}, Case{m_dir.path(), "folder"},
                          Case{m_dir / "missing" / "x.log", "missing folder"}}) {
        // A try block and not EXPECT_THROW, because the exception's contents matter: it must carry
        // the path that was refused.
        try {
            FileLogSink sink(c.path.string());
            ADD_FAILURE() << c.what << " was accepted";
        } catch (const NativeException& e) {
            // Gives null when the exception has no file name attached, hence the ASSERT before it
            // is dereferenced.
            const std::string* file = boost::get_error_info<boost::errinfo_file_name>(e);
            ASSERT_NE(file, nullptr) << c.what;
            EXPECT_EQ(*file, c.path.string());
        }
    }
    EXPECT_FALSE(std::filesystem::exists(m_dir / "nowhere.log"));
    EXPECT_EQ(std::filesystem::file_size(target), 0u);
    // With a reader the FIFO opens, and is refused for what it is.
    int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    // O_NONBLOCK lets the reading end open with no writer present. It must stay open across the
    // next check, or the FIFO would be without a reader again.
    ASSERT_GE(reader, 0);
    EXPECT_THROW(FileLogSink(fifo.string()), AccessDeniedException);
    ::close(reader);
    EXPECT_THROW(FileLogSink((m_dir / "missing" / "x.log").string()), FileNotFoundException);
}

TEST_F(LogSinks, ConcurrentWritersProduceWholeLines) {
    const auto path = m_dir / "concurrent.log";
    Logger::ptr logger = lookupLogger("concurrent:writers");
    // Two sinks on one file: two descriptors appending to the same file.
    auto first = std::make_shared<FileLogSink>(path.string());
    auto second = std::make_shared<FileLogSink>(path.string());
    // Both sinks are on the same logger, so each statement is written twice, once through each
    // descriptor.
    logger->addSink(first);
    logger->addSink(second);
    constexpr int kThreads = 8;
    constexpr int kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop changes it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kLines; ++i) {
                // Lengths up to several pages, so that a split write would show.
                std::string payload(static_cast<size_t>((i * 997 + t * 131) % 9000), 'a' + t);
                VELTAN_LOG_INFO(logger) << "t" << t << " i" << i << " " << payload << " end";
            }
        });
    }
    // All writers must finish before the sinks are removed and the file is read.
    for (auto& thread : threads) {
        thread.join();
    }
    logger->removeSink(first);
    logger->removeSink(second);

    // Tied to kThreads: (\d) takes a one-digit thread number and [a-h] the eight payload letters.
    // The payload may be empty, as it is for t = 0, i = 0.
    const boost::regex lineShape(R"(\S+ \S+ \d+ INFO \d+ \S+ concurrent:writers \S+:\d+ )"
                                 R"(t(\d) i(\d+) ([a-h]*) end)");
    std::map<std::pair<int, int>, int> seen;
    auto lines = readLines(path);
    // 2 sinks x 8 threads x 300 lines = 4800.
    EXPECT_EQ(lines.size(), 2u * kThreads * kLines);
    for (const auto& line : lines) {
        boost::smatch m;
        ASSERT_TRUE(boost::regex_match(line, m, lineShape)) << line.substr(0, 200);
        int t = std::stoi(m[1]);
        int i = std::stoi(m[2]);
        std::string payload = m[3];
        // Recomputes the length from the line's own numbers. For t = 3, i = 10 it is (9970 + 393)
        // % 9000 = 1363 letters, all 'd'. A mixed or cut line fails one of the two checks.
        EXPECT_EQ(payload.size(), static_cast<size_t>((i * 997 + t * 131) % 9000));
        EXPECT_EQ(payload.find_first_not_of(static_cast<char>('a' + t)), std::string::npos);
        ++seen[{t, i}];
    }
    // 8 x 300 = 2400 different statements, and the loop below wants each of them exactly twice.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
    for (const auto& [key, count] : seen) {
        EXPECT_EQ(count, 2) << key.first << "/" << key.second;
    }
}

TEST_F(LogSinks, FileVariableSwitchesTheSinkAndKeepsItWhenTheNewFileFails) {
    auto file = mask("log.file");
    Logger::ptr logger = lookupLogger("filevar:probe");
    const auto first = m_dir / "first.log";
    const auto second = m_dir / "second.log";

    file->val(first.string());
    // Kept for comparing identity later. Holding the pointer also keeps the old sink alive, so a
    // new one cannot turn up at the same address.
    auto sink = rootFileSink();
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink->file(), first.string());
    VELTAN_LOG_INFO(logger) << "to first";

    // A failing open leaves the working sink in place and is logged there.
    const auto bad = m_dir / "missing" / "bad.log";
    // The exception reaches the code that assigns the variable, while the root still has the very
    // same sink object.
    EXPECT_THROW(file->val(bad.string()), FileNotFoundException);
    EXPECT_EQ(rootFileSink(), sink);
    VELTAN_LOG_INFO(logger) << "still first";
    auto lines = readLines(first);
    // The three lines are "to first", the logged failure and "still first", in that order.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], testing::EndsWith(" to first"));
    EXPECT_THAT(lines[1], testing::HasSubstr(" ERROR "));
    EXPECT_THAT(lines[1], testing::HasSubstr(" veltan:log "));
    // 2 is ENOENT on Linux, since the folder "missing" does not exist. The message text comes from
    // the platform function, so the test does not fix its wording.
    EXPECT_THAT(lines[1], testing::EndsWith("open(" + bad.string() + "): -1 (2, \"" +
                                            platform::errorMessageText(2) + "\")"));
    EXPECT_THAT(lines[2], testing::EndsWith(" still first"));
    // The variable holds the failed path; going back to the working one keeps its sink.
    EXPECT_EQ(file->val(), bad.string());
    file->val(first.string());
    EXPECT_EQ(rootFileSink(), sink);

    // The same path keeps the open sink; another path replaces it; empty removes it.
    file->val(second.string());
    auto replaced = rootFileSink();
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->file(), second.string());
    // Going away and back opens second.log anew, so the sink differs from `replaced` although the
    // path is the same.
    file->val(first.string());
    file->val(second.string());
    EXPECT_NE(rootFileSink(), replaced);
    replaced = rootFileSink();
    // Setting the current path again, this time through the text interface, does not reopen the
    // file.
    ASSERT_TRUE(file->fromString(second.string()));
    EXPECT_EQ(rootFileSink(), replaced);
    VELTAN_LOG_INFO(logger) << "to second";
    EXPECT_THAT(readLines(second).back(), testing::EndsWith(" to second"));
    // Still three lines: first.log was opened again in between but not truncated, and "to second"
    // did not go there.
    EXPECT_EQ(readLines(first).size(), 3u);
    file->val("");
    EXPECT_EQ(rootFileSink(), nullptr);
}

// Counts deliveries from several threads. Relaxed order is enough, as only the total matters and
// it is read after the threads have been joined.
class CountingSink : public LogSink {
public:
    void log(const std::string&, ptime, std::uint64_t, std::uint32_t, const void*, Log::Level,
             const std::string&, const char*, int) override {
        calls.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<int> calls{0};
};

TEST(Logger, SinksAndLoggersChangeWhileOtherThreadsDeliver) {
    Logger::ptr logger = lookupLogger("churn:writer");
    // Stays attached for the whole test, so it must see every statement, however the lists around
    // it change.
    auto steady = std::make_shared<CountingSink>();
    logger->addSink(steady);
    constexpr int kThreads = 4;
    constexpr int kStatements = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kStatements; ++i) {
                VELTAN_LOG_INFO(logger) << i;
            }
        });
    }
    // Meanwhile: sinks come and go on the logger and its parent, loggers are created.
    for (int round = 0; round < 500; ++round) {
        // A new sink per round. How many statements it receives depends on timing, so its count is
        // not checked.
        auto passing = std::make_shared<CountingSink>();
        logger->addSink(passing);
        logger->parent()->addSink(passing);
        // Adds children below "churn" while other threads deliver through that same parent.
        lookupLogger("churn:created:" + std::to_string(round));
        logger->removeSink(passing);
        logger->parent()->removeSink(passing);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // 4 x 2000 = 8000. A lost or doubled delivery during a list change would show here.
    EXPECT_EQ(steady->calls.load(), kThreads * kStatements);
    logger->removeSink(steady);
}

TEST(LogLevel, PrintsTheNamesOfTheTable) {
    std::ostringstream os;
    // Runs from one below the table to one above it, so -1 and 8 show that values without a name
    // print as numbers.
    for (int level = -1; level <= 8; ++level) {
        os << static_cast<Log::Level>(level) << ' ';
    }
    EXPECT_EQ(os.str(), "-1 NONE FATAL ERROR WARN INFO VERBOSE DEBUG TRACE 8 ");
}

TEST(LogVariablesRegistered, NineVariablesWithDefaultsAndDescriptions) {
    struct Case {
        const char* name;
        const char* value;
        const char* description;
    };
    for (const Case& c : {
             Case{"log.errormask", ".*", "Regex of loggers to enable error for."},
             Case{"log.warnmask", ".*", "Regex of loggers to enable warning for."},
             Case{"log.infomask", ".*", "Regex of loggers to enable info for."},
             Case{"log.verbosemask", "", "Regex of loggers to enable verbose for."},
             Case{"log.debugmask", "", "Regex of loggers to enable debugging for."},
             Case{"log.tracemask", "", "Regex of loggers to enable trace for."},
             Case{"log.stdout", "0", "Log to stdout"},
             Case{"log.file", "", "Log to file"},
             Case{"log.debug", "0", "Log to Debug Window"},
         }) {
        auto var = Config::lookupByName(c.name);
        ASSERT_NE(var, nullptr) << c.name;
        // Compares the current values, not stored defaults, so it also relies on earlier tests
        // having put the variables back. The boolean variables print false as "0".
        EXPECT_EQ(var->toString(), c.value) << c.name;
        EXPECT_EQ(var->description(), c.description) << c.name;
    }
}

}  // namespace
