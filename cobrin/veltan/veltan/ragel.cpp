#include "veltan/ragel.h"

#include <cstdint>
#include <string_view>

#include "veltan/log.h"
#include "veltan/streams/buffer.h"
#include "veltan/streams/stream.h"

namespace Veltan {

namespace {

Logger::ptr g_log = lookupLogger("veltan:ragel");

// Stands in for the data of an empty piece given as null: with p == pe == eof == null the
// generated code could not tell "end of input" from "no end yet".
const char g_emptyPiece = 0;

constexpr std::size_t kStreamReadSize = 65536;

// Distance between two pieces of memory that are different objects, computed on the addresses
// so that no pointer arithmetic crosses objects.
std::ptrdiff_t distance(const char* from, const char* to) {
    return static_cast<std::ptrdiff_t>(reinterpret_cast<std::uintptr_t>(to) -
                                       reinterpret_cast<std::uintptr_t>(from));
}

}  // namespace

void RagelParser::init() {
    mark = nullptr;
    carryOver.clear();
    m_consumed = 0;
}

void RagelParser::checkBounds(std::size_t consumed) {
    m_consumed += consumed;
    if (carryOver.size() > maxCarryOver || m_consumed > maxInput || beyondBounds()) {
        cs = 0;
    }
}

void RagelParser::shiftMarks(std::ptrdiff_t offset) {
    if (mark != nullptr) {
        mark += offset;
    }
}

std::size_t RagelParser::run(const char* text, std::size_t length) {
    init();
    p = text != nullptr ? text : &g_emptyPiece;
    pe = eof = p + length;
    exec();
    std::size_t consumed = length - static_cast<std::size_t>(pe - p);
    checkBounds(consumed);
    return consumed;
}

std::size_t RagelParser::run(const void* piece, std::size_t length, bool isEof) {
    const char* data = piece != nullptr ? static_cast<const char*>(piece) : &g_emptyPiece;
    if (oldestMark() != nullptr) {
        // A token from an earlier piece is still open: continue inside carryOver.
        const char* oldStart = carryOver.data();
        carryOver.append(data, length);
        if (carryOver.data() != oldStart) {
            shiftMarks(distance(oldStart, carryOver.data()));
        }
        pe = carryOver.data() + carryOver.size();
        p = pe - length;
    } else {
        p = data;
        pe = data + length;
    }
    eof = isEof ? pe : nullptr;

    // Only the length: parsed text carries credentials, cookies and tokens.
    if (g_log->enabled(Log::DEBUG)) {
        LogEvent event = makeLogEvent(g_log, Log::DEBUG, "ragel", 125);
        event.os() << "parsing " << (pe - p) << " bytes" << (isEof ? " to the end" : "");
    }

    exec();
    std::size_t left = static_cast<std::size_t>(pe - p);

    const char* oldest = oldestMark();
    if (oldest == nullptr) {
        carryOver.clear();
    } else if (!carryOver.empty()) {
        if (oldest != carryOver.data()) {
            std::size_t skip = static_cast<std::size_t>(oldest - carryOver.data());
            carryOver.erase(0, skip);
            shiftMarks(distance(oldest, carryOver.data()));
        }
    } else {
        carryOver.assign(oldest, static_cast<std::size_t>(pe - oldest));
        shiftMarks(distance(oldest, carryOver.data()));
    }
    checkBounds(length - left);
    return length - left;
}

std::uint64_t RagelParser::run(Stream& stream) {
    Buffer buffer;
    return run(stream, buffer);
}

std::uint64_t RagelParser::run(Stream& stream, Buffer& buffer) {
    init();
    // Left by a parse that threw: not this one's input.
    buffer.consume(buffer.readAvailable());
    std::uint64_t total = 0;
    while (!error()) {
        if (completeBeforeEnd() || stream.read(buffer, kStreamReadSize) == 0) {
            run(nullptr, 0, true);
            break;
        }
        bool stop = false;
        // The pieces stay valid while consumed: consume only drops the buffer's references,
        // and what the machine still needs has been copied into carryOver by then.
        for (const WsaBuffer& segment : buffer.readBuffers()) {
            std::size_t consumed = run(segment.buf, segment.len, false);
            total += consumed;
            buffer.consume(consumed);
            if (consumed < segment.len || error()) {
                stop = true;
                break;
            }
            if (completeBeforeEnd()) {
                break;
            }
        }
        if (stop) {
            break;
        }
    }
    if (buffer.readAvailable() != 0) {
        if (stream.supportsUnread()) {
            stream.unread(buffer, buffer.readAvailable());
        }
        buffer.consume(buffer.readAvailable());
    }
    return total;
}

void RagelParserWithStack::growStack() {
    if (stack.empty()) {
        stack.resize(1);
    }
    if (top >= stack.size()) {
        stack.resize(stack.size() * 2);
    }
}

void RagelParserWithStack::shrinkStack() {
    if (top <= stack.size() / 4) {
        stack.resize(stack.size() / 2);
    }
}

}  // namespace Veltan
