// Scripted toolkit (wxWidgets) streams for tests of the toolkit stream adaptors.
//
// ScriptedWxInputStream reads from `data` with scripted short reads (`readLimits`: the most
// each successive OnSysRead may return), an injected error state for the next read, and a
// scripted seek failure. ScriptedWxOutputStream appends to `written` with scripted short
// writes, an injected error state for every later write and a scripted Close result.
//
// Header-only; only test binaries that link the toolkit include it. One thread.
#pragma once

#include <wx/stream.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>

namespace testing_support {

inline size_t takeLimit(std::deque<size_t>& limits, size_t size) {
    if (limits.empty()) {
        return size;
    }
    size_t limit = limits.front();
    limits.pop_front();
    return std::min(limit, size);
}

class ScriptedWxInputStream : public wxInputStream {
public:
    explicit ScriptedWxInputStream(std::string data = {}) : data(std::move(data)) {}

    wxFileOffset GetLength() const override {
        return seekable ? static_cast<wxFileOffset>(data.size()) : wxInvalidOffset;
    }
    bool IsSeekable() const override { return seekable; }

    std::string data;
    size_t position = 0;
    std::deque<size_t> readLimits;
    std::optional<wxStreamError> readError;  // the next read returns 0 with this state
    bool seekable = false;
    std::optional<wxStreamError> seekError;  // every seek fails with this state
    int reads = 0;

protected:
    size_t OnSysRead(void* buffer, size_t size) override {
        ++reads;
        if (readError) {
            m_lasterror = *readError;
            readError.reset();
            return 0;
        }
        if (position >= data.size()) {
            m_lasterror = wxSTREAM_EOF;
            return 0;
        }
        size_t n = std::min(takeLimit(readLimits, size), data.size() - position);
        std::memcpy(buffer, data.data() + position, n);
        position += n;
        return n;
    }
    wxFileOffset OnSysSeek(wxFileOffset offset, wxSeekMode mode) override {
        if (seekError) {
            m_lasterror = *seekError;
            return wxInvalidOffset;
        }
        wxFileOffset origin = mode == wxFromStart     ? 0
                              : mode == wxFromCurrent ? static_cast<wxFileOffset>(position)
                                                      : static_cast<wxFileOffset>(data.size());
        position = static_cast<size_t>(origin + offset);
        return static_cast<wxFileOffset>(position);
    }
    wxFileOffset OnSysTell() const override { return static_cast<wxFileOffset>(position); }
};

class ScriptedWxOutputStream : public wxOutputStream {
public:
    std::string written;
    std::deque<size_t> writeLimits;
    std::optional<wxStreamError> writeError;  // every later write returns 0 with this state
    bool closeResult = true;
    int closes = 0;

    bool Close() override {
        ++closes;
        if (!closeResult) {
            m_lasterror = wxSTREAM_WRITE_ERROR;
        }
        return closeResult;
    }

protected:
    size_t OnSysWrite(const void* buffer, size_t size) override {
        if (writeError) {
            m_lasterror = *writeError;
            return 0;
        }
        size_t n = takeLimit(writeLimits, size);
        written.append(static_cast<const char*>(buffer), n);
        return n;
    }
};

}  // namespace testing_support
