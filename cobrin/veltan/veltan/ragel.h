// Common base of the library's generated text parsers (URI, query string, HTTP heads, XML,
// JSON).
//
// RagelParser    holds the variables that Ragel-generated code works on (`cs`, `p`, `pe`,
//                `eof`), the mark of the token an action is collecting, and `carryOver`: the
//                bytes of earlier pieces that an open token still needs. It runs a machine over
//                one whole text, over a text that arrives in pieces, or over a stream.
// RagelParserWithStack adds the call stack of machines with nested sub-machines (`fcall` /
//                `fret`): `growStack` before a call, `shrinkStack` after a return.
//
// A subclass is constructed over the record its actions fill (not owned), puts the machine in
// its start state in `init` and implements `exec` with the generated code. Pieces are parsed in
// place; only the bytes from the oldest open mark on are copied into `carryOver`, and every
// pointer a subclass keeps into the input must be reported by `oldestMark` and moved by
// `shiftMarks`.
//
// A parse of outside input may be bounded: a subclass sets `maxCarryOver` (the bytes one open
// token may hold across pieces, e.g. one header line), `maxInput` (the bytes one parse may
// consume) and answers `beyondBounds` for bounds of its own (e.g. a count of fields). A parse
// that goes past one enters the error state, so that no peer can make it grow without end.
//
// A parse reports a grammar failure only through `error` (sticky: the error state is never
// left), and input that ended too early through `complete` being false; callers raise their
// own exceptions. The stream forms let the stream's exceptions through unchanged.
//
// Threads: a parser is used by one fiber at a time. Nothing here locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Veltan {

class Buffer;
class Stream;

class RagelParser {
public:
    RagelParser() = default;
    RagelParser(const RagelParser&) = delete;
    RagelParser& operator=(const RagelParser&) = delete;
    virtual ~RagelParser() = default;

    // Clears the mark and `carryOver`; subclasses also clear their own temporaries and enter
    // the machine's start state.
    virtual void init();
    // Whether the parse may stop before the input ends; the base answers `complete`.
    virtual bool completeBeforeEnd() const { return complete(); }
    // The machine stands in a final state.
    virtual bool complete() const = 0;
    // The machine stands in the error state (0).
    virtual bool error() const { return cs == 0; }

    // One whole text: init, then the machine runs over it with the end of input marked.
    // Returns the bytes consumed (less than length when the machine stopped early).
    std::size_t run(const char* text, std::size_t length);
    std::size_t run(const std::string& text) { return run(text.data(), text.size()); }
    // One piece of a longer text; init must have been called before the first piece, and
    // `isEof` marks the last one (which may be empty). Returns the bytes of this piece consumed.
    std::size_t run(const void* piece, std::size_t length, bool isEof);
    // Everything the stream delivers up to its end, or up to the point where the machine stops
    // or `completeBeforeEnd` holds; calls init itself. Bytes read but not consumed are pushed
    // back into a stream that supports unread. Returns the bytes consumed.
    std::uint64_t run(Stream& stream);
    std::uint64_t run(const std::shared_ptr<Stream>& stream) { return run(*stream); }
    // The same, reading into `space`, which must hold no unread bytes: a caller that parses
    // from one stream again and again keeps the read block there and it is taken again.
    std::uint64_t run(Stream& stream, Buffer& space);

protected:
    // The generated machine: runs from p towards pe, executing the actions.
    virtual void exec() = 0;
    // Earliest input position an open action still needs; null when none. Base: the mark.
    virtual const char* oldestMark() const { return mark; }
    // Moves every position that oldestMark may report (and every other pointer into the input
    // that is set) by `offset` bytes, after the bytes it refers to were moved.
    virtual void shiftMarks(std::ptrdiff_t offset);
    // True once the parse went past a bound of the subclass's own; checked after each piece.
    virtual bool beyondBounds() const { return false; }

    std::size_t maxCarryOver = SIZE_MAX;
    std::uint64_t maxInput = UINT64_MAX;

    int cs = 0;
    const char* p = nullptr;
    const char* pe = nullptr;
    const char* eof = nullptr;
    const char* mark = nullptr;
    std::string carryOver;

private:
    // Enters the error state when the parse has gone past a bound.
    void checkBounds(std::size_t consumed);

    std::uint64_t m_consumed = 0;  // since init
};

class RagelParserWithStack : public RagelParser {
protected:
    // Before a call: makes room for one more return state (1 entry at first, then doubling).
    void growStack();
    // After a return: halves the stack once no more than a quarter of it is in use.
    void shrinkStack();

    std::vector<int> stack;
    std::size_t top = 0;
};

}  // namespace Veltan
