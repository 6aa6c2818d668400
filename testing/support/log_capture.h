#pragma once

// Captures what one logger writes while a test runs: attaches a sink, raises the level for the
// test and puts both back when it ends.

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "veltan/log.h"

namespace testing_support {

class LogCapture {
public:
    struct Line {
        std::string logger;
        Veltan::Log::Level level;
        std::string text;
        std::string file;
        int line;
    };

    LogCapture(const std::string& name, Veltan::Log::Level level)
        : LogCapture(Veltan::lookupLogger(name), level) {}
    LogCapture(Veltan::Logger::ptr logger, Veltan::Log::Level level)
        : m_logger(std::move(logger)),
          m_saved(m_logger->level()),
          m_sink(std::make_shared<Sink>()) {
        m_logger->addSink(m_sink);
        m_logger->setLevel(level);
    }
    ~LogCapture() {
        m_logger->setLevel(m_saved);
        m_logger->removeSink(m_sink);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    void setLevel(Veltan::Log::Level level) { m_logger->setLevel(level); }
    void clear() {
        std::lock_guard lock(m_sink->mutex);
        m_sink->lines.clear();
    }

    std::vector<Line> lines() const {
        std::lock_guard lock(m_sink->mutex);
        return m_sink->lines;
    }
    // The texts of the lines at `level`, or of every line for NONE.
    std::vector<std::string> texts(Veltan::Log::Level level = Veltan::Log::NONE) const {
        return matching("", level);
    }
    // Every line's text, each followed by "\n".
    std::string text() const {
        std::string all;
        for (const Line& l : lines()) {
            all += l.text + "\n";
        }
        return all;
    }
    // The texts of the lines that contain `part`, at `level` unless it is NONE.
    std::vector<std::string> matching(const std::string& part,
                                      Veltan::Log::Level level = Veltan::Log::NONE) const {
        std::vector<std::string> out;
        for (const Line& l : lines()) {
            if ((level == Veltan::Log::NONE || l.level == level) &&
                l.text.find(part) != std::string::npos) {
                out.push_back(l.text);
            }
        }
        return out;
    }

private:
    struct Sink : Veltan::LogSink {
        void log(const std::string& logger, boost::posix_time::ptime, std::uint64_t, std::uint32_t,
                 const void*, Veltan::Log::Level level, const std::string& text, const char* file,
                 int line) override {
            std::lock_guard lock(mutex);
            lines.push_back({logger, level, text, file != nullptr ? file : "", line});
        }
        mutable std::mutex mutex;
        std::vector<Line> lines;
    };

    Veltan::Logger::ptr m_logger;
    Veltan::Log::Level m_saved;
    std::shared_ptr<Sink> m_sink;
};

}  // namespace testing_support
